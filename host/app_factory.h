// The application factory: created when the service starts, it builds the
// run-time owner and drives the start-up sequence; freeing it shuts the
// application down.
//
// The start-up sequence, in order (docs/design.md tells the whole story):
//   main             ProcessUnits::Init: logs, job pool, SQL pool, endpoints
//                    (unbound), terminal buffers; the single-instance lock
//   service thread   TAppFactory(): GClosing := False, the run-time owner
//                    (settings, log levels), GAppRun; old log files removed
//   Factory()        InitGlobalParam; InitDBOBJ (cache object, purse codes);
//                    InitThread (relay, post-processing and task threads,
//                    the go-live steps handed to the jobs, the first load
//                    posted); a failed step is tried again by the service
//   first load job   cache loaded; the go-live steps wake the task thread,
//                    the endpoints are bound and the relay woken; the reload
//                    notice and the minute refresh are posted
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace kirv {

class TAppRunClass;

class TAppFactory {
 public:
  // GClosing := False, the run-time owner, old log files removed.
  TAppFactory();
  // BeginStop, then jobs cleared, threads stopped, run-time owner freed.
  ~TAppFactory();
  TAppFactory(const TAppFactory&) = delete;
  TAppFactory& operator=(const TAppFactory&) = delete;

  // One attempt of the start-up sequence; False with the error text on failure.
  bool Factory(std::string& error);
  // The service has no window.
  bool CreateMainForm(std::string& /*error*/) { return true; }

  // The first half of the shut-down, which may come before the destructor
  // and from another thread (a stop while Factory waits on the database):
  // GClosing := True, and the stop watchdog starts its grace period, after
  // which the statements still running are cancelled. Idempotent; the
  // destructor calls it too. Safe to call from any thread while the
  // factory exists.
  void BeginStop();

  // The run-time owner (GAppRun, with what only the host may ask of it).
  TAppRunClass* AppRun() const { return FAppRun.get(); }

 private:
  std::once_flag FStopBegun;
  // Lives from BeginStop to the end of the destructor.
  std::unique_ptr<class TStopWatchdog> FWatchdog;
  // Owns the run-time owner; GAppRun points at it while it lives.
  std::unique_ptr<TAppRunClass> FAppRun;
};

extern TAppFactory* GAppFactory;

}  // namespace kirv
