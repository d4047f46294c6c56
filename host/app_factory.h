// The application factory: created when the service starts, it builds the
// run-time owner and drives the start-up sequence; freeing it shuts the
// application down.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace kirv {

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

 private:
  // Starts the monitoring endpoint when SYSTEM.INI asks for one, and the
  // systemd watchdog when systemd asks for one.
  void StartMonitoring();

  std::once_flag FStopBegun;
  // Both stop first at the shut-down, before anything they read goes.
  std::unique_ptr<class TMetricsEndpoint> FMetrics;
  std::unique_ptr<class TProgressWatchdog> FProgressWatchdog;
  // Lives from BeginStop to the end of the destructor.
  std::unique_ptr<class TStopWatchdog> FWatchdog;
  // Owns the run-time owner; GAppRun points at it while it lives.
  std::unique_ptr<class TAppRunClass> FAppRun;
};

extern TAppFactory* GAppFactory;

}  // namespace kirv
