// The application-wide state that the jobs, the threads, the cache and the
// communication handlers read: the closing flag and the run-time owner. The
// owner itself lives in host/; the lower subsystems see only its settings
// and whether it exists, so no folder reaches upwards. What the start-up
// asks of the threads is handed to them by the host (threads/background_jobs.h).
#pragma once

#include <atomic>
#include <string>

#include "common/run_para.h"

namespace kirv {

class TAppRunBase {
 public:
  virtual ~TAppRunBase() = default;
  virtual const TRunPara& RunPara() const = 0;
};

// The run-time owner while the service runs; empty before and after. Set and
// emptied only by the service thread, at times when no job runs and no
// application thread (nor the gateway's or the terminals' threads) exists,
// so readers need no lock. The gateway and the terminal link serve only
// while it exists.
extern TAppRunBase* GAppRun;

// True from the start of the shut-down: jobs and long operations then stop
// doing work.
extern std::atomic<bool> GClosing;

}  // namespace kirv
