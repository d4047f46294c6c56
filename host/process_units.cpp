// Creation order of the process-wide objects, and their release in reverse.
#include "host/process_units.h"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>

#include "common/app_paths.h"
#include "common/ini_file_check.h"
#include "common/job_pool.h"
#include "comm/memory_rings.h"
#include "common/log.h"
#include "db/connection_string.h"
#include "db/sql_conn_pool.h"
#include "messaging/messaging_globals.h"

namespace kirv {
namespace {

// Owners of the process-wide objects; the globals point into them.
std::unique_ptr<THSLog> g_sys_log;
std::unique_ptr<THSLog> g_dbg_log;
std::unique_ptr<THSLog> g_zmq_log;
std::unique_ptr<THSLog> g_sql_log;

// SYSTEM.INI that may not be read (ini_file_check.h), or whose [DB1] names a
// driver the service may not load: the system log says why, at a level every
// log level writes, and the start ends.
void RefuseUnsafeSettings() {
  const std::string path = FindIniFile();
  std::string refusal = IniFileRefusal(path);
  if (refusal.empty()) {
    TDBConfig config;
    if (TSQLConnPool::GetParameter(iDBChlServer, config)) refusal = DriverRefusal(config);
  }
  if (refusal.empty()) return;
  LogTo(GSysLog, "SYSTEM.INI 拒绝 - 服务不启动 - " + path + " - " + refusal, llFatal);
  throw std::runtime_error("SYSTEM.INI refused: " + refusal);
}

}  // namespace

bool ProcessUnits::Init(std::string& error) {
  try {
    // 1. The logs: SYS with its display list, DBG and ZMQ record only.
    g_sys_log = std::make_unique<THSLog>("SYS.log", true, true);
    GSysLog = g_sys_log.get();
    g_dbg_log = std::make_unique<THSLog>("DBG.log", false, true);
    GDbgLog = g_dbg_log.get();
    g_zmq_log = std::make_unique<THSLog>("ZMQ.log", false, true);
    GZmqLog = g_zmq_log.get();
    // Nothing of SYSTEM.INI is read before it has passed its checks: its
    // settings name the library the database driver manager loads.
    RefuseUnsafeSettings();
    // 2. The job pool.
    CreateWorkers();
    // 3. The SQL log (the pool that writes it follows it).
    g_sql_log = std::make_unique<THSLog>("SQL.log", false, true);
    GSqlLog = g_sql_log.get();
    if (!InitSQLPool()) throw std::runtime_error("SQL pool cannot be created");
    // 4. The random seed of the common helpers.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // 5. The station list and the two ZeroMQ endpoints, not yet bound.
    InitStationMessaging();
    // 6. The communication buffers; nothing listens. The gateway and the
    // terminal link answer only while the run-time owner exists.
    InitGRBuf();
  } catch (const std::exception& e) {
    error = e.what();
    initialised_ = true;
    Final();
    return false;
  }
  initialised_ = true;
  return true;
}

void ProcessUnits::Final() {
  if (!initialised_) return;
  initialised_ = false;
  FinalGRBuf();
  FinalStationMessaging();
  FinalSQLPool();
  GSqlLog = nullptr;
  g_sql_log.reset();
  FreeWorkers();
  // The three logs go last, in the order they were created.
  GSysLog = nullptr;
  g_sys_log.reset();
  GDbgLog = nullptr;
  g_dbg_log.reset();
  GZmqLog = nullptr;
  g_zmq_log.reset();
}

ProcessUnits::~ProcessUnits() { Final(); }

}  // namespace kirv
