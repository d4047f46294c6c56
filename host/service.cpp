// The service object and its execute loop.
#include "host/service.h"

#include <thread>

#include "common/event_log.h"
#include "common/figures.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "host/app_factory.h"
#include "host/app_run.h"
#include "common/platform/service_manager.h"

namespace kirv {

TKirvOnlineService::TKirvOnlineService() : TKirvOnlineService(Timing{}) {}

TKirvOnlineService::TKirvOnlineService(const Timing& timing, ServiceManagerLink* manager)
    : timing_(timing), manager_(manager != nullptr ? *manager : PlatformServiceManagerLink()) {
  LogTo(GSysLog, "ServiceCreate");
}

TKirvOnlineService::~TKirvOnlineService() { LogTo(GSysLog, "ServiceDestroy"); }

void TKirvOnlineService::PostRequest(ServiceRequest request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool stop = request == ServiceRequest::Stop || request == ServiceRequest::Shutdown;
    // The service thread cannot handle requests while it waits in the
    // start-up sequence; the factory exists for as long as in_start_up_ holds.
    if (stop && in_start_up_) TakeUpStop(request);
    // A stop already taken up is queued all the same: the service thread still has to free the
    // factory and set terminated_.
    requests_.push_back(request);
  }
  wake_.notify_all();
}

void TKirvOnlineService::TakeUpStop(ServiceRequest request) {
  // A stop during start-up comes here twice, first from PostRequest and later from ServiceStop or
  // ServiceShutdown. The first call decides which line is written.
  if (stop_taken_up_) return;
  stop_taken_up_ = true;
  LogTo(GSysLog, request == ServiceRequest::Stop ? "ServiceStop" : "ServiceShutdown");
  ReportToEventLog(
      TEventTopic::ServiceStop, platform::EventLogKind::Information,
      request == ServiceRequest::Stop ? "服务停止 (ServiceStop)" : "服务停止 - 系统关机 (ServiceShutdown)");
  manager_.Stopping();
  if (GAppFactory != nullptr) GAppFactory->BeginStop();
}

bool TKirvOnlineService::Run() {
  started_ = ServiceStart();
  if (!started_) return false;
  // Readiness is reported once the factory object exists. The start-up sequence runs later, inside
  // ServiceExecute, so a failing attempt is retried there and does not make Run return False.
  manager_.Ready();
  ServiceExecute();
  return true;
}

bool TKirvOnlineService::ServiceStart() {
  LogTo(GSysLog, "ServiceStart 01", llDebug);
  LogTo(GSysLog, "ServiceStart 02", llDebug);
  // A factory that is already set is used as it is and factory_ stays empty, so FreeFactory then
  // only clears the global pointer.
  if (GAppFactory == nullptr) {
    LogTo(GSysLog, "ServiceStart 03", llDebug);
    factory_ = std::make_unique<TAppFactory>();
    GAppFactory = factory_.get();
  }
  LogTo(GSysLog, "ServiceStart 04", llDebug);
  const bool started = GAppFactory != nullptr;
  LogTo(GSysLog, std::string("ServiceStart - ") + (started ? "True" : "False"));
  ReportToEventLog(TEventTopic::ServiceStart,
                   started ? platform::EventLogKind::Information : platform::EventLogKind::Error,
                   started ? "服务启动 - 版本 " + GetFileVersionText() : std::string("服务启动失败"));
  return started;
}

void TKirvOnlineService::ServiceStop() {
  {
    // The lock covers only the take-up; freeing the factory ends its threads and must not keep
    // PostRequest waiting meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    TakeUpStop(ServiceRequest::Stop);
  }
  FreeFactory();
}

// The machine goes down: only this line is written. The factory is still
// freed, so the threads end and the logs are written out before the process
// exits, as on a stop.
void TKirvOnlineService::ServiceShutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TakeUpStop(ServiceRequest::Shutdown);
  }
  FreeFactory();
}

void TKirvOnlineService::FreeFactory() {
  if (GAppFactory != nullptr) {
    // The global is cleared first, so code that tests it during the destruction finds null and not
    // an object being torn down.
    GAppFactory = nullptr;
    factory_.reset();
  }
}

bool TKirvOnlineService::RunFactory(std::string& error) { return GAppFactory->Factory(error); }

