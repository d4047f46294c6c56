// A stand-in service for the SCM tests under Wine: built from the platform
// layer's dispatcher, status link and single-instance lock like the real
// service, with a run function that only writes to a file. Its start
// parameters are the folder of that file and, optionally, "fail" (the run
// then ends at once with the error code 7, as a failed start would),
// "throw" (the run ends with an exception, whose report the dispatcher
// hands back and main writes to the file) or "hold" (the start waits, at most 20 s, for a file "release" in the folder
// before the run connects to the SCM's requests, as a slow start would).
//
// The file "service.log" in that folder gets one line per step: "Ready",
// "status <n>" every 50 ms while running, "ServicePause" once halted (the
// SCM then reads paused), "ServiceContinue", and "ServiceStop" at the end.
//
// Exit codes of a run from a console: 2 not started by the SCM, 3 another
// copy holds the lock.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/platform/instance_lock.h"
#include "common/platform/service_dispatch_win.h"

namespace {

using kirv::platform::ScmControl;
using kirv::platform::ScmServiceStart;

const char* const kInstanceLockName = "Pelo_Online_Services_Application_Mutex";
constexpr std::chrono::milliseconds kStatusInterval{50};

class StandIn {
 public:
  explicit StandIn(const std::string& folder) : path_(folder + "/service.log") {}

  void Post(ScmControl control) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(control);
    }
    wake_.notify_all();
  }

  // The execute loop: a status line per interval while running, none while
  // paused, until a stop or shutdown.
  int Run(kirv::platform::ScmManagerLink& link) {
    Write("Ready");
    link.Ready();
    int lines = 0;
    bool paused = false;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (paused) {
        wake_.wait(lock, [&] { return !requests_.empty(); });
      } else {
        wake_.wait_for(lock, kStatusInterval, [&] { return !requests_.empty(); });
      }
      while (!requests_.empty()) {
        const ScmControl control = requests_.front();
        requests_.pop_front();
        if (control == ScmControl::Stop || control == ScmControl::Shutdown) {
          link.Stopping();
          Write("ServiceStop");
          return 0;
        }
        if (control == ScmControl::Pause && !paused) {
          paused = true;
          Write("ServicePause");
          link.Paused();
        } else if (control == ScmControl::Continue && paused) {
          paused = false;
          Write("ServiceContinue");
          link.Continued();
        }
      }
      if (!paused) Write("status " + std::to_string(++lines));
    }
  }

 private:
  void Write(const std::string& line) {
    std::ofstream out(path_, std::ios::app);
    out << line << '\n';
  }

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ScmControl> requests_;
};

// The file's folder, for main's report after the dispatcher has returned;
// written on the service thread before the service stops.
std::string g_folder;

void WaitForRelease(const std::string& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(folder + "/release") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int RunService(const ScmServiceStart& start) {
  if (start.arguments.empty()) return 5;
  g_folder = start.arguments[0];
  if (start.arguments.size() > 1 && start.arguments[1] == "fail") return 7;
  if (start.arguments.size() > 1 && start.arguments[1] == "throw") throw std::runtime_error("stand-in failure");
  if (start.arguments.size() > 1 && start.arguments[1] == "hold") WaitForRelease(start.arguments[0]);
  StandIn service(start.arguments[0]);
  start.requests.Connect([&](ScmControl control) { service.Post(control); });
  const int exit_code = service.Run(start.link);
  start.requests.Disconnect();
  return exit_code;
}

}  // namespace

int main() {
  kirv::platform::SingleInstanceLock instance;
  if (!instance.Acquire(kInstanceLockName)) return 3;
  std::string error;
  // The name is the SCM's business for a service in its own process: any
  // name in the table is dispatched.
  if (!kirv::platform::RunUnderServiceControlManager("KirvScmTestService", RunService, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (!error.empty() && !g_folder.empty()) std::ofstream(g_folder + "/service.log", std::ios::app) << error << '\n';
  return 0;
}
