// Many threads logging at once: every line arrives whole, each thread's lines
// in the order it posted them, across size roll-overs, while other threads
// read the display list and wait for the file.
#include <atomic>
#include <map>
#include <thread>

#include "common/date_time.h"
#include "common/log.h"
#include "log_test_files.h"

namespace kirv {
namespace {

using testing::kBom;
using testing::ListFolder;
using testing::ReadLogText;
using testing::SplitLines;
using testing::TempFolder;

TEST(LogThreads, LinesArriveWholeAndInEachThreadsOrder) {
  // A set clock keeps the test away from midnight and makes the roll-over
  // names sort in the order the files were rolled.
  ServiceClock::SetFixed(FromLocalTime({2026, 5, 1, 12, 0, 0, 0}));
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 5000;
  const std::string padding(60, 'x');
  TempFolder folder;
  {
    THSLog::Options options{folder.Path(), 256 * 1024};
    THSLog log("SYS.log", true, true, options);
    std::atomic<bool> posting{true};
    std::thread reader([&] {
      while (posting.load()) {
        EXPECT_LE(log.LogList().size(), 16u);
        log.Flush();
      }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          log.AddLog("t" + std::to_string(t) + " n" + std::to_string(i) + " " + padding + " 汉字");
        }
      });
    }
    for (auto& p : posters) p.join();
    posting = false;
    reader.join();
  }
  ServiceClock::Reset();

  // Rolled files first (their names sort by roll-over time), the day's file last.
  std::vector<std::string> names = ListFolder(folder.Path());
  ASSERT_FALSE(names.empty());
  ASSERT_EQ(names.front(), "SYS_20260501.log");
  std::rotate(names.begin(), names.begin() + 1, names.end());
  ASSERT_GT(names.size(), 2u) << "the size limit should have rolled the file over";

  std::map<std::string, int> next;  // thread id in the line -> next number expected
  size_t total = 0;
  for (const auto& name : names) {
    const std::string text = ReadLogText(folder.Path() + name);
    ASSERT_EQ(text.substr(0, kBom.size()), kBom) << name;
    for (const std::string& line : SplitLines(text.substr(kBom.size()))) {
      // [05-01 12:00:00.000][tid][MSG]:tK nI xxx... 汉字
      ASSERT_EQ(line.substr(0, 21), "[05-01 12:00:00.000][") << line;
      const size_t colon = line.find("][MSG]:");
      ASSERT_NE(colon, std::string::npos) << line;
      const std::string tid = line.substr(21, colon - 21);
      const std::string text_part = line.substr(colon + 7);
      const size_t space = text_part.find(' ');
      ASSERT_NE(space, std::string::npos) << line;
      const std::string key = tid + "/" + text_part.substr(0, space);
      const int number = std::stoi(text_part.substr(space + 2));
      EXPECT_EQ(number, next[key]) << line;
      next[key] = number + 1;
      EXPECT_EQ(text_part.substr(text_part.find(' ', space + 1) + 1), padding + " 汉字") << line;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLinesPerThread));
  ASSERT_EQ(next.size(), static_cast<size_t>(kThreads));
  for (const auto& [key, count] : next) EXPECT_EQ(count, kLinesPerThread) << key;
}

}  // namespace
}  // namespace kirv
