// The tests' way of setting the process-wide objects: every scope puts back
// what it found, in the reverse order of installation, whatever was there
// before (not just empty).
#include "tests/support/process_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/app_state.h"
#include "common/log.h"
#include "tests/support/temp_folder.h"

namespace kirv {
namespace {

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

Base* GObject = nullptr;
std::atomic<bool> GFlag{false};
std::string GName = "service";

TEST(ScopedGlobal, PutsBackWhatItFoundWhenScopesNest) {
  Base outer;
  Derived inner;
  GObject = &outer;
  {
    testing::ScopedGlobal first(GObject, &inner);  // a derived object's address
    EXPECT_EQ(GObject, &inner);
    {
      testing::ScopedGlobal second(GObject, nullptr);
      EXPECT_EQ(GObject, nullptr);
    }
    EXPECT_EQ(GObject, &inner);
  }
  EXPECT_EQ(GObject, &outer);
  GObject = nullptr;
}

TEST(ScopedGlobal, AtomicAndValueGlobals) {
  GFlag = true;
  {
    testing::ScopedGlobal flag(GFlag, false);
    testing::ScopedGlobal name(GName, "test");
    EXPECT_FALSE(GFlag.load());
    EXPECT_EQ(GName, "test");
  }
  EXPECT_TRUE(GFlag.load());
  EXPECT_EQ(GName, "service");
  GFlag = false;
}

TEST(ScopedGlobal, TheServiceGlobalsThemselves) {
  testing::TempFolder dir;
  THSLog::Options options;
  options.folder = dir / "log";
  THSLog log("SYS.log", false, true, options);
  ASSERT_EQ(GSysLog, nullptr);
  ASSERT_FALSE(GClosing.load());
  {
    testing::ScopedGlobal closing(GClosing, true);
    testing::ScopedGlobal sys_log(GSysLog, &log);
    EXPECT_TRUE(GClosing.load());
    EXPECT_EQ(GSysLog, &log);
  }
  EXPECT_FALSE(GClosing.load());
  EXPECT_EQ(GSysLog, nullptr);
}

// The same global installed twice: only the last-installed-first order ends
// at the value from before the first.
TEST(TestProcessObjects, RestoresTheLastInstalledFirst) {
  Base a, b, c;
  GObject = &a;
  {
    testing::TestProcessObjects objects;
    objects.Install(GObject, &b).Install(GFlag, true).Install(GObject, &c);
    EXPECT_EQ(GObject, &c);
    EXPECT_TRUE(GFlag.load());
  }
  EXPECT_EQ(GObject, &a);
  EXPECT_FALSE(GFlag.load());
  GObject = nullptr;
}

TEST(TestProcessObjects, RestoreEarlyThenInstallAgain) {
  Base a, b;
  testing::TestProcessObjects objects;
  objects.Install(GObject, &a).Install(GObject, &b);
  objects.Restore();
  EXPECT_EQ(GObject, nullptr);
  objects.Restore();  // nothing left: no effect
  EXPECT_EQ(GObject, nullptr);
  objects.Install(GObject, &b);
  EXPECT_EQ(GObject, &b);
  objects.Restore();
  EXPECT_EQ(GObject, nullptr);
}

}  // namespace
}  // namespace kirv
