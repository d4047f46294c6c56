// The application factory: created when the service starts, it builds the
// run-time owner and drives the start-up sequence; freeing it shuts the
// application down.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace kirv {

class TAppFactory {
 public:
  // GClosing := False, the run-time owner, old log files removed.
  TAppFactory();
  // GClosing := True, jobs cleared, threads stopped, run-time owner freed.
  ~TAppFactory();
  TAppFactory(const TAppFactory&) = delete;
  TAppFactory& operator=(const TAppFactory&) = delete;

  // One attempt of the start-up sequence; False with the error text on failure.
  bool Factory(std::string& error);
  // The service has no window.
  bool CreateMainForm(std::string& /*error*/) { return true; }

 private:
  // Owns the run-time owner; GAppRun points at it while it lives.
  std::unique_ptr<class TAppRunClass> FAppRun;
};

extern TAppFactory* GAppFactory;

}  // namespace kirv
