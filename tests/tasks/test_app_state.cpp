// A run-time owner for the task tests: only its configuration is read.
#include "tests/tasks/test_app_state.h"

#include <memory>
#include <stdexcept>

#include "common/app_state.h"
#include "tests/support/process_objects.h"

namespace kirv::testing {

namespace {

class TestAppRun : public TAppRunBase {
 public:
  // The cast keeps only the low eight bits, so 5 stays 5 but 256 would become 0.
  explicit TestAppRun(int reload_hour) { para_.iCacheReLoadTime = static_cast<uint8_t>(reload_hour); }
  const TRunPara& RunPara() const override { return para_; }
  // Throws rather than returning a made-up result, so a test that reaches thread activation does
  // not carry on unnoticed.
  bool ActiveTaskThread() override { throw std::logic_error("not part of the task tests"); }
  bool ActiveZeroMQThread() override { throw std::logic_error("not part of the task tests"); }
  std::string GetThreadsInfo(const std::string&) const override { return {}; }

 private:
  TRunPara para_;
};

std::unique_ptr<TestAppRun> g_app_run;
TestProcessObjects g_installed;

}  // namespace

void InstallAppRun(int reload_hour) {
  // A repeated install first undoes the previous one, while the object it installed still exists.
  RemoveAppRun();
  g_app_run = std::make_unique<TestAppRun>(reload_hour);
  g_installed.Install(GAppRun, g_app_run.get());
}

void RemoveAppRun() {
  // Restore comes before the reset, so GAppRun is not left pointing at a destroyed object.
  g_installed.Restore();
  g_app_run.reset();
}

}  // namespace kirv::testing
