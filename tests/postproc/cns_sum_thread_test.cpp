// The post-processing of the staging tables against a private copy of the
// development database: one batch of each stage (results, refusals, failed
// calls, bad rows, a database that goes away) and the thread's polling gates
// on the service clock.
#include "threads/cns_sum_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/date_time.h"
#include "tests/support/clone_db.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
using testing::ClonedDatabase;
using Lines = std::vector<std::pair<std::string, std::string>>;

template <typename F>
bool WaitUntil(F condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return condition();
}

// A clone with empty staging tables; rows are added by each test.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    db = std::make_unique<ClonedDatabase>(std::string("pp_") + info->name());
    db->Exec("DELETE FROM T_C_middle_Step1");
    db->Exec("DELETE FROM T_C_middle_Step2");
  }
  void TearDown() override { db.reset(); }

  // `n` sound records of account 00000001's main card, keys first..first+n-1.
  void StageGood(int n, int first = 1) {
    db->Exec(
        StrFmt("INSERT INTO T_C_middle_Step1 (fKeyID, fUserCardID, fCreateTime, fRecvTime, fAmount, "
               "ffRecKey, fMealID, fAccountID, fStationID, fPurseCode) "
               "SELECT k, '10000001', timestamp '2026-12-14 11:00:00', timestamp '2026-12-14 11:00:01', 1.5, "
               "'T-' || k, '2', '00000001', '01', 1 FROM generate_series(%d, %d) AS k",
               first, first + n - 1));
  }
  int64_t Step1Rows() { return db->Count("SELECT count(*) FROM T_C_middle_Step1"); }
  int64_t Step2Rows() { return db->Count("SELECT count(*) FROM T_C_middle_Step2"); }
  int64_t Booked() { return db->Count("SELECT count(*) FROM T_C_ConsRecord WHERE ffRecKey LIKE 'T-%'"); }
  int64_t Balance() { return db->Count("SELECT fBalance * 10000 FROM T_B_Purses WHERE fPurseID = '0000000101'"); }

  // Replaces a stage procedure by one that hands on to the real one except
  // where `wrapper_body` (PL/pgSQL run before the hand-on) returns first.
  void WrapProcedure(int stage, const std::string& wrapper_body) {
    const std::string proc = StrFmt("UP_InsertOnLineRecord_Step%d", stage);
    db->Exec(StrFmt("ALTER FUNCTION %s(bigint, integer) RENAME TO kirv_real_step%d", proc.c_str(), stage));
    db->Exec(
        StrFmt("CREATE FUNCTION %s(keyid bigint, INOUT ret integer) LANGUAGE plpgsql AS $$ BEGIN %s "
               "SELECT r.ret INTO ret FROM kirv_real_step%d(keyid, ret) r; END $$",
               proc.c_str(), wrapper_body.c_str(), stage));
  }

  std::unique_ptr<ClonedDatabase> db;
};

const std::string kStep2Done = "Step2流水处理完成，本次处理流水条数";
const std::string kStep3Done = "Step3流水处理完成，本次处理流水条数";

TEST_F(StagingTest, EmptyTablesSucceedAndWriteNothing) {
  TCnsSumThread thread(false);
  bool more = true;
  EXPECT_TRUE(thread.Step2(more));
  EXPECT_FALSE(more);
  more = true;
  EXPECT_TRUE(thread.Step3(more));
  EXPECT_FALSE(more);
  EXPECT_TRUE(db->SysLines().empty());
}

// Both stages end to end: stage 2 hands every record on, stage 3 books it
// on the purse and empties staging; a full batch asks for another poll.
TEST_F(StagingTest, FullBatchAsksForMoreAndEveryRecordIsBookedOnce) {
  StageGood(301);
  const int64_t balance = Balance();
  TCnsSumThread thread(false);
  bool more = false;
  ASSERT_TRUE(thread.Step2(more));
  EXPECT_TRUE(more);
  EXPECT_EQ(Step1Rows(), 1);
  ASSERT_TRUE(thread.Step2(more));
  EXPECT_FALSE(more);
  EXPECT_EQ(Step1Rows(), 0);
  EXPECT_EQ(Step2Rows(), 301);

  ASSERT_TRUE(thread.Step3(more));
  EXPECT_TRUE(more);
  ASSERT_TRUE(thread.Step3(more));
  EXPECT_FALSE(more);
  EXPECT_EQ(Step2Rows(), 0);
  EXPECT_EQ(Booked(), 301);
  EXPECT_EQ(Balance(), balance - 301 * 15000);
  EXPECT_EQ(db->Count("SELECT count(*) FROM T_C_middle_Error"), 0);

  const Lines expected{{"[MSG]", kStep2Done + "300,其中成功300"},
                       {"[MSG]", kStep2Done + "1,其中成功1"},
                       {"[MSG]", kStep3Done + "300,其中成功300"},
                       {"[MSG]", kStep3Done + "1,其中成功1"}};
  EXPECT_EQ(db->SysLines(), expected);
}

