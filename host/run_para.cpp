// Reading the service's own settings from SYSTEM.INI.
#include "host/run_para.h"

#include <cstdlib>

#include "common/ini_file.h"
#include "common/log.h"
#include "common/platform/files.h"
#include "common/pub_func.h"
#include "common/text.h"

namespace kirv {

bool LoadRunParaFromFile(const std::string& path, TRunPara& para) {
  // The log still has its initial level here, so this line is always kept.
  LogTo(GSysLog, "读取配置参数-" + path);
  if (!platform::IsRegularFile(path)) return false;

  bool result = false;
  try {
    const TIniFile ini(path);
    para.sDBServer = ini.ReadString("DB", "sDBServer", "(local)");
    para.sDBLoginName = ini.ReadString("DB", "sDBLoginName", "sa");
    para.sDBLoginPW = ini.ReadString("DB", "sDBLoginPW", kDefaultSysDBLoginPW);
    para.sDBDataName = ini.ReadString("DB", "sDBDataName", "Mensora");
    para.sDBackupPath = ini.ReadString("DB", "sDBackupPath", "D:\\");
    para.iDBTimeOut = ini.ReadInteger("DB", "iDBTimeOut", 15);

    para.iHttpPort = ini.ReadInteger("PORT", "iHttpPort", 42000);
    para.iSockPort = ini.ReadInteger("PORT", "iSockPort", 41589);
    para.iTimeout = ini.ReadInteger("PORT", "iTimeout", 12000);
    para.signkey = ini.ReadString("PORT", "sSignKey", "");
    // A cap below one or a negative time-out would lock every terminal out:
    // those keep the defaults.
    const int32_t links = ini.ReadInteger("PORT", "iMaxLinks", 256);
    para.iMaxLinks = links >= 1 ? links : 256;
    const int32_t idle = ini.ReadInteger("PORT", "iLinkIdleTimeout", 300);
    para.iLinkIdleTimeout = idle >= 0 ? idle : 300;

    para.sBaudRate = ini.ReadString("COM", "sBaudRate", "38400");
    para.iComport = ini.ReadInteger("COM", "Comport", 0);

    int32_t level = ini.ReadInteger("OTHER", "iLogLevel", 6);
    para.iLogLevel = level < 0 ? 0 : (level > 7 ? 7 : level);
    // Only the low byte of the hour is kept, then 0 becomes 1 and anything
    // past 23 becomes 23: 256 reads as 1, 300 as 23.
    auto hour = static_cast<uint8_t>(ini.ReadInteger("OTHER", "iCacheReLoadTime", 3) & 0xFF);
    if (hour == 0) hour = 1;
    if (hour > 23) hour = 23;
    para.iCacheReLoadTime = hour;
    const int32_t refresh = ini.ReadInteger("OTHER", "iRefreshMode", 1);
    para.iRefreshMode = refresh == 0 || refresh == 1 ? refresh : 1;
    // Only ever shortens, and never to nothing: a value that is not a number
    // in (0, 1] leaves the waits as designed.
    const std::string scale_text = ini.ReadString("TEST", "DelayScale", "");
    if (!scale_text.empty()) {
      char* end = nullptr;
      const double scale = std::strtod(scale_text.c_str(), &end);
      para.fTestDelayScale = (end != scale_text.c_str() && *end == '\0' && scale > 0 && scale <= 1) ? scale : 1.0;
    }
    // Only a port a socket can bind opens the endpoint; anything else leaves
    // it off.
    const int32_t metrics_port = ini.ReadInteger("METRICS", "Port", 0);
    para.iMetricsPort = metrics_port > 0 && metrics_port <= 65535 ? metrics_port : 0;
    if (para.iMetricsPort == 0 && ini.ValueExists("METRICS", "Port"))
      LogTo(GSysLog,
            StrFmt("监控端口 Port=%s 无效(1..65535) - 不启动", Trim(ini.ReadString("METRICS", "Port", "")).c_str()),
            llWarning);
    para.sMetricsBind = Trim(ini.ReadString("METRICS", "Bind", "127.0.0.1"));
    if (para.sMetricsBind.empty()) para.sMetricsBind = "127.0.0.1";
    para.sTestHoldThreadFile = ini.ReadString("TEST", "HoldThreadFile", "");
    para.sServiceDependsOn = ini.ReadString("SERVICE", "DependsOn", "MSSQLSERVER");
    result = true;
  } catch (...) {
    LogTo(GSysLog, "读取配置参数-" + IfThenStr(result, "OK", "Err"));
    throw;
  }
  LogTo(GSysLog, "读取配置参数-" + IfThenStr(result, "OK", "Err"));
  return result;
}

}  // namespace kirv
