// TAppFactory: the start-up and shut-down sequences of the application.
#include "host/app_factory.h"

#include "common/app_paths.h"
#include "common/app_state.h"
#include "common/date_time.h"
#include "common/delete_old_files.h"
#include "common/job_pool.h"
#include "common/log.h"
#include "host/app_run.h"
#include "host/stop_watchdog.h"

namespace kirv {

TAppFactory* GAppFactory = nullptr;

TAppFactory::TAppFactory() {
  GClosing = false;
  FAppRun = std::make_unique<TAppRunClass>();
  GAppRun = FAppRun.get();
  // Log files created more than 15 days ago go; the day's open files are
  // never that old. A failure here must not stop the start.
  try {
    DeleteOldFiles(nullptr, TAppPara::AppPath() + "log", NowDateTime() - 15, 1);
  } catch (...) {
  }
}

TAppFactory::~TAppFactory() {
  GClosing = true;
  // A job or thread stuck in a statement the database does not answer
  // would otherwise hold the stop for ever.
  TStopWatchdog watchdog;
  try {
    // Queued and delayed jobs are dropped; the running ones are awaited.
    if (GWorkers != nullptr) GWorkers->Clear(true);
    if (FAppRun != nullptr) FAppRun->DestroyThread();
    if (FAppRun != nullptr) FAppRun->UnActiveCommService();
    GAppRun = nullptr;
    FAppRun.reset();
  } catch (...) {
    // Shut-down goes on whatever a step raised; the factory is freed anyway.
  }
}

bool TAppFactory::Factory(std::string& error) {
  if (FAppRun == nullptr || !FAppRun->InitGlobalParam()) {
    error = "初始化错误- 系统参数";
    return false;
  }
  if (!FAppRun->InitDBOBJ()) {
    error = "初始化错误- 对象";
    return false;
  }
  if (!FAppRun->InitThread(false)) {
    error = "初始化错误- 线程";
    return false;
  }
  return true;
}

}  // namespace kirv
