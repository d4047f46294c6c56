// The process and its threads as the platform shows them, and the
// machine-wide single-instance lock.
#include "common/platform/process.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "common/platform/instance_lock.h"
#include "tests/support/temp_folder.h"

namespace kirv::platform {
namespace {

// Each test asks the platform for one fact or service and holds the answer against a second
// source: this program's own name, getrlimit, another thread, a child's exit code or a file a
// child wrote. Thread names and priority are changed only on short-lived threads, so the test
// runner's own thread keeps both. The results of those threads are read after join, which is why
// plain variables suffice to carry them out.
TEST(PlatformProcess, ExecutablePathIsThisTestProgram) {
  const std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  // The rest of the program splits folders at "/" on every platform.
  const std::string name = path.substr(path.rfind('/') + 1);
  EXPECT_EQ(name.rfind("platform_process_test", 0), 0u) << path;
  EXPECT_EQ(path.find('\\'), std::string::npos) << path;
}

TEST(PlatformProcess, MemoryFigureFollowsWhatTheProcessTouches) {
  const uint64_t before = ResidentSetBytes();
  EXPECT_GT(before, 0u);
  constexpr size_t kBlock = 64u << 20;
  std::vector<char> block(kBlock);
  std::memset(block.data(), 1, block.size());
  const uint64_t after = ResidentSetBytes();
  // Half the block, 32 of 64 MiB, is enough to pass, which leaves room for pages the system takes
  // back or counts late.
  EXPECT_GE(after, before + kBlock / 2) << before << " -> " << after;
  // Reading the block after the second measurement keeps its contents in use until then, so the
  // fill cannot be dropped as having no effect.
  EXPECT_EQ(block[kBlock - 1], 1);
}

TEST(PlatformProcess, DescriptorLimitIsRaisedToTheWantedFigure) {
  const uint64_t limit = platform::RaiseDescriptorLimit();
#ifndef _WIN32
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  // An unlimited hard limit leaves the wanted figure as the bound; otherwise the lower of the two
  // counts. A hard limit of 4096 below the wanted figure would give 4096.
  const uint64_t hard = now.rlim_max == RLIM_INFINITY ? platform::kWantedDescriptors : now.rlim_max;
  EXPECT_EQ(limit, std::min<uint64_t>(hard, platform::kWantedDescriptors));
  EXPECT_EQ(static_cast<uint64_t>(now.rlim_cur), limit);
#else
  EXPECT_EQ(limit, platform::kWantedDescriptors);
#endif
}

TEST(PlatformProcess, ThreadIdsAreStablePerThreadAndDistinct) {
  const uint64_t mine = CurrentThreadId();
  EXPECT_EQ(CurrentThreadId(), mine);
  uint64_t other = 0;
  std::thread([&] { other = CurrentThreadId(); }).join();
  // The variable starts at 0, so this also shows that 0 is no thread's id here.
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
  EXPECT_GT(CurrentProcessId(), 0);
}

TEST(PlatformProcess, ThreadNamesAreSetAndCutTo15Bytes) {
  const struct {
    const char* set;
    const char* read;
  } cases[] = {{"log-gzip", "log-gzip"}, {"a-name-longer-than-fifteen", "a-name-longer-t"}};
  for (const auto& c : cases) {
    std::string read;
    std::thread([&] {
      SetCurrentThreadName(c.set);
      read = CurrentThreadName();
    }).join();
    EXPECT_EQ(read, c.read);
  }
}

TEST(PlatformProcess, LoweredPriorityIsGranted) {
  bool lowered = false;
  std::thread([&] { lowered = LowerCurrentThreadPriority(); }).join();
  EXPECT_TRUE(lowered);
}

TEST(PlatformProcess, RunProgramGivesTheProgramsExitCode) {
#ifdef _WIN32
  const std::vector<std::string> shell{"cmd", "/c"};
#else
  const std::vector<std::string> shell{"sh", "-c"};
#endif
  const struct {
    const char* command;
    // 255 is the highest exit code a POSIX parent sees and must stay apart from -1, the answer for
    // a program that did not run.
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = shell;
    argv.push_back(c.command);
    EXPECT_EQ(RunProgram(argv), c.code) << c.command;
  }
  EXPECT_EQ(RunProgram({"kirv-no-such-program"}), -1);
  EXPECT_EQ(RunProgram({}), -1);
}

#ifndef _WIN32
TEST(PlatformProcess, RunProgramPassesArgumentsAsTheyAreAndCountsAKilledChildAsFailed) {
  testing::TempFolder dir;
  // No shell between: blanks, quotes and "$" arrive unchanged.
  const std::string odd = "a b \"c\" $HOME;";
  // After "-c" and the script, sh takes the next word as $0, so the odd text is $1 and the output
  // path $2. printf adds no line end, and getline reads up to the end of the file.
  EXPECT_EQ(RunProgram({"sh", "-c", "printf %s \"$1\" > \"$2\"", "sh", odd, dir / "out"}), 0);
  std::ifstream out(dir / "out");
  std::string got;
  std::getline(out, got);
  EXPECT_EQ(got, odd);
  // The shell kills itself, so there is no exit code to pass on.
  EXPECT_EQ(RunProgram({"sh", "-c", "kill -KILL $$"}), -1);
}
#endif

TEST(SingleInstanceLock, OneHolderPerNameUntilItLetsGo) {
  testing::TempFolder dir;
  const std::string folder = dir / "";
  // Held by pointer so that the lock can be let go in the middle of the test, by destroying its
  // holder.
  auto first = std::make_unique<SingleInstanceLock>();
  ASSERT_TRUE(first->Acquire("kirv_test_lock_a", folder));
  SingleInstanceLock second;
  EXPECT_FALSE(second.Acquire("kirv_test_lock_a", folder));
  SingleInstanceLock other_name;
  EXPECT_TRUE(other_name.Acquire("kirv_test_lock_b", folder));
  first.reset();
  // The same object that was refused above may try again; a failed Acquire does not use it up.
  EXPECT_TRUE(second.Acquire("kirv_test_lock_a", folder));
}

}  // namespace
}  // namespace kirv::platform
