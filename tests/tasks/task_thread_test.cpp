// The scheduled tasks: the day change and the periods it clears, the cache
// reload with its notice on a real SUB socket, the daily summary against a
// private copy of the development database, and the thread deciding what is
// due on a frozen service clock.
#include "threads/task_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/business.h"
#include "common/app_state.h"
#include "common/clock.h"
#include "common/date_time.h"
#include "common/pub_func.h"
#include "messaging/messaging_globals.h"
#include "messaging/zmq_endpoints.h"
#include "tests/support/wait_until.h"
#include "tests/support/zmq_station.h"
#include "tests/support/clone_db.h"
#include "tests/support/log_lines.h"
#include "tests/support/process_objects.h"
#include "tests/support/app_run_stub.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
using testing::ClonedDatabase;
using testing::StationSocket;
using testing::TestLog;

using testing::WaitUntil;

SysTime At(int year, int month, int day, int hour, int minute, int second = 0) {
  return FromLocalTime(LocalTime{year, month, day, hour, minute, second, 0, 0});
}

// The generated data's day at a given hour: the service clock of these tests
// stands on it, whatever the machine's date.
SysTime Today(int hour, int minute = 0) { return testing::DevDb::DataDayAt(hour, minute); }

std::string Day(int days_from_today) { return testing::DevDb::DataDayText(days_from_today); }

TTaskThread::Timing FastTiming() {
  TTaskThread::Timing t;
  t.PassDelayMs = 1;
  t.FailedPassDelayMs = 1;
  t.PausedSleepMs = 1;
  t.RebuildCallGapMs = 0;
  return t;
}

// ---- Dates

TEST(TaskDates, IsoWeekNumbers) {
  struct Case {
    int y, m, d, week;
  } cases[] = {
      {2026, 1, 1, 1}, {2026, 12, 13, 50}, {2026, 12, 14, 51}, {2026, 12, 31, 53}, {2027, 1, 1, 53},
      {2027, 1, 4, 1}, {2024, 12, 29, 52}, {2024, 12, 30, 1},  {2021, 1, 3, 53},   {2023, 12, 31, 52},
      {2024, 1, 1, 1}, {2020, 12, 31, 53}, {2028, 1, 1, 52},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsoWeekOf(EncodeDate(c.y, c.m, c.d) + 0.75), c.week) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(TaskDates, SameDayMeansTodayAndNotTheFuture) {
  const TDateTime now = EncodeDate(2026, 12, 14) + 0.5;
  EXPECT_TRUE(IsSameDay(EncodeDate(2026, 12, 14), now));
  EXPECT_TRUE(IsSameDay(EncodeDate(2026, 12, 15) - 1.0 / kMsPerDay, now));
  EXPECT_FALSE(IsSameDay(EncodeDate(2026, 12, 15), now));
  EXPECT_FALSE(IsSameDay(EncodeDate(2026, 12, 14) - 1.0 / kMsPerDay, now));
  EXPECT_FALSE(IsSameDay(0, now));
}

// ---- Day change

// One cached purse whose every total is set, and GSysLog into a file.
class DayChangeTest : public ::testing::Test {
 protected:
  DayChangeTest() { objects_.Install(GSysLog, &log.Log()).Install(GBusiness, &business); }
  void SetUp() override {
    TPurseData p;
    p.AccountID = "00000001";
    p.PurseCode = 1;
    p.PurseID = MakePurseID(p.AccountID, 1);
    p.Balance = 123450000;
    p.TransNo = 7;
    const RPurseSum full{3, 5, 60000, 90000};
    for (RPurseSum& meal : p.SumMeals) meal = full;
    p.SumDay = p.SumWeek = p.SumMonth = p.SumYear = full;
    TPurseSingleItem item(p);
    ASSERT_NE(business.SetPurseCache(p.PurseID, &item), nullptr);
  }
  void TearDown() override { ServiceClock::Reset(); }
  TPurseData Purse() { return business.GetPurseCache("0000000101")->Snapshot(); }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const std::string& line : log.Lines()) out.push_back(testing::LogText(line));
    return out;
  }

  TestLog log{"SYS", false};
  TBusiness business;
  testing::TestProcessObjects objects_;
};

