// The service's own settings from SYSTEM.INI ([DB], [PORT], [COM], [OTHER],
// [METRICS], [SERVICE]), read once when the service starts (host/run_para.h
// reads them).
#pragma once

#include <cstdint>
#include <string>

namespace kirv {

// The two-letter login password the card system's installer sets for a new
// site; it is only the default of the setting [DB] sDBLoginPW.
inline constexpr const char* kDefaultSysDBLoginPW = "kv";

struct TRunPara {
  std::string sDBServer;
  std::string sDBLoginName;
  std::string sDBLoginPW;
  std::string sDBDataName;
  std::string sDBackupPath;
  int32_t iDBTimeOut = 0;
  int32_t iHttpPort = 0;
  int32_t iSockPort = 0;
  int32_t iTimeout = 0;
  // [PORT] iMaxLinks: the most terminal connections open at once (at least 1).
  int32_t iMaxLinks = 256;
  // [PORT] iLinkIdleTimeout: seconds a terminal connection may stay silent
  // before it is closed (0: never).
  int32_t iLinkIdleTimeout = 300;
  int32_t iComport = 0;
  std::string sBaudRate;
  int32_t iLogLevel = 0;
  // Key appended to every text the HTTP gateway signs ([PORT] sSignKey).
  std::string signkey;
  uint8_t iCacheReLoadTime = 0;
  // [OTHER] iRefreshMode: how the minute refresh finds what changed. 0 reads
  // the whole active data set every minute; 1 reads the row versions and
  // then only the accounts that changed (the default). Anything else reads
  // as 1.
  int32_t iRefreshMode = 1;
  // [TEST] DelayScale: end-to-end tests shorten the waits between the
  // background jobs and before the first post-processing poll by this factor
  // (0 < scale <= 1). Sites leave it out: 1, the waits as designed.
  double fTestDelayScale = 1.0;
  // [METRICS] Port: the monitoring endpoint's HTTP port (0: no endpoint),
  // and Bind, the address it listens on.
  int32_t iMetricsPort = 0;
  std::string sMetricsBind = "127.0.0.1";
  // [TEST] HoldThreadFile: tests only; see host/progress_watchdog.h.
  std::string sTestHoldThreadFile;
  // [SERVICE] DependsOn: the services the Windows service control manager
  // starts before this one (names separated by commas or semicolons; empty:
  // none), registered by the install switch. The database server's service
  // unless set.
  std::string sServiceDependsOn = "MSSQLSERVER";
};

}  // namespace kirv
