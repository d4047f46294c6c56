// The throttle of log lines a peer provokes, on a stepped clock, and the
// cut of a peer's text.
#include "common/line_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace kirv {
namespace {

using namespace std::chrono_literals;

TEST(LineThrottle, OneLinePerSpanCountingThoseLeftOut) {
  TLineThrottle throttle(1000ms);
  const TLineThrottle::TimePoint t0{};  // the clock's epoch: any start must do
  struct Step {
    std::chrono::milliseconds at;
    bool passes;
    uint64_t left_out;  // when it passes
  };
  const Step steps[] = {{0ms, true, 0},     {1ms, false, 0},    {999ms, false, 0}, {1000ms, true, 2},
                        {1500ms, false, 0}, {1999ms, false, 0}, {2000ms, true, 2}, {9000ms, true, 0},
                        {9000ms, false, 0}, {10000ms, true, 1}};
  for (const Step& s : steps) {
    uint64_t left_out = 12345;
    EXPECT_EQ(throttle.Pass(t0 + s.at, left_out), s.passes) << s.at.count();
    EXPECT_EQ(left_out, s.passes ? s.left_out : 12345u) << s.at.count();
  }
}

TEST(LineThrottle, LeftOutSuffixOnlyWhenSomeWere) {
  EXPECT_EQ(LeftOutSuffix(0), "");
  EXPECT_EQ(LeftOutSuffix(7), " (7 more not logged)");
}

TEST(CutForLog, WholeUpToTheLimitElseCutOnACharacterWithTheLength) {
  EXPECT_EQ(CutForLog("abc", 3), "abc");
  EXPECT_EQ(CutForLog("abcd", 3), "abc... (4 bytes)");
  // "张" is three bytes: a cut inside it goes back to its first byte.
  EXPECT_EQ(CutForLog("a张b", 2), "a... (5 bytes)");
  EXPECT_EQ(CutForLog("a张b", 4), "a张... (5 bytes)");
  EXPECT_EQ(CutForLog(std::string(100000, 'x'), 4096).size(), 4096 + std::string("... (100000 bytes)").size());
}

}  // namespace
}  // namespace kirv