TEST_F(DayChangeTest, ClearsTheTotalsOfThePeriodsThatEnded) {
  struct Case {
    const char* what;
    SysTime from, to;
    bool week, month, year;
  } cases[] = {
      {"within a week", At(2026, 12, 15, 23, 59, 59), At(2026, 12, 16, 0, 0, 1), false, false, false},
      {"Sunday to Monday", At(2026, 12, 13, 23, 59, 59), At(2026, 12, 14, 0, 0, 1), true, false, false},
      {"month end on a Saturday", At(2026, 1, 31, 22, 0), At(2026, 2, 1, 0, 0, 5), false, true, false},
      {"month end on a Sunday", At(2026, 5, 31, 22, 0), At(2026, 6, 1, 0, 0, 5), true, true, false},
      {"year end inside ISO week 53", At(2026, 12, 31, 23, 0), At(2027, 1, 1, 0, 1), false, true, true},
      {"year end on a Sunday", At(2023, 12, 31, 23, 0), At(2024, 1, 1, 0, 1), true, true, true},
      {"a day missed across a week", At(2026, 12, 12, 9, 0), At(2026, 12, 14, 9, 0), true, false, false},
  };
  const RPurseSum full{3, 5, 60000, 90000};
  for (const Case& c : cases) {
    SetUp();  // every case starts from full totals
    ServiceClock::SetFixed(c.from);
    TTaskThread thread(true, FastTiming());
    ServiceClock::SetFixed(c.to);
    ASSERT_TRUE(thread.Task_DayChange()) << c.what;
    const TPurseData p = Purse();
    for (const RPurseSum& meal : p.SumMeals) EXPECT_EQ(meal, RPurseSum{}) << c.what;
    EXPECT_EQ(p.SumDay, RPurseSum{}) << c.what;
    EXPECT_EQ(p.SumWeek, c.week ? RPurseSum{} : full) << c.what;
    EXPECT_EQ(p.SumMonth, c.month ? RPurseSum{} : full) << c.what;
    EXPECT_EQ(p.SumYear, c.year ? RPurseSum{} : full) << c.what;
    EXPECT_EQ(p.Balance, 123450000) << c.what;
    EXPECT_EQ(p.TransNo, 7) << c.what;
    // The log follows the clock into the case's day: its last lines.
    const std::vector<std::string> lines = Texts();
    ASSERT_GE(lines.size(), 3u) << c.what;
    const std::vector<std::string> last(lines.end() - 3, lines.end());
    EXPECT_EQ(last, (std::vector<std::string>{"[自动换天]开始...", "01 清除账户缓存 - OK", "[自动换天]结束...OK"}))
        << c.what;
  }
}

TEST_F(DayChangeTest, NothingWithoutCacheOrWhileClosing) {
  TTaskThread thread(true, FastTiming());
  {
    testing::ScopedGlobal closing(GClosing, true);
    EXPECT_FALSE(thread.Task_DayChange());
  }
  testing::ScopedGlobal no_cache(GBusiness, nullptr);
  EXPECT_FALSE(thread.Task_DayChange());
  EXPECT_FALSE(thread.Task_ReLoadCache());
  EXPECT_FALSE(thread.Task_MakeDataByDay());
  EXPECT_TRUE(Texts().empty());
  EXPECT_EQ(Purse().SumDay.Count, 3);
}