bool TKirvOnlineService::TryStart() {
  {
    // Testing for a stop and setting in_start_up_ under one lock leaves no gap: a stop is either
    // seen here, or finds the flag set and is taken up by PostRequest.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_taken_up_) return false;
    in_start_up_ = true;
  }
  std::string error;
  const bool ok = RunFactory(error);
  // The flag falls under the lock before this thread can go on to free the factory, so PostRequest
  // cannot call BeginStop on a freed one.
  std::lock_guard<std::mutex> lock(mutex_);
  in_start_up_ = false;
  // A stop taken up during the attempt made it fail or made its success
  // moot: the stop's lines alone tell what happened.
  if (stop_taken_up_) return false;
  LogTo(GSysLog, ok ? std::string("GAppFactory.Factory Succ") : "GAppFactory.Factory Err - " + error);
  return ok;
}

// The pause itself comes from ProcessRequests not returning, which also holds back start-up
// attempts and status lines.
void TKirvOnlineService::ServicePause() {
  LogTo(GSysLog, "ServicePause");
  FigureSet(TFigure::ServicePaused, 1);
}

void TKirvOnlineService::ServiceContinue() {
  LogTo(GSysLog, "ServiceContinue");
  FigureSet(TFigure::ServicePaused, 0);
}

void TKirvOnlineService::ProcessRequests() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!terminated_ && (!requests_.empty() || paused_)) {
    if (requests_.empty()) {
      // There is no time-out while paused; only a new request ends the wait. terminated_ needs no
      // test here, as this same thread is the one that sets it.
      wake_.wait(lock, [this] { return !requests_.empty(); });
      continue;
    }
    const ServiceRequest request = requests_.front();
    requests_.pop_front();
    // The stop handlers lock mutex_ themselves, and a std::mutex cannot be locked twice by one
    // thread.
    lock.unlock();
    switch (request) {
      case ServiceRequest::Stop:
      case ServiceRequest::Shutdown:
        request == ServiceRequest::Stop ? ServiceStop() : ServiceShutdown();
        // "continue" skips the lock at the foot of the loop, so it is taken here before
        // terminated_ is written and the loop condition read. Requests queued behind the stop are
        // left unhandled.
        lock.lock();
        terminated_ = true;
        continue;
      case ServiceRequest::Pause:
        // A repeated Pause, like a Continue while running, is dropped without a log line or a
        // notice to the manager.
        if (!paused_) {
          ServicePause();
          paused_ = true;
          manager_.Paused();
        }
        break;
      case ServiceRequest::Continue:
        if (paused_) {
          ServiceContinue();
          paused_ = false;
          manager_.Continued();
        }
        break;
    }
    lock.lock();
  }
}

void TKirvOnlineService::ServiceExecute() {
  LogTo(GSysLog, "ServiceExecute");
  bool started = false;
  int pass = 0;
  // Zero date-time: the first status line is due at once.
  TDateTime last_status = 0;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (terminated_) break;
      // A request cuts the pass short, so it is handled without waiting for the pass to run out.
      wake_.wait_for(lock, timing_.pass, [this] { return !requests_.empty() || terminated_; });
    }
    ProcessRequests();
    if (!started) {
      // An attempt is made only at pass 0. With the defaults the counter returns to 0 after 25
      // passes of 200 ms, so a failed start is retried after about 5 seconds, or sooner when
      // requests shorten passes.
      if (pass == 0 && GAppFactory != nullptr) started = TryStart();
      if (++pass >= timing_.factory_retry_passes) pass = 0;
    }
    if (started) {
      const TDateTime now = NowDateTime();
      // Date-times count days, hence 86400. The small addition keeps a difference of 59.99999999 s
      // from being cut to 59. The negative test below covers a clock set back by a minute or more,
      // which would otherwise silence the status until the time caught up.
      const auto whole_seconds = static_cast<int64_t>((now - last_status) * 86400.0 + 1e-7);
      if (whole_seconds >= timing_.status_interval_seconds || whole_seconds <= -timing_.status_interval_seconds) {
        if (GAppFactory != nullptr && GAppFactory->AppRun() != nullptr) {
          const std::string status = GAppFactory->AppRun()->GetThreadsInfo("; ");
          LogTo(GSysLog, status);
          manager_.Status(status);
        }
        // The time moves on even when there was no AppRun to ask, so the next try comes a full
        // interval later.
        last_status = now;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminated_) break;
  }
}

}  // namespace kirv