TEST_F(StagingTest, AlmostFullBatchDoesNotAskForMore) {
  StageGood(299);
  TCnsSumThread thread(false);
  bool more = true;
  ASSERT_TRUE(thread.Step2(more));
  EXPECT_FALSE(more);
  ASSERT_TRUE(thread.Step3(more));
  EXPECT_FALSE(more);
  EXPECT_EQ(Booked(), 299);
}

// The failure line of a refused record, byte for byte, for each stage: every
// column in order, times with milliseconds, floats without trailing zeros,
// a quote escaped, the double blank of a text squeezed out.
TEST_F(StagingTest, RefusedRecordsAreLoggedWithTheirJson) {
  const std::string columns =
      "fKeyID, fFlowType, fRecType, fUserCardID, fPosID, fCreateTime, fRecvTime, fAmount, fDiscount, fSourceID, "
      "fTaskID, fOperID, fFee1, fFee2, fFee3, fFee4, fOffTranNo, fPosTranNo, fPosOffTranNo, ffRecKey, "
      "ffExternalOrder, fOldMoney, fBalance, fStationID, fMealID, fAccountID, fLimitCountEnabled";
  const std::string values =
      "1, 2, 'FFFFFFF0', 17, timestamp '2026-12-14 11:22:33.456', timestamp '2026-12-14 11:22:34', 12.3456, "
      "0.95, 3, 4, 5, 0.1, 0, 2.5, 100, 6, 7, 8, 'R-500', 'EXT  500', 50, 37.6544, '食堂\"1', '2', '00000186'";
  db->Exec("INSERT INTO T_C_middle_Step1 (" + columns + ", fIsRepeatWater, fIsPendingConsRec) VALUES (500, " + values +
           ", true, 1, 0)");
  db->Exec("INSERT INTO T_C_middle_Step2 (" + columns + ") VALUES (900, " + values + ", false)");

  TCnsSumThread thread(false);
  bool more = true;
  ASSERT_TRUE(thread.Step2(more));
  ASSERT_TRUE(thread.Step3(more));

  const std::string common =
      R"({"fFlowType":1,"fRecType":2,"fUserCardID":"FFFFFFF0","fPosID":17,"fCreateTime":"2026-12-14 11:22:33.456",)"
      R"("fRecvTime":"2026-12-14 11:22:34.000","fAmount":12.3456,"fDiscount":0.95,"fSourceID":3,"fTaskID":4,)"
      R"("fOperID":5,"fFee1":0.1,"fFee2":0,"fFee3":2.5,"fFee4":100,"fOffTranNo":6,"fPosTranNo":7,)"
      R"("fPosOffTranNo":8,"ffRecKey":"R-500","ffExternalOrder":"EXT500","fOldMoney":50,"fBalance":37.6544,)"
      R"("fStationID":"食堂\"1","fMealID":"2","fAccountID":"00000186",)";
  const Lines expected{
      {"[EMG]",
       "Step2处理失败 结果[2] - " + common + R"("fLimitCountEnabled":true,"fIsRepeatWater":1,"fIsPendingConsRec":0})"},
      {"[MSG]", kStep2Done + "1,其中成功0"},
      {"[EMG]", "Step3处理失败 结果[2] - " + common + R"("fLimitCountEnabled":false})"},
      {"[MSG]", kStep3Done + "1,其中成功0"},
  };
  EXPECT_EQ(db->SysLines(), expected);
  // The procedures moved both refused records out of staging.
  EXPECT_EQ(Step1Rows() + Step2Rows(), 0);
  EXPECT_EQ(db->Count("SELECT count(*) FROM T_C_middle_Error WHERE fRet = 2"), 2);
}