// The clock set back across midnight: the stored day change lies in the
// future, so it counts as another day and runs again, and once more when
// the clock reaches the next midnight; nothing else goes wrong meanwhile.
TEST_F(DayChangeTest, ClockSetBackAcrossMidnight) {
  ServiceClock::SetFixed(At(2026, 12, 15, 0, 5));
  // Without a database the summary fails at every pass; a short pause keeps
  // its lines few.
  TTaskThread::Timing timing = FastTiming();
  timing.FailedPassDelayMs = 20;
  auto thread = StartThread<TTaskThread>(false, timing);
  const auto day_changes = [&] {
    int n = 0;
    for (const auto& t : Texts()) n += t == "[自动换天]结束...OK" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() >= 3; }));
  EXPECT_EQ(day_changes(), 0);

  ServiceClock::SetFixed(At(2026, 12, 14, 23, 55));
  ASSERT_TRUE(WaitUntil([&] { return day_changes() == 1; }));
  EXPECT_EQ(Purse().SumDay, RPurseSum{});
  EXPECT_EQ(Purse().SumWeek.Count, 3);  // Monday and Tuesday share their week
  EXPECT_DOUBLE_EQ(thread->LastDayChange(), EncodeDateTime(ToLocalTime(At(2026, 12, 14, 23, 55))));

  // Totals booked again before midnight are cleared at the next midnight,
  // by one more day change (its lines in the 15th's file).
  SetUp();
  ServiceClock::SetFixed(At(2026, 12, 15, 0, 0, 1));
  ASSERT_TRUE(WaitUntil([&] { return Purse().SumDay == RPurseSum{}; }));
  const uint64_t passes = thread->LoopCount();
  ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() >= passes + 3; }));
  EXPECT_EQ(day_changes(), 2);
  EXPECT_TRUE(thread->IsLive());
}

// ---- Daily summary

// A clone whose first day of use is 60 days back and whose two stored days
// are set by each test; the service clock stands at the data's day, 10:00,
// from before the clone's logs open (so they open on that day).
class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceClock::SetFixed(Today(10));
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db = std::make_unique<ClonedDatabase>(std::string("tk_") + info->name());
    objects_.Install(GBusiness, &business);
  }
  void TearDown() override {
    thread.reset();
    objects_.Restore();
    ServiceClock::Reset();
    db.reset();
  }
  void Store(const char* name, const std::string& value_sql) {
    db->Exec(StrFmt("UPDATE T_B_SysParam SET fParamValue = %s WHERE fParamName = '%s'", value_sql.c_str(), name));
  }
  static std::string Quoted(const std::string& text) { return "'" + text + "'"; }
  std::vector<std::string> Rebuilt() {
    std::vector<std::string> out;
    for (const std::string& t : db->SysTexts())
      if (t.rfind("重建汇总", 0) == 0) out.push_back(t);
    return out;
  }

  std::unique_ptr<ClonedDatabase> db;
  TBusiness business;
  std::unique_ptr<TTaskThread> thread = std::make_unique<TTaskThread>(true, FastTiming());
  testing::TestProcessObjects objects_;
};

TEST_F(SummaryTest, PersonalSummaryFromTheDayAfterTheStoredOneUpToYesterday) {
  Store("SUM_EMP_DAY", Quoted(Day(-1)));
  EXPECT_TRUE(thread->Rebuild_Sum_Emp_Day());
  EXPECT_TRUE(Rebuilt().empty());

  Store("SUM_EMP_DAY", Quoted(Day(-3)));
  EXPECT_TRUE(thread->Rebuild_Sum_Emp_Day());
  const std::vector<std::string> expected{"重建汇总[个人账户结余] - " + Day(-2), "重建汇总[个人账户结余] - " + Day(-1)};
  EXPECT_EQ(Rebuilt(), expected);
  // The procedure moved the stored day on; the next run has nothing to do.
  EXPECT_EQ(db->Text("SELECT fParamValue FROM T_B_SysParam WHERE fParamName = 'SUM_EMP_DAY'"), Day(-1));
  EXPECT_TRUE(thread->Rebuild_Sum_Emp_Day());
  EXPECT_EQ(Rebuilt().size(), 2u);

  // A stored day in the future rebuilds nothing either.
  Store("SUM_EMP_DAY", Quoted(Day(5)));
  EXPECT_TRUE(thread->Rebuild_Sum_Emp_Day());
  EXPECT_EQ(Rebuilt().size(), 2u);
}

