// TAppFactory: the start-up and shut-down sequences of the application.
#include "host/app_factory.h"

#include <utility>

#include "common/app_state.h"
#include "common/date_time.h"
#include "common/delete_old_files.h"
#include "common/job_pool.h"
#include "common/log.h"
#include "host/app_run.h"
#include "host/metrics_endpoint.h"
#include "host/progress_watchdog.h"
#include "host/stop_watchdog.h"

namespace kirv {

TAppFactory* GAppFactory = nullptr;

TAppFactory::TAppFactory() {
  GClosing = false;
  FAppRun = std::make_unique<TAppRunClass>();
  GAppRun = FAppRun.get();
  // Log files created more than 15 days ago go (the task thread does the
  // same at every day change).
  DeleteOldLogFiles(NowDateTime());
  StartMonitoring();
}

void TAppFactory::StartMonitoring() {
  const TRunPara& para = FAppRun->RunPara();
  if (para.iMetricsPort > 0) {
    FMetrics = std::make_unique<TMetricsEndpoint>(para.sMetricsBind, para.iMetricsPort);
    FMetrics->Start();
  }
  TProgressWatchdog::Options options;
  options.interval = TProgressWatchdog::IntervalFromEnvironment();
  options.hold_file = para.sTestHoldThreadFile;
  FProgressWatchdog = std::make_unique<TProgressWatchdog>(std::move(options));
  FProgressWatchdog->Start();
}

void TAppFactory::BeginStop() {
  std::call_once(FStopBegun, [this] {
    GClosing = true;
    // A job, thread or start-up step stuck in a statement the database does
    // not answer would otherwise hold the stop for ever.
    FWatchdog = std::make_unique<TStopWatchdog>();
  });
}

TAppFactory::~TAppFactory() {
  BeginStop();
  FProgressWatchdog.reset();
  FMetrics.reset();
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
  // The shut-down is over: the watchdog ends, cancelling nothing if its
  // grace period has not run out.
  FWatchdog.reset();
}

bool TAppFactory::Factory(std::string& error) {
  if (FAppRun == nullptr || !FAppRun->InitGlobalParam()) {
    error = "初始化错误- 系统参数";
    return false;
  }
  // A stop begun meanwhile (from another thread) ends the attempt between
  // its steps: nothing more is created that the stop would have to undo.
  if (GClosing || !FAppRun->InitDBOBJ()) {
    error = "初始化错误- 对象";
    return false;
  }
  if (GClosing || !FAppRun->InitThread(false)) {
    error = "初始化错误- 线程";
    return false;
  }
  return true;
}

}  // namespace kirv