// Rows with NULL in every column but the key, and rows with values out of
// range: the procedures refuse them with a code, the JSON shows NULLs as the
// zero values, and the sound record behind them is still booked.
TEST_F(StagingTest, NullAndOutOfRangeRowsAreRefusedAndTheBatchGoesOn) {
  db->Exec(
      "INSERT INTO T_C_middle_Step1 (fKeyID, fFlowType, fRecType, fUserCardID, fPosID, fAmount, fDiscount, "
      "fSourceID, fTaskID, fOperID, fFee1, fFee2, fFee3, fFee4, fOffTranNo, fPosTranNo, fPosOffTranNo, "
      "fOldMoney, fBalance, fLimitCountEnabled, fIsRepeatWater, fIsPendingConsRec, fPurseCode) VALUES "
      "(1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL, NULL, NULL, NULL)");
  db->Exec(
      "INSERT INTO T_C_middle_Step1 (fKeyID, fRecType, fUserCardID, fPosID, fAmount, ffRecKey, fMealID) VALUES "
      "(2, 9, '10000001', 2147483647, 1, 'X-2', '99'), "
      "(3, 1, '10000001', -1, -5, 'X-3', ''), "
      "(4, 1, '10000001', 1, 1, 'X-4', '1')");
  db->Exec("UPDATE T_C_middle_Step1 SET fPurseCode = 7 WHERE fKeyID = 4");
  StageGood(1, 10);

  TCnsSumThread thread(false);
  bool more = true;
  ASSERT_TRUE(thread.Step2(more));
  const auto texts = db->SysTexts();
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[0],
            R"(Step2处理失败 结果[4] - {"fFlowType":0,"fRecType":0,"fUserCardID":"","fPosID":0,)"
            R"("fCreateTime":"1899-12-30 00:00:00.000","fRecvTime":"1899-12-30 00:00:00.000","fAmount":0,)"
            R"("fDiscount":0,"fSourceID":0,"fTaskID":0,"fOperID":0,"fFee1":0,"fFee2":0,"fFee3":0,"fFee4":0,)"
            R"("fOffTranNo":0,"fPosTranNo":0,"fPosOffTranNo":0,"ffRecKey":"","ffExternalOrder":"","fOldMoney":0,)"
            R"("fBalance":0,"fStationID":"","fMealID":"","fAccountID":"","fLimitCountEnabled":false,)"
            R"("fIsRepeatWater":0,"fIsPendingConsRec":0})");
  EXPECT_NE(texts[1].find(R"("fRecType":9,"fUserCardID":"10000001","fPosID":2147483647,)"), std::string::npos)
      << texts[1];
  EXPECT_NE(texts[2].find(R"("fPosID":-1,)"), std::string::npos) << texts[2];
  EXPECT_NE(texts[2].find(R"("fAmount":-5,)"), std::string::npos) << texts[2];
  EXPECT_EQ(texts[3].rfind("Step2处理失败 结果[4] - ", 0), 0u) << texts[3];
  EXPECT_EQ(texts[4], kStep2Done + "5,其中成功1");
  EXPECT_EQ(Step1Rows(), 0);
  EXPECT_EQ(db->Count("SELECT count(*) FROM T_C_middle_Error WHERE fRet = 4"), 4);

  ASSERT_TRUE(thread.Step3(more));
  EXPECT_EQ(Booked(), 1);
}

// Only "0" counts as done; any other result, the NULL of a procedure that
// never set its output included, writes one failure line.
TEST_F(StagingTest, OnlyResultZeroCountsAsDone) {
  StageGood(5);
  WrapProcedure(2,
                "IF keyid = 2 THEN ret := 1; RETURN; END IF; "
                "IF keyid = 3 THEN ret := -1; RETURN; END IF; "
                "IF keyid = 4 THEN ret := NULL; RETURN; END IF;");
  TCnsSumThread thread(false);
  bool more = true;
  ASSERT_TRUE(thread.Step2(more));
  const auto texts = db->SysTexts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].rfind(R"(Step2处理失败 结果[1] - {"fFlowType":1,)", 0), 0u) << texts[0];
  EXPECT_EQ(texts[1].rfind(R"(Step2处理失败 结果[-1] - {"fFlowType":1,)", 0), 0u) << texts[1];
  EXPECT_EQ(texts[2].rfind(R"(Step2处理失败 结果[] - {"fFlowType":1,)", 0), 0u) << texts[2];
  EXPECT_EQ(texts[3], kStep2Done + "5,其中成功2");
  EXPECT_EQ(Step1Rows(), 3);
}

// A call that fails on the third row of ten ends the batch there: two
// records done, no summary, and the next poll starts again at the lowest key.
TEST_F(StagingTest, FailedCallLeavesTheRestForTheNextPoll) {
  StageGood(10);
  WrapProcedure(2,
                "IF keyid = 3 AND NOT EXISTS (SELECT 1 FROM T_B_SysParam WHERE fParamName = 'LET_3_PASS') "
                "THEN RAISE EXCEPTION 'stage 2 is broken'; END IF;");
  TCnsSumThread thread(false);
  bool more = true;
  EXPECT_FALSE(thread.Step2(more));
  EXPECT_FALSE(more);
  const Lines expected{{"[EMG]", "存储过程 UP_InsertOnLineRecord_Step2 调用异常"}};
  EXPECT_EQ(db->SysLines(), expected);
  EXPECT_TRUE(db->SqlLog().HasLineContaining("stage 2 is broken"));
  EXPECT_EQ(db->Count("SELECT min(fKeyID) FROM T_C_middle_Step1"), 3);
  EXPECT_EQ(Step1Rows(), 8);

  db->Exec("INSERT INTO T_B_SysParam VALUES ('LET_3_PASS', '1')");
  ASSERT_TRUE(thread.Step2(more));
  EXPECT_EQ(db->SysTexts().back(), kStep2Done + "8,其中成功8");
  EXPECT_EQ(Step2Rows(), 10);
}

