// The service object: answers the service manager's requests (start, stop,
// pause, continue), runs the execute loop that drives the start-up sequence
// and writes the status line once a minute. On Linux the manager is systemd:
// the process runs in the foreground and the requests arrive as signals; on
// Windows it is the service control manager and its control handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/date_time.h"
#include "common/platform/service_manager.h"

namespace kirv {

// Shutdown is a stop because the machine goes down: systemd sends the same
// signal for both, and the host tells them apart (SystemIsStopping).
enum class ServiceRequest { Stop, Pause, Continue, Shutdown };

class TKirvOnlineService {
 public:
  // Pass length and start-up retry period of the execute loop; tests may
  // shorten the pass.
  struct Timing {
    std::chrono::milliseconds pass{200};
    int factory_retry_passes = 25;
    int status_interval_seconds = 60;
  };

  TKirvOnlineService();
  // `manager` is told of readiness, pause, status and stop; nullptr: the
  // platform's own (PlatformServiceManagerLink). It must outlive the service.
  explicit TKirvOnlineService(const Timing& timing, ServiceManagerLink* manager = nullptr);
  virtual ~TKirvOnlineService();
  TKirvOnlineService(const TKirvOnlineService&) = delete;
  TKirvOnlineService& operator=(const TKirvOnlineService&) = delete;

  // Runs the service on the calling thread (the service thread): start, the
  // execute loop until a stop request, then returns. True when it started.
  bool Run();

  // Queues a request for the service thread; callable from any thread. A
  // stop or shutdown that comes while the service thread is in the start-up
  // sequence (which may wait on the database) is taken up at once: its line
  // is written and the factory's shut-down begins (BeginStop), so that the
  // statements the start-up waits for are cancelled after the stop's grace
  // period, as on a stop of the running service. The service thread frees
  // the factory as soon as the start-up attempt returns.
  void PostRequest(ServiceRequest request);

  bool Started() const { return started_; }

 protected:
  // One attempt of the start-up sequence (GAppFactory's Factory); tests
  // replace it to see the execute loop retry a failing start.
  virtual bool RunFactory(std::string& error);

 private:
  bool ServiceStart();
  void ServiceExecute();
  void ServiceStop();
  void ServiceShutdown();
  // The stop's line and notice, and the factory's BeginStop; once per stop,
  // on whichever thread takes the stop up first. The caller holds mutex_.
  void TakeUpStop(ServiceRequest request);
  // One start-up attempt with the request lock released around it; writes
  // its result unless a stop was taken up meanwhile. True on success.
  bool TryStart();
  // Ends the threads and jobs and frees the factory (stop and shutdown).
  void FreeFactory();
  void ServicePause();
  void ServiceContinue();
  // Handles the queued requests; while paused it waits here for the next one,
  // so the execute loop does not run.
  void ProcessRequests();

  Timing timing_;
  ServiceManagerLink& manager_;
  // Owns the factory while the service runs; GAppFactory points at it.
  std::unique_ptr<class TAppFactory> factory_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ServiceRequest> requests_;
  bool paused_ = false;
  bool terminated_ = false;
  // The service thread is inside RunFactory; guarded by mutex_.
  bool in_start_up_ = false;
  // The stop's line is written and the factory's shut-down begun; guarded by mutex_.
  bool stop_taken_up_ = false;
  bool started_ = false;
};

}  // namespace kirv
