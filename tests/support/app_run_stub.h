// A run-time owner for tests whose code asks only for the settings or for
// whether the service runs (the cache's loads, the task thread, the gateway
// and the terminal link). ScopedAppRun installs one as GAppRun for its
// lifetime and puts back what was there. Declare it before anything that
// starts threads reading GAppRun, so that it outlives them.
#pragma once

#include "common/app_state.h"
#include "common/run_para.h"
#include "tests/support/process_objects.h"

namespace kirv::testing {

class TestAppRun : public TAppRunBase {
 public:
  explicit TestAppRun(const TRunPara& para = {}) : para_(para) {}
  const TRunPara& RunPara() const override { return para_; }

 private:
  TRunPara para_;
};

class ScopedAppRun {
 public:
  explicit ScopedAppRun(const TRunPara& para = {}) : run_(para) {}
  ScopedAppRun(const ScopedAppRun&) = delete;
  ScopedAppRun& operator=(const ScopedAppRun&) = delete;

  // Empties GAppRun before the end of the scope (the service has stopped).
  void Remove() { removed_.Install(GAppRun, nullptr); }

 private:
  TestAppRun run_;
  ScopedGlobal<TAppRunBase*> installed_{GAppRun, &run_};
  TestProcessObjects removed_;  // goes first: GAppRun is run_ again, then what it was
};

}  // namespace kirv::testing