TEST_F(StagingTest, FailedCallInStep3EndsItsBatchToo) {
  db->Exec(
      "INSERT INTO T_C_middle_Step2 (fKeyID, fUserCardID, fAmount, ffRecKey, fPurseCode) "
      "SELECT k, '10000001', 1, 'T-' || k, 1 FROM generate_series(1, 4) AS k");
  WrapProcedure(3, "IF keyid = 2 THEN RAISE EXCEPTION 'stage 3 is broken'; END IF;");
  TCnsSumThread thread(false);
  bool more = true;
  EXPECT_FALSE(thread.Step3(more));
  const Lines expected{{"[EMG]", "存储过程 UP_InsertOnLineRecord_Step3 调用异常"}};
  EXPECT_EQ(db->SysLines(), expected);
  EXPECT_EQ(Booked(), 1);
}

TEST_F(StagingTest, FailedQueryIsReported) {
  db->Exec("ALTER TABLE T_C_middle_Step1 RENAME TO T_C_middle_Step1_gone");
  db->Exec("ALTER TABLE T_C_middle_Step2 RENAME TO T_C_middle_Step2_gone");
  TCnsSumThread thread(false);
  bool more = true;
  EXPECT_FALSE(thread.Step2(more));
  EXPECT_FALSE(thread.Step3(more));
  const Lines expected{{"[EMG]", "Step2 查询 T_C_middle_Step1 失败"}, {"[EMG]", "Step3 查询 T_C_middle_Step2 失败"}};
  EXPECT_EQ(db->SysLines(), expected);
}

// A column the row lacks: the JSON line says so and the record is logged
// with the members read before it.
TEST_F(StagingTest, MissingColumnGivesPartialJson) {
  db->Exec("ALTER TABLE T_C_middle_Step2 DROP COLUMN fLimitCountEnabled");
  db->Exec(
      "INSERT INTO T_C_middle_Step2 (fKeyID, fUserCardID, fAmount, ffRecKey, fAccountID) "
      "VALUES (7, 'FFFFFFF1', 1, 'T-7', 'A')");
  TCnsSumThread thread(false);
  bool more = true;
  ASSERT_TRUE(thread.Step3(more));
  const auto lines = db->SysLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{
                          "[EMG]", "Step3处理失败 JSON失败 - Field 'fLimitCountEnabled' not found"}));
  EXPECT_EQ(lines[1].first, "[EMG]");
  EXPECT_EQ(lines[1].second.rfind("Step3处理失败 结果[2] - {", 0), 0u);
  const std::string tail = R"("fAccountID":"A"})";
  EXPECT_EQ(lines[1].second.substr(lines[1].second.size() - tail.size()), tail);
  EXPECT_EQ(lines[2].second, kStep3Done + "1,其中成功0");
}