TEST_F(SummaryTest, SystemSummariesThreeCallsPerDayInOrder) {
  Store("SUM_SYS_DAY", Quoted(Day(-3)));
  EXPECT_TRUE(thread->Rebuild_Sum_Sys_Day());
  std::vector<std::string> expected;
  for (int d : {-2, -1}) {
    expected.push_back("重建汇总[设备] - " + Day(d));
    expected.push_back("重建汇总[操作员] - " + Day(d));
    expected.push_back("重建汇总[系统总表] - " + Day(d));
  }
  EXPECT_EQ(Rebuilt(), expected);
  EXPECT_EQ(db->Text("SELECT fParamValue FROM T_B_SysParam WHERE fParamName = 'SUM_SYS_DAY'"), Day(-1));
}

TEST_F(SummaryTest, EmptyOperatorSummaryMeansNothingToRebuild) {
  db->Exec("DELETE FROM T_C_SUM_OPER");
  Store("SUM_EMP_DAY", Quoted(Day(-10)));
  Store("SUM_SYS_DAY", "NULL");
  EXPECT_TRUE(thread->Task_MakeDataByDay());
  EXPECT_TRUE(Rebuilt().empty());
  EXPECT_EQ(db->SysTexts(), (std::vector<std::string>{"[每日汇总]开始...", "[每日汇总]结束...OK"}));
}

// Without a stored day the rebuild starts at the first day of use.
TEST_F(SummaryTest, NoStoredDayStartsAtTheFirstDayOfUse) {
  db->Exec("DELETE FROM T_B_SysParam WHERE fParamName = 'SUM_EMP_DAY'");
  db->Exec("DELETE FROM T_C_SUM_OPER");
  db->Exec("INSERT INTO T_C_SUM_OPER VALUES (timestamp '" + Day(-3) + " 10:30', 1, 1, 1)");
  EXPECT_TRUE(thread->Rebuild_Sum_Emp_Day());
  const std::vector<std::string> expected{"重建汇总[个人账户结余] - " + Day(-3), "重建汇总[个人账户结余] - " + Day(-2),
                                          "重建汇总[个人账户结余] - " + Day(-1)};
  EXPECT_EQ(Rebuilt(), expected);
}

// The stored text as the card system leaves it: a date, perhaps with a time
// and blanks; anything else is reported with the step that read it.
TEST_F(SummaryTest, StoredDayTexts) {
  struct Case {
    std::string stored_sql;
    std::string first_day;  // empty: the text is refused
    std::string shown;
  } cases[] = {
      {Quoted(Day(-3)), Day(-2), ""},
      {Quoted("  " + Day(-3) + "  "), Day(-2), ""},
      {Quoted(Day(-3) + " 13:00:00"), Day(-2), ""},
      {Quoted(Day(-3) + " 23:59"), Day(-2), ""},
      {Quoted(Day(-3) + " 00:00:00.000"), Day(-2), ""},
      {"'2026/12/11'", "", "2026/12/11"},
      {"'2026-02-30'", "", "2026-02-30"},
      {"'20261211'", "", "20261211"},
      {"'2026-12-11 25:00'", "", "2026-12-11 25:00"},
      {"''", "", ""},
      {"NULL", "", ""},
  };
  for (const Case& c : cases) {
    db->Exec("UPDATE T_B_SysParam SET fParamValue = '" + Day(-1) + "' WHERE fParamName = 'SUM_EMP_DAY'");
    const size_t before = db->SysTexts().size();
    Store("SUM_EMP_DAY", c.stored_sql);
    const bool ok = thread->Rebuild_Sum_Emp_Day();
    const std::vector<std::string> texts = db->SysTexts();
    ASSERT_GT(texts.size(), before) << c.stored_sql;
    if (c.first_day.empty()) {
      EXPECT_FALSE(ok) << c.stored_sql;
      EXPECT_EQ(texts.back(), "Rebuild_Sum_Emp_Day Err - '" + c.shown + "' is not a valid date and time  step:5");
    } else {
      EXPECT_TRUE(ok) << c.stored_sql;
      EXPECT_EQ(texts[before], "重建汇总[个人账户结余] - " + c.first_day) << c.stored_sql;
    }
  }
}

