// The application-wide state that the jobs, the threads and the cache read:
// the closing flag and the run-time owner. The owner itself lives in host/;
// the lower subsystems see it through this interface, so no folder reaches
// upwards.
#pragma once

#include <atomic>
#include <string>

#include "common/run_para.h"

namespace kirv {

class TAppRunBase {
 public:
  virtual ~TAppRunBase() = default;
  virtual const TRunPara& RunPara() const = 0;
  // Switches the task thread on; False when it does not exist or raised.
  virtual bool ActiveTaskThread() = 0;
  // Switches the relay thread on; False when it does not exist or raised.
  virtual bool ActiveZeroMQThread() = 0;
  // The status text: memory, then each worker thread, each piece followed by
  // the separator.
  virtual std::string GetThreadsInfo(const std::string& sSeparator) const = 0;
};

// The run-time owner while the service runs; empty before and after. Set and
// emptied only by the service thread, at times when no job runs and no
// application thread exists, so readers need no lock.
extern TAppRunBase* GAppRun;

// True from the start of the shut-down: jobs and long operations then stop
// doing work.
extern std::atomic<bool> GClosing;

}  // namespace kirv
