// The common helpers against the examples the card system documents.
#include "common/pub_func.h"

#include <gtest/gtest.h>

#include "common/text.h"

namespace kirv {
namespace {

TEST(TimestampMs, LocalTimeTakenAsUtcPlus8) {
  // 08:00 at UTC+8 is 00:00 UTC, so this local time is the epoch itself. In the next case the same
  // shift gives 1767225600 seconds, and the 250 ms are added at the end.
  EXPECT_EQ(TimestampMsOfLocal({1970, 1, 1, 8, 0, 0, 0}), 0);
  EXPECT_EQ(TimestampMsOfLocal({2026, 1, 1, 8, 0, 0, 250}), 1767225600250);
}

TEST(TimestampMs, FollowsTheServiceClock) {
  // The fixed time is shared by the whole process, so Reset must run before the next test. EXPECT
  // rather than ASSERT in between lets it run after a mismatch too.
  ServiceClock::SetFixed(FromLocalTime({2026, 1, 1, 8, 0, 0, 250}));
  EXPECT_EQ(GetTimestampMs(), 1767225600250);
  ServiceClock::Reset();
}

TEST(TimestampMs, EveryCallReadsItsOwnMillisecondAndSecond) {
  // Local time is worked out once a second and kept; calls within the same
  // second, across it, across midnight and back in time must still each
  // give their own time.
  const SysTime midnight = FromLocalTime({2026, 3, 1, 0, 0, 0, 0});
  // The order of the cases matters. The first two share the second 23:59:59 but differ in
  // milliseconds, 250 and 999; the last steps back from 00:00:01 to the day before, where a kept
  // second that was not checked again would give the wrong date.
  const struct {
    SysTime at;
    LocalTime want;
  } cases[] = {
      {midnight - std::chrono::milliseconds(750), {2026, 2, 28, 23, 59, 59, 250}},
      {midnight - std::chrono::milliseconds(1), {2026, 2, 28, 23, 59, 59, 999}},
      {midnight, {2026, 3, 1, 0, 0, 0, 0}},
      {midnight + std::chrono::milliseconds(999), {2026, 3, 1, 0, 0, 0, 999}},
      {midnight + std::chrono::milliseconds(1000), {2026, 3, 1, 0, 0, 1, 0}},
      {midnight - std::chrono::milliseconds(500), {2026, 2, 28, 23, 59, 59, 500}},
  };
  for (const auto& c : cases) {
    ServiceClock::SetFixed(c.at);
    const LocalTime got = NowLocal();
    EXPECT_EQ(FormatDateTimeMs(got), FormatDateTimeMs(c.want));
    EXPECT_EQ(GetTimestampMs(), TimestampMsOfLocal(c.want));
  }
  ServiceClock::Reset();
}

// Four blanks are two pairs and vanish, while three leave one. In "\r\r\n\n" the inner \r\n goes,
// and the outer \r and \n that now meet stay, because the result is not searched again.
TEST(CompactJsonText, RemovesLineBreaksThenBlankPairs) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a   b", "a b"}, {"a    b", "ab"}, {"{\r\n  \"a\": 1\r\n}", "{\"a\": 1}"}, {"", ""}, {"\r\r\n\n", "\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompactJsonText(c.in), c.out) << c.in;
}

TEST(BytesToHexStr, UpperCaseWithoutSeparators) {
  // The length is given because the first byte is zero and would end a plain C string.
  EXPECT_EQ(BytesToHexStr(std::string("\x00\x1F\xA0", 3)), "001FA0");
  EXPECT_EQ(BytesToHexStr(std::string()), "");
}

TEST(FormatDateYMD, IgnoresTheTime) {
  EXPECT_EQ(FormatDateYMD(EncodeDateTime({2026, 3, 5, 14, 30, 0, 0})), "2026-03-05");
  // Day zero of this date number is 30 December 1899, so an unset 0.0 prints as that date.
  EXPECT_EQ(FormatDateYMD(0.0), "1899-12-30");
}

TEST(SHA1HexLower, DigestOfGbkBytes) {
  // The converted bytes are checked first, two per character, so a wrong digest below can be told
  // apart from a wrong conversion.
  EXPECT_EQ(Utf8ToAnsi("张三"), "\xd5\xc5\xc8\xfd");
  EXPECT_EQ(SHA1HexLower(Utf8ToAnsi("张三")), "a1b519e4f93845ac32146c0a78a563ecd80c0090");
  EXPECT_EQ(SHA1HexLower(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(GetFileVersionText, FourDottedNumbers) {
  const std::string v = GetFileVersionText();
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 3) << v;
}

}  // namespace
}  // namespace kirv