// An unparsable stored day fails the personal summary; the system summaries
// still run, and the whole task reports the failure.
TEST_F(SummaryTest, UnparsableStoredDayFailsTheTaskButNotTheOtherRebuild) {
  Store("SUM_EMP_DAY", "'yesterday'");
  Store("SUM_SYS_DAY", Quoted(Day(-2)));
  EXPECT_FALSE(thread->Task_MakeDataByDay());
  const std::vector<std::string> expected{"[每日汇总]开始...",
                                          "Rebuild_Sum_Emp_Day Err - 'yesterday' is not a valid date and time  step:5",
                                          "重建汇总[设备] - " + Day(-1),
                                          "重建汇总[操作员] - " + Day(-1),
                                          "重建汇总[系统总表] - " + Day(-1),
                                          "[每日汇总]结束...Err"};
  EXPECT_EQ(db->SysTexts(), expected);
}

TEST_F(SummaryTest, FailingProcedureStopsTheRebuild) {
  Store("SUM_SYS_DAY", Quoted(Day(-3)));
  db->Exec("ALTER FUNCTION SP_REBUILD_SUM_OPER(varchar, varchar) RENAME TO kirv_real_sum_oper");
  db->Exec(
      "CREATE FUNCTION SP_REBUILD_SUM_OPER(bdate varchar, edate varchar) RETURNS void LANGUAGE plpgsql AS $$ "
      "BEGIN IF bdate = '" +
      Day(-1) +
      "' THEN RAISE EXCEPTION 'operator summary broken'; END IF; "
      "PERFORM kirv_real_sum_oper(bdate, edate); END $$");
  EXPECT_FALSE(thread->Rebuild_Sum_Sys_Day());
  const std::vector<std::string> expected{"重建汇总[设备] - " + Day(-2), "重建汇总[操作员] - " + Day(-2),
                                          "重建汇总[系统总表] - " + Day(-2), "重建汇总[设备] - " + Day(-1)};
  EXPECT_EQ(Rebuilt(), expected);
  EXPECT_TRUE(db->SqlLog().HasLineContaining("operator summary broken"));
  // Retried from the stored day, which the procedure moved to the last day done.
  EXPECT_EQ(db->Text("SELECT fParamValue FROM T_B_SysParam WHERE fParamName = 'SUM_SYS_DAY'"), Day(-2));
}

TEST_F(SummaryTest, ShutDownStopsBeforeTheNextDay) {
  Store("SUM_EMP_DAY", Quoted(Day(-5)));
  testing::ScopedGlobal closing(GClosing, true);
  EXPECT_FALSE(thread->Rebuild_Sum_Emp_Day());
  EXPECT_FALSE(thread->Rebuild_Sum_Sys_Day());
  EXPECT_TRUE(Rebuilt().empty());
}

TEST_F(SummaryTest, FailedQueryFailsTheRebuild) {
  db->Exec("ALTER TABLE T_B_SysParam RENAME TO T_B_SysParam_gone");
  EXPECT_FALSE(thread->Rebuild_Sum_Emp_Day());
  EXPECT_FALSE(thread->Rebuild_Sum_Sys_Day());
  EXPECT_TRUE(db->SysTexts().empty());
  EXPECT_TRUE(db->SqlLog().HasLineContaining("SQLQuery(ClientDataSet) Err"));
}

// ---- Cache reload and the whole thread