// Stopping the service in the middle of a batch: the row being handled ends,
// the batch stops, the summary still tells how far it got.
TEST_F(StagingTest, TerminateEndsTheBatchAfterTheCurrentRow) {
  StageGood(10);
  WrapProcedure(2, "IF keyid = 3 THEN PERFORM pg_sleep(0.5); END IF;");
  TCnsSumThread thread(false);
  bool more = false;
  auto batch = std::async(std::launch::async, [&] { return thread.Step2(more); });
  ASSERT_TRUE(WaitUntil([&] {
    return db->Count(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND wait_event = 'PgSleep'") > 0;
  }));
  thread.Terminate();
  EXPECT_TRUE(batch.get());
  EXPECT_EQ(db->SysTexts().back(), kStep2Done + "10,其中成功3");
  EXPECT_EQ(Step1Rows(), 7);
}

// The database goes away while the third record is in its procedure: the
// batch ends as a failed call, the record stays unprocessed, and when the
// database is back the next poll finishes the work, each record once.
TEST_F(StagingTest, DatabaseGoneMidBatchAndBack) {
  StageGood(10);
  WrapProcedure(2, "IF keyid = 3 THEN PERFORM pg_sleep(5); END IF;");
  TCnsSumThread thread(false);
  bool more = false;
  auto batch = std::async(std::launch::async, [&] { return thread.Step2(more); });
  ASSERT_TRUE(WaitUntil([&] {
    return db->Count(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND wait_event = 'PgSleep'") > 0;
  }));
  // Closed to new sessions, and every session of the clone ended.
  testing::TestLog admin_log("ADMIN", false);
  TSQLConnPool admin(testing::DevDb::Config("postgres"), TSQLConnPool::Timing{});
  ASSERT_TRUE(admin.SQLExec("ALTER DATABASE " + db->Name() + " ALLOW_CONNECTIONS false", false));
  TResultTable ignored;
  ASSERT_TRUE(admin.SQLQuery(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db->Name() + "'", ignored, false));
  EXPECT_FALSE(batch.get());
  EXPECT_EQ(db->SysTexts(), std::vector<std::string>{"存储过程 UP_InsertOnLineRecord_Step2 调用异常"});
  EXPECT_FALSE(thread.Step2(more));  // still gone
  EXPECT_EQ(db->SysTexts().back(), "Step2 查询 T_C_middle_Step1 失败");

  ASSERT_TRUE(admin.SQLExec("ALTER DATABASE " + db->Name() + " ALLOW_CONNECTIONS true", false));
  db->Exec(
      "CREATE OR REPLACE FUNCTION UP_InsertOnLineRecord_Step2(keyid bigint, INOUT ret integer) "
      "LANGUAGE plpgsql AS $$ BEGIN SELECT r.ret INTO ret FROM kirv_real_step2(keyid, ret) r; END $$");
  ASSERT_TRUE(thread.Step2(more));
  EXPECT_EQ(db->SysTexts().back(), kStep2Done + "8,其中成功8");
  EXPECT_EQ(Step1Rows(), 0);
  EXPECT_EQ(db->Count("SELECT count(DISTINCT fKeyID) FROM T_C_middle_Step2"), 10);
  EXPECT_EQ(db->Count("SELECT count(*) FROM T_C_middle_Error"), 0);
}

// ---- Records that fail on their own.

const std::string kStep2CallFailed = "存储过程 UP_InsertOnLineRecord_Step2 调用异常";

// 10:00 of the machine's day: a frozen clock then keeps the log's lines in
// the day's file.
SysTime TenToday() {
  const LocalTime now = ToLocalTime(std::chrono::system_clock::now());
  return FromLocalTime(LocalTime{now.year, now.month, now.day, 10, 0, 0, 0, 0});
}

struct ClockReset {
  ~ClockReset() { ServiceClock::Reset(); }
};

// A record whose own call raises on every poll while the database answers:
// the first two polls keep the batch rule, the third sets the record aside
// with one line (its key, how many records wait behind it, its JSON) and
// goes on past it; later polls pass it by. It stays in staging, neither
// deleted nor booked.
TEST_F(StagingTest, RecordFailingOnItsOwnIsSetAsideAndTheStageGoesOn) {
  db->Exec(
      "INSERT INTO T_C_middle_Step1 (fKeyID, fUserCardID, fAmount, ffRecKey, fAccountID, fPurseCode) "
      "SELECT k, upper(to_hex(268435456 + k)), 1.5, 'T-' || k, lpad(k::text, 8, '0'), 1 "
      "FROM generate_series(1, 5) AS k");
  WrapProcedure(2, "IF keyid = 2 THEN RAISE EXCEPTION 'record 2 is broken'; END IF;");
  TCnsSumThread thread(false);
  bool more = true;
  EXPECT_FALSE(thread.Step2(more));
  EXPECT_FALSE(thread.Step2(more));
  EXPECT_EQ(Step1Rows(), 4);  // key 1, before it, went on at the first poll
  EXPECT_EQ(thread.SetAsideCount(), 0);
  ASSERT_TRUE(thread.Step2(more));
  EXPECT_EQ(thread.SetAsideCount(), 1);
  StageGood(2, 10);
  ASSERT_TRUE(thread.Step2(more));
  EXPECT_EQ(Step1Rows(), 1);
  EXPECT_EQ(db->Count("SELECT fKeyID FROM T_C_middle_Step1"), 2);

  const auto lines = db->SysLines();
  ASSERT_EQ(lines.size(), 7u);
  const std::pair<std::string, std::string> failed{"[EMG]", kStep2CallFailed};
  EXPECT_EQ(lines[0], failed);
  EXPECT_EQ(lines[1], failed);
  EXPECT_EQ(lines[2], failed);
  EXPECT_EQ(lines[3].first, "[EMG]");
  EXPECT_EQ(
      lines[3].second.rfind("Step2流水搁置 - KeyID:2 连续3次调用异常, 本步骤共搁置1条, 同卡或同账户的后续流水等待0条 - "
                            "{\"fFlowType\":",
                            0),
      0u)
      << lines[3].second;
  EXPECT_NE(lines[3].second.find("\"ffRecKey\":\"T-2\""), std::string::npos) << lines[3].second;
  // Beside it, the reason: the procedure's own error as the driver gave it.
  EXPECT_EQ(lines[4].first, "[WARN]");
  EXPECT_EQ(lines[4].second.rfind("Step2流水搁置原因 - KeyID:2 - ", 0), 0u) << lines[4].second;
  EXPECT_NE(lines[4].second.find("record 2 is broken"), std::string::npos) << lines[4].second;
  EXPECT_EQ(lines[5], (std::pair<std::string, std::string>{"[MSG]", kStep2Done + "4,其中成功3"}));
  EXPECT_EQ(lines[6], (std::pair<std::string, std::string>{"[MSG]", kStep2Done + "2,其中成功2"}));

  ASSERT_TRUE(thread.Step3(more));
  EXPECT_EQ(db->Count("SELECT count(*) FROM T_C_ConsRecord WHERE ffRecKey LIKE 'T-%'"), 6);
  EXPECT_EQ(db->Count("SELECT count(*) FROM T_C_ConsRecord WHERE ffRecKey = 'T-2'"), 0);
  EXPECT_EQ(db->Count("SELECT count(*) FROM T_C_middle_Error"), 0);
}

// While a record is set aside, the later records of its card and of its
// account wait behind it, in this batch and in later polls, also where the
// row names only one of the two; records of other cards and accounts go on.
// Once the hourly retry books it, the waiting ones follow in key order.
TEST_F(StagingTest, LaterRecordsOfTheSameCardOrAccountWaitBehindOneSetAside) {
  ClockReset reset;
  // Account 00000050 holds the cards 10000032 (main) and 20000032.
  struct Row {
    int key;
    const char* card;     // nullptr: NULL
    const char* account;  // nullptr: NULL
    bool waits;
  } rows[] = {
      {1, "10000032", "00000050", false},  // before the broken record
      {2, "10000032", "00000050", false},  // broken until LET_2_PASS
      {3, "10000032", "00000050", true},   // same card
      {4, "20000032", "00000050", true},   // same account, other card
      {5, "10000002", "00000002", false},  // another card and account
      {6, "10000032", nullptr, true},      // same card, no account named
      {7, "10000007", "  ", false},        // a blank account holds nothing
      {8, nullptr, nullptr, false},        // neither named (refused by the stage)
  };
  auto quoted = [](const char* text) { return text != nullptr ? StrFmt("'%s'", text) : std::string("NULL"); };
  for (const Row& r : rows) {
    db->Exec(
        StrFmt("INSERT INTO T_C_middle_Step1 (fKeyID, fUserCardID, fAmount, ffRecKey, fAccountID, fPurseCode) "
               "VALUES (%d, %s, 1, 'T-%d', %s, 1)",
               r.key, quoted(r.card).c_str(), r.key, quoted(r.account).c_str()));
  }
  db->Exec("CREATE TABLE kirv_calls (n serial, k bigint)");
  WrapProcedure(2,
                "IF keyid = 2 AND NOT EXISTS (SELECT 1 FROM T_B_SysParam WHERE fParamName = 'LET_2_PASS') "
                "THEN RAISE EXCEPTION 'record 2 is broken'; END IF; INSERT INTO kirv_calls (k) VALUES (keyid);");
  const SysTime start = TenToday();
  ServiceClock::SetFixed(start);
  TCnsSumThread thread(false);
  bool more = true;
  for (int poll = 0; poll < TCnsSumThread::kSetAsideAfterPolls; ++poll) thread.Step2(more);
  ASSERT_EQ(thread.SetAsideCount(), 1);
  const std::string set_aside =
      "Step2流水搁置 - KeyID:2 连续3次调用异常, 本步骤共搁置1条, 同卡或同账户的后续流水等待3条 - ";
  EXPECT_EQ(db->CountSys(set_aside), 1) << ::testing::PrintToString(db->SysTexts());
  // Keys 2 to 8 read, the three waiting ones left: 5 and 7 booked, 8 refused.
  EXPECT_EQ(db->SysTexts().back(), kStep2Done + "4,其中成功2");

  // A later record of the card arrives and waits too; one of another card
  // goes on.
  db->Exec(
      "INSERT INTO T_C_middle_Step1 (fKeyID, fUserCardID, fAmount, ffRecKey, fAccountID, fPurseCode) VALUES "
      "(10, '10000032', 1, 'T-10', '00000050', 1), (11, '10000003', 1, 'T-11', '00000003', 1)");
  ASSERT_TRUE(thread.Step2(more));
  EXPECT_EQ(db->SysTexts().back(), kStep2Done + "1,其中成功1");
  std::string waiting;
  for (const Row& r : rows)
    if (r.waits) waiting += (waiting.empty() ? "" : ",") + std::to_string(r.key);
  const std::string still = "SELECT string_agg(fKeyID::text, ',' ORDER BY fKeyID) FROM T_C_middle_Step1";
  EXPECT_EQ(db->Text(still), "2," + waiting + ",10");

  db->Exec("INSERT INTO T_B_SysParam VALUES ('LET_2_PASS', '1')");
  ServiceClock::SetFixed(start + std::chrono::hours(1));
  ASSERT_TRUE(thread.Step2(more));
  EXPECT_EQ(Step1Rows(), 0);
  EXPECT_EQ(db->Text("SELECT string_agg(k::text, ',' ORDER BY n) FROM kirv_calls"), "1,5,7,8,11,2,3,4,6,10");
}

// The third stage keeps a list of its own, and its set-aside line carries
// the record's Step3 JSON.
TEST_F(StagingTest, Step3SetsAsideItsOwnRecords) {
  db->Exec(
      "INSERT INTO T_C_middle_Step2 (fKeyID, fUserCardID, fAmount, ffRecKey, fPurseCode) "
      "SELECT k, upper(to_hex(268435456 + k)), 1, 'T-' || k, 1 FROM generate_series(1, 3) AS k");
  WrapProcedure(3, "IF keyid = 1 THEN RAISE EXCEPTION 'record 1 is broken'; END IF;");
  TCnsSumThread thread(false);
  bool more = true;
  EXPECT_FALSE(thread.Step3(more));
  EXPECT_FALSE(thread.Step3(more));
  EXPECT_EQ(Booked(), 0);
  ASSERT_TRUE(thread.Step3(more));
  EXPECT_EQ(Booked(), 2);
  EXPECT_EQ(Step2Rows(), 1);
  EXPECT_EQ(thread.SetAsideCount(), 1);
  const auto texts = db->SysTexts();
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(
      texts[3].rfind("Step3流水搁置 - KeyID:1 连续3次调用异常, 本步骤共搁置1条, 同卡或同账户的后续流水等待0条 - {", 0),
      0u)
      << texts[3];
  EXPECT_EQ(texts[3].find("fIsRepeatWater"), std::string::npos) << texts[3];
  EXPECT_EQ(texts[4].rfind("Step3流水搁置原因 - KeyID:1 - ", 0), 0u) << texts[4];
  EXPECT_NE(texts[4].find("record 1 is broken"), std::string::npos) << texts[4];
  EXPECT_EQ(texts[5], kStep3Done + "3,其中成功2");
}

// The records set aside are tried again an hour later on the service clock,
// and at every start (a new thread knows none); once the procedure takes
// them they are booked, once.
TEST_F(StagingTest, SetAsideRecordsAreTriedAgainHourlyAndAtStart) {
  ClockReset reset;
  StageGood(3);
  WrapProcedure(2,
                "IF keyid = 2 AND NOT EXISTS (SELECT 1 FROM T_B_SysParam WHERE fParamName = 'LET_2_PASS') "
                "THEN RAISE EXCEPTION 'record 2 is broken'; END IF;");
  const SysTime start = TenToday();
  ServiceClock::SetFixed(start);
  TCnsSumThread thread(false);
  bool more = true;
  for (int poll = 0; poll < TCnsSumThread::kSetAsideAfterPolls; ++poll) thread.Step2(more);
  ASSERT_EQ(thread.SetAsideCount(), 1);
  {
    TCnsSumThread restarted(false);
    EXPECT_FALSE(restarted.Step2(more));
    EXPECT_EQ(db->SysTexts().back(), kStep2CallFailed);
  }

  db->Exec("INSERT INTO T_B_SysParam VALUES ('LET_2_PASS', '1')");
  ServiceClock::SetFixed(start + std::chrono::minutes(59) + std::chrono::seconds(59));
  ASSERT_TRUE(thread.Step2(more));
  EXPECT_EQ(Step1Rows(), 2);  // key 3, of the same card, waits behind it
  ServiceClock::SetFixed(start + std::chrono::hours(1));
  ASSERT_TRUE(thread.Step2(more));
  const auto texts = db->SysTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "Step2搁置流水重试1条, 其中调用成功1条, 仍搁置0条");
  EXPECT_EQ(texts.back(), kStep2Done + "1,其中成功1");  // key 3, which waited behind it
  EXPECT_EQ(thread.SetAsideCount(), 0);
  EXPECT_EQ(Step1Rows(), 0);
  ASSERT_TRUE(thread.Step3(more));
  EXPECT_EQ(Booked(), 3);
  EXPECT_EQ(db->Count("SELECT count(*) FROM T_C_ConsRecord WHERE ffRecKey = 'T-2'"), 1);
}

// A database that goes away while the record is in its procedure fails the
// call on poll after poll, but that is no fault of the record: it is never
// set aside, and once the database is back the stage goes on in order.
TEST_F(StagingTest, DatabaseAwayNeverSetsARecordAside) {
  StageGood(3);
  WrapProcedure(2,
                "IF keyid = 2 AND NOT EXISTS (SELECT 1 FROM T_B_SysParam WHERE fParamName = 'LET_2_PASS') "
                "THEN PERFORM pg_sleep(5); END IF;");
  testing::TestLog admin_log("ADMIN", false);
  TSQLConnPool admin(testing::DevDb::Config("postgres"), TSQLConnPool::Timing{});
  TCnsSumThread thread(false);
  for (int poll = 0; poll <= TCnsSumThread::kSetAsideAfterPolls; ++poll) {
    bool more = false;
    auto batch = std::async(std::launch::async, [&] { return thread.Step2(more); });
    ASSERT_TRUE(WaitUntil([&] {
      return db->Count(
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                 "AND wait_event = 'PgSleep'") > 0;
    }));
    ASSERT_TRUE(admin.SQLExec("ALTER DATABASE " + db->Name() + " ALLOW_CONNECTIONS false", false));
    TResultTable ignored;
    ASSERT_TRUE(admin.SQLQuery(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db->Name() + "'", ignored, false));
    EXPECT_FALSE(batch.get());
    ASSERT_TRUE(admin.SQLExec("ALTER DATABASE " + db->Name() + " ALLOW_CONNECTIONS true", false));
  }
  EXPECT_EQ(thread.SetAsideCount(), 0);
  db->Exec("INSERT INTO T_B_SysParam VALUES ('LET_2_PASS', '1')");
  bool more = false;
  ASSERT_TRUE(thread.Step2(more));
  EXPECT_EQ(db->SysTexts().back(), kStep2Done + "2,其中成功2");
  EXPECT_EQ(Step1Rows(), 0);
  for (const auto& text : db->SysTexts()) EXPECT_EQ(text.find("搁置"), std::string::npos) << text;
}

// ---- The thread's gates, on a frozen service clock.

class GateTest : public StagingTest {
 protected:
  void TearDown() override {
    thread.reset();
    ServiceClock::Reset();
    StagingTest::TearDown();
  }
  void At(int64_t seconds) { ServiceClock::SetFixed(start + std::chrono::seconds(seconds)); }
  // Waits until the body has completed `n` more whole passes.
  void Passes(int n) {
    const uint64_t target = thread->LoopCount() + static_cast<uint64_t>(n) + 1;
    ASSERT_TRUE(WaitUntil([&] { return thread->LoopCount() >= target; }));
  }
  void Start(bool paused = false) {
    ServiceClock::SetFixed(start);
    TCnsSumThread::Timing timing;
    timing.PassDelayMs = 2;
    timing.PausedSleepMs = 2;
    thread = StartThread<TCnsSumThread>(paused, timing);
  }

  // 10:00 of the machine's day: the log's file is that day's, so the frozen
  // clock writes no day-change line into it.
  SysTime start = [] {
    const LocalTime now = ToLocalTime(std::chrono::system_clock::now());
    return FromLocalTime(LocalTime{now.year, now.month, now.day, 10, 0, 0, 0, 0});
  }();
  std::unique_ptr<TCnsSumThread> thread;
};

TEST_F(GateTest, FirstPollAfterFortyOneSecondsThenFullBatchesBackToBack) {
  StageGood(301);
  Start();
  At(40);  // 30 s start delay plus the 10 s gap: not yet
  Passes(3);
  EXPECT_EQ(Step1Rows(), 301);
  EXPECT_TRUE(db->SysLines().empty());

  // The clock stands still from here: only a gate held open by a full batch
  // can poll again.
  At(41);
  ASSERT_TRUE(WaitUntil([&] { return Booked() == 301; }));
  Passes(3);
  const std::vector<std::string> expected{kStep2Done + "300,其中成功300", kStep2Done + "1,其中成功1",
                                          kStep3Done + "300,其中成功300", kStep3Done + "1,其中成功1"};
  EXPECT_EQ(db->SysTexts(), expected);

  // Later polls come 11 s after the previous one ended.
  StageGood(2, 1000);
  At(51);
  Passes(3);
  EXPECT_EQ(Step1Rows(), 2);
  At(52);
  ASSERT_TRUE(WaitUntil([&] { return Booked() == 303; }));
}

TEST_F(GateTest, ClockSetBackDoesNotStallThePolls) {
  Start();
  At(41);
  Passes(2);
  StageGood(3);
  At(-3600);  // the clock goes back an hour
  Passes(2);
  At(-3600 + 10);
  Passes(2);
  EXPECT_EQ(Step1Rows(), 3);
  At(-3600 + 11);
  ASSERT_TRUE(WaitUntil([&] { return Booked() == 3; }));
}

TEST_F(GateTest, PausedThreadDoesNothing) {
  StageGood(3);
  Start(true);
  At(100);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(thread->LoopCount(), 0u);
  EXPECT_FALSE(thread->IsLive());
  EXPECT_EQ(Step1Rows(), 3);
  thread->Goon();
  ASSERT_TRUE(WaitUntil([&] { return Step1Rows() == 0 && thread->LoopCount() > 0; }));
  EXPECT_TRUE(thread->IsLive());
}

}  // namespace
}  // namespace kirv