// A station's SUB socket joined to a real PUB endpoint installed as GPubServer.
class Station {
 public:
  Station() {
    pub_.SetPort(testing::FreePort());
    EXPECT_TRUE(pub_.Start());
    sub_ = std::make_unique<StationSocket>(ZMQ_SUB, pub_.Port());
    EXPECT_TRUE(JoinSubscriber(pub_, *sub_));
    objects_.Install(GPubServer, &pub_);
  }
  std::string Receive() { return sub_->Receive(); }

 private:
  TPubServer pub_;
  std::unique_ptr<StationSocket> sub_;
  testing::TestProcessObjects objects_;
};

class ReloadTest : public SummaryTest {
 protected:
  void SetUp() override {
    SummaryTest::SetUp();
    TRunPara para;
    para.iCacheReLoadTime = 5;
    app_run_ = std::make_unique<testing::ScopedAppRun>(para);
  }
  void TearDown() override {
    SummaryTest::TearDown();
    app_run_.reset();
  }
  std::unique_ptr<testing::ScopedAppRun> app_run_;
  std::string ReloadNotice() {
    return StrFmt("00 {\"cmd\":\"CACHE_RELOAD\",\"stationid\":\"00\",\"timestamp\":%lld}",
                  static_cast<long long>(GetTimestampMs()));
  }
};

TEST_F(ReloadTest, ReloadFillsTheCacheAndNotifiesTheStations) {
  Station station;
  EXPECT_TRUE(thread->Task_ReLoadCache());
  EXPECT_GT(business.GetEmpCount(), 1000);
  EXPECT_EQ(station.Receive(), ReloadNotice());
  EXPECT_EQ(db->SysTexts(),
            (std::vector<std::string>{"[重载缓存]开始...", "LoadCacheListFromDB 加载缓存...OK", "[重载缓存]结束...OK",
                                      "通知工作站更新缓存(Task_ReLoadCache) - OK"}));
}

// A load that fails keeps the cache it had and tells the stations nothing
// (they would reload from a cache that is not whole, every few seconds
// while the database is away); without an endpoint the notice after a
// successful reload is reported as failed.
TEST_F(ReloadTest, FailedLoadKeepsTheCacheAndSendsNoNotice) {
  ASSERT_TRUE(business.LoadCacheListFromDB());
  const int accounts = business.GetEmpCount();
  ASSERT_GT(accounts, 1000);
  const size_t before = db->SysTexts().size();
  {
    Station station;
    db->Exec("ALTER TABLE T_B_Employee RENAME TO T_B_Employee_gone");
    EXPECT_FALSE(thread->Task_ReLoadCache());
    EXPECT_FALSE(thread->Task_ReLoadCache());
    EXPECT_EQ(station.Receive(), "");
    EXPECT_EQ(business.GetEmpCount(), accounts);
    EXPECT_NE(business.GetEmpCache("00000001"), nullptr);
    const std::vector<std::string> texts = db->SysTexts();
    EXPECT_EQ(
        std::vector<std::string>(texts.begin() + static_cast<long>(before), texts.end()),
        (std::vector<std::string>{"[重载缓存]开始...", "LoadCacheListFromDB 加载缓存...Err", "[重载缓存]结束...Err",
                                  "[重载缓存]开始...", "LoadCacheListFromDB 加载缓存...Err", "[重载缓存]结束...Err"}));
  }
  db->Exec("ALTER TABLE T_B_Employee_gone RENAME TO T_B_Employee");
  EXPECT_TRUE(thread->Task_ReLoadCache());
  EXPECT_EQ(db->SysTexts().back(), "通知工作站更新缓存(Task_ReLoadCache) - Fail");
}

// The thread through two days: started at 10:00 it runs only the summary;
// after midnight the day change comes first, the summary from 02:00, the
// reload from the configured 05:00 (not the default 03:00), each once.
TEST_F(ReloadTest, TheThreadRunsEachTaskOnceADayFromItsHour) {
  Station station;
  Store("SUM_EMP_DAY", Quoted(Day(-2)));
  Store("SUM_SYS_DAY", Quoted(Day(-2)));
  thread.reset();
  thread = StartThread<TTaskThread>(true, FastTiming());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(thread->LoopCount(), 0u);  // created paused
  thread->Goon();

  // Lines since `mark` (the log's lines before it belong to the days before).
  size_t mark = 0;
  const auto count = [&](const std::string& text) {
    const std::vector<std::string> texts = db->SysTexts();
    int n = 0;
    for (size_t i = mark; i < texts.size(); ++i) n += texts[i] == text ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return count("[每日汇总]结束...OK") == 1; }));
  uint64_t passes = thread->LoopCount();
  ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() >= passes + 3; }));
  EXPECT_EQ(db->SysTexts(), (std::vector<std::string>{"[每日汇总]开始...", "重建汇总[个人账户结余] - " + Day(-1),
                                                      "重建汇总[设备] - " + Day(-1), "重建汇总[操作员] - " + Day(-1),
                                                      "重建汇总[系统总表] - " + Day(-1), "[每日汇总]结束...OK"}));

  // The next day's lines go into a file of their own.
  mark = db->SysTexts().size();
  ServiceClock::SetFixed(Today(24 + 2, 59));
  ASSERT_TRUE(WaitUntil([&] { return count("重建汇总[系统总表] - " + Day(0)) == 1; }));
  passes = thread->LoopCount();
  ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() >= passes + 3; }));
  EXPECT_EQ(count("[自动换天]结束...OK"), 1);
  EXPECT_EQ(count("[重载缓存]开始..."), 0);
  EXPECT_EQ(count("重建汇总[个人账户结余] - " + Day(0)), 1);
  EXPECT_EQ(count("[每日汇总]结束...OK"), 1);
  EXPECT_EQ(station.Receive(), "");

  ServiceClock::SetFixed(Today(24 + 4, 59));
  passes = thread->LoopCount();
  ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() >= passes + 3; }));
  EXPECT_EQ(count("[重载缓存]开始..."), 0) << "reloaded before the configured hour";
  EXPECT_EQ(station.Receive(), "");

  ServiceClock::SetFixed(Today(24 + 5, 0));
  ASSERT_TRUE(WaitUntil([&] { return count("通知工作站更新缓存(Task_ReLoadCache) - OK") == 1; }));
  EXPECT_EQ(station.Receive(), ReloadNotice());
  passes = thread->LoopCount();
  ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() >= passes + 3; }));
  EXPECT_EQ(count("[重载缓存]开始..."), 1);
  EXPECT_EQ(count("[自动换天]开始..."), 1);
  EXPECT_EQ(count("[每日汇总]开始..."), 1);
  EXPECT_GT(business.GetEmpCount(), 1000);
  EXPECT_TRUE(thread->IsLive());
}

// A failed task is attempted again at every pass after the longer delay
// until it succeeds.
TEST_F(ReloadTest, FailedTaskIsRetriedAfterTheLongerDelay) {
  Store("SUM_EMP_DAY", "'never'");
  TTaskThread::Timing timing = FastTiming();
  timing.FailedPassDelayMs = 3600 * 1000;
  thread.reset();
  thread = StartThread<TTaskThread>(false, timing);
  ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(thread->LoopCount(), 1u);
  EXPECT_DOUBLE_EQ(thread->LastSumSystem(), 0);
  thread.reset();  // the long sleep ends at once on shut-down

  Store("SUM_EMP_DAY", Quoted(Day(-1)));
  thread = StartThread<TTaskThread>(false, FastTiming());
  ASSERT_TRUE(WaitUntil([&] { return thread->LastSumSystem() > 0; }));
  EXPECT_EQ(db->CountSys("[每日汇总]结束...Err"), 1);
  EXPECT_EQ(db->CountSys("[每日汇总]结束...OK"), 1);
}

}  // namespace
}  // namespace kirv
