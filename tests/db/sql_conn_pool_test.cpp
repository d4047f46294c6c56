// The connection pool against the development card database: every
// operation, its SQL.log lines, the output parameter, the pool limit, idle
// expiry, lost connections and bad input.
#include "db/sql_conn_pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "common/pub_func.h"
#include "common/text.h"
#include "tests/support/wait_until.h"
#include "tests/support/card_statements.h"
#include "tests/support/devdb.h"

namespace kirv {
namespace {

using namespace std::chrono_literals;
using testing::DevDb;
using testing::TestLog;

// Puts the filter in place of the first "%s" and leaves the rest of the statement alone. The
// filter goes in as plain text, not through a format call, so a percent sign inside it is kept. A
// statement without a slot comes back unchanged.
std::string Fill(const char* statement, const std::string& filter) {
  std::string s(statement);
  const size_t slot = s.find("%s");
  return slot == std::string::npos ? s : s.replace(slot, 2, filter);
}

// The generated data's day: its totals are those of that day, on any date.
std::string Today() { return testing::DevDb::DataDayText(); }

using testing::WaitUntil;

// Gives each test a fresh pool on the shared development database. Tests built on it read that
// data and leave it as it is; those that write use ClonePoolTest below, which has a database of
// its own.
class PoolTest : public ::testing::Test {
 protected:
  // Reads the first cell of the first row as a number, or gives -1 when there is no row, a value
  // no row count can have. The check inside is an EXPECT because a function that returns a value
  // cannot use ASSERT, so a failed query is reported and the test goes on.
  int64_t Count(const std::string& sql) {
    TResultTable t;
    EXPECT_TRUE(pool.SQLQuery(sql, t, false)) << sql;
    return t.RecordCount() > 0 ? t.AsInt64(0, 0) : -1;
  }

  // Declared before the pool, so it is there to take the lines the pool writes while it is
  // created, and it outlives the pool when the test ends. Swapping the two members would lose
  // those lines.
  TestLog log{"SQL"};
  TSQLConnPool pool{DevDb::Config(), TSQLConnPool::Timing{}};
};

// The application path has to be set before the pool is created, because this constructor reads
// its settings from there. The four lines are expected in this order, and both counters at zero
// show that no connection is opened until an operation asks for one.
TEST(PoolCreation, LogsItsLinesAndConnectsNothing) {
  TestLog log("SQL");
  testing::ScopedDevDbAppPath app;
  TSQLConnPool pool(iDBChlServer);
  const TDBConfig c = DevDb::Config();
  const std::vector<std::string> lines = log.Lines();
  // Stops the test here on a wrong number of lines, since the loop below indexes four of them.
  ASSERT_EQ(lines.size(), 4U);
  const std::string expected[] = {
      "创建数据库连接池 ", "读取配置文件信息 ", "初始化连接 ",
      StrFmt("Server:%s  Port:%d  Database:%s  ", c.Server.c_str(), c.Port, c.Database.c_str())};
  // Compares the end of the line, so whatever the log writes ahead of the message does not matter.
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
  EXPECT_EQ(pool.GetDbType(), "PG");
  EXPECT_EQ(pool.PoolCount(), 0);
  EXPECT_EQ(pool.IdleCount(), 0);
}

// Runs the card statements as they stand and compares their row counts with plain counting queries
// on the same data. Most expectations therefore follow the data instead of being fixed numbers,
// and the table of cases runs those counting queries while it is being built.
TEST_F(PoolTest, CardStatementsRunUnchangedThroughTheRewriter) {
  // Account 50 has a second (non-main) card; account 97 is in state 3.
  TResultTable cards;
  ASSERT_TRUE(
      pool.SQLQuery("SELECT fSerialNo FROM T_B_Cards WHERE fAccountID='00000050' ORDER BY fSerialID", cards, false));
  // Both rows must be there before row 1, the second card, is read. Ordering by fSerialID keeps
  // the choice of card the same from run to run.
  ASSERT_EQ(cards.RecordCount(), 2);
  const std::string second = cards.AsString(1, 0);
  const std::string acc50 = StrFmt(testing::kAccountFilter, "00000050");
  const std::string acc97 = StrFmt(testing::kAccountFilter, "00000097");
  // Accounts in states 3 and 4 are left out by the statements under test, so the expected counts
  // for cards and purses have to leave them out too. That is also why the filter for account 97
  // gives no row.
  const std::string active = "(SELECT fAccountID FROM T_B_Employee WHERE fCard_State NOT IN (3,4))";
  // The first staging query returns at most 300 rows: with 1000 records waiting the expected count
  // is 300, with 120 it is 120. The second one has no such limit and must return the whole table.
  struct Case {
    std::string sql;
    int64_t rows;
  } cases[] = {
      {Fill(testing::kAccountStatement, ""), Count("SELECT count(*) FROM T_B_Employee WHERE fCard_State NOT IN (3,4)")},
      {Fill(testing::kAccountStatement, acc50), 1},
      {Fill(testing::kAccountStatement, acc97), 0},
      {Fill(testing::kCardStatement, ""), Count("SELECT count(*) FROM T_B_Cards WHERE fAccountID IN " + active)},
      // The card filter binds to the outer card row: only that card.
      {Fill(testing::kCardStatement, StrFmt(testing::kCardFilter, second.c_str())), 1},
      {Fill(testing::kPurseStatement, ""), Count("SELECT count(*) FROM T_B_Purses WHERE fAccountID IN " + active)},
      {Fill(testing::kPurseStatement, acc50), Count("SELECT count(*) FROM T_B_Purses WHERE fAccountID='00000050'")},
      {testing::kPurseCodeQuery, 3},
      {testing::kStep1Query, std::min<int64_t>(300, Count("SELECT count(*) FROM T_C_middle_Step1"))},
      {testing::kStep2Query, Count("SELECT count(*) FROM T_C_middle_Step2")},
      {testing::kBeginDateQuery, 1},
      {testing::kSumEmpDayQuery, 1},
      {testing::kSumSysDayQuery, 1},
  };
  for (const Case& c : cases) {
    TResultTable t;
    ASSERT_TRUE(pool.SQLQuery(c.sql, t, false)) << c.sql;
    EXPECT_EQ(t.RecordCount(), c.rows) << c.sql;
  }
  TResultTable card;
  ASSERT_TRUE(pool.SQLQuery(Fill(testing::kCardStatement, StrFmt(testing::kCardFilter, second.c_str())), card, false));
  EXPECT_EQ(card.FieldByName("fSerialNo").AsString(), second);
  EXPECT_FALSE(card.FieldByName("fIsMainCard").AsBoolean());

  // The totals procedure through SQLExec with a result table.
  TResultTable totals;
  ASSERT_TRUE(pool.SQLExec(StrFmt(testing::kTotalsCall, Today().c_str(), "", 0), totals, false));
  EXPECT_EQ(totals.RecordCount(), Count("SELECT count(*) FROM T_B_Purses WHERE fEnabled AND fAccountID IN " + active));
  // The sum is 2 + 32 + 16 + 2 = 52 columns: the two key columns, eight numbered groups of four,
  // four periods of four, and the two putright columns. The names checked next take samples from
  // each of these parts, so a missing column is reported by name and not just as a wrong total.
  EXPECT_EQ(totals.FieldCount(), 2 + 8 * 4 + 4 * 4 + 2);
  for (const char* name : {"fAccountID", "fpurseID", "fcount1", "famountlimit8", "fcount_d", "famount_w",
                           "fcountlimit_m", "famountlimit_y", "fputrightcount_d", "fputrightamount_d"}) {
    EXPECT_GE(totals.FieldIndex(name), 0) << name;
  }
  // FindKey needs the index first, and its values must follow the order of the index fields: the
  // account as text, then the purse number. It moves the table to the row found, which is the row
  // the FieldByName calls below read.
  ASSERT_TRUE(totals.AddIndex("fAccountID;fpurseID"));
  ASSERT_TRUE(totals.FindKey({"00000001", 1}));
  // Account 1 consumed today; its person type (2) allows 100.0000 a day.
  EXPECT_GE(totals.FieldByName("fcount_d").AsInteger(), 1);
  // The yearly count is checked against the consumption records themselves. The year is taken from
  // the data's day and not from the clock, so the two sides agree even when the test runs in a
  // later year.
  EXPECT_EQ(totals.FieldByName("fcount_y").AsInteger(),
            Count("SELECT count(*) FROM T_C_ConsRecord WHERE fAccountID='00000001' AND fRecType=1 AND "
                  "date_trunc('year', fCreateTime) = date_trunc('year', DATE '" +
                  Today() + "')"));
  // Money is a whole number of ten-thousandths, so a limit of 100.0000 reads as 100 * 10000 =
  // 1000000.
  EXPECT_EQ(totals.FieldByName("famountlimit_d").AsMoney(), 1000000);
}

// Outside input in a filter stays a literal: it selects by its exact text.
TEST_F(PoolTest, QuotedFilterValuesCannotChangeTheStatement) {
  // The hostile values must give a statement that still runs and finds nothing. Without the
  // escaping, the second value would close the literal and its OR would be true for each account,
  // and the third would turn the rest of the statement into a comment.
  struct Case {
    std::string account;
    int64_t rows;
  } cases[] = {
      {"00000050", 1},
      {"x' OR '1'='1", 0},
      {"00000050' --", 0},
      {"x\\' OR 1=1 --", 0},
  };
  for (const Case& c : cases) {
    TResultTable t;
    const std::string filter = StrFmt(testing::kAccountFilter, EscapeSQLText(c.account).c_str());
    ASSERT_TRUE(pool.SQLQuery(Fill(testing::kAccountStatement, filter), t, false)) << c.account;
    EXPECT_EQ(t.RecordCount(), c.rows) << c.account;
  }
  // Escaping must not alter the value either: the doubled quote comes back from the server as a
  // single one, and the Chinese characters pass through untouched.
  TResultTable t;
  ASSERT_TRUE(pool.SQLQuery("SELECT '" + EscapeSQLText("O'Brien 欧文") + "' AS n", t, false));
  EXPECT_EQ(t.AsString(0, 0), "O'Brien 欧文");
}

TEST_F(PoolTest, CellsArriveTyped) {
  TResultTable acc;
  ASSERT_TRUE(pool.SQLQuery(Fill(testing::kAccountStatement, ""), acc, false));
  // One index serves the lookups that follow; each FindKey moves the table to another account, so
  // a field has to be read before the next lookup.
  ASSERT_TRUE(acc.AddIndex("fAccountID"));
  ASSERT_TRUE(acc.FindKey({"00000005"}));  // person type 1 + 5 % 5 = 1
  EXPECT_EQ(acc.FieldByName("fConsGroup").AsInteger(), 1);
  ASSERT_TRUE(acc.FindKey({"00000004"}));  // person type 5: no group
  EXPECT_EQ(acc.FieldByName("fConsGroup").AsInteger(), 255);
  const TField rver = acc.FieldByName("rver");
  EXPECT_EQ(rver.DataType(), TFieldType::ftBytes);
  EXPECT_EQ(rver.AsBytes().size(), 8U);
  ASSERT_TRUE(acc.FindKey({"00000007"}));
  EXPECT_EQ(acc.FieldByName("fName").AsString(), "O'Brien 欧文");
  ASSERT_TRUE(acc.FindKey({"00000001"}));
  EXPECT_EQ(acc.FieldByName("fName").AsString(), "王伟一");

  TResultTable t;
  // One row holds a value of each kind, so that each conversion is checked alone. The casts
  // matter, because the type and scale reported by the server decide which field type a cell gets.
  ASSERT_TRUE(
      pool.SQLQuery("SELECT 12345.6789::numeric(18,4) AS m, -0.00005::numeric(18,6) AS f, 3::smallint AS i, true AS b, "
                    "timestamp '2026-03-05 14:30:15.250' AS d, date '2026-03-05' AS dd, time '06:00:00' AS tm, "
                    "'\\x00ff'::bytea AS raw, 9000000000::bigint AS big, 1.5::float8 AS dbl, N'张三' AS txt",
                    t, false));
  ASSERT_EQ(t.RecordCount(), 1);
  // Four decimals make a numeric a money field: 12345.6789 is held as 123456789 and prints with
  // its four decimals again. The next numeric has six decimals, which money cannot hold, so it
  // arrives as a float.
  EXPECT_EQ(t.FieldByName("m").DataType(), TFieldType::ftMoney);
  EXPECT_EQ(t.FieldByName("m").AsMoney(), 123456789);
  EXPECT_EQ(t.FieldByName("m").AsString(), "12345.6789");
  EXPECT_EQ(t.FieldByName("f").DataType(), TFieldType::ftFloat);
  EXPECT_EQ(t.FieldByName("i").AsInteger(), 3);
  EXPECT_TRUE(t.FieldByName("b").AsBoolean());
  EXPECT_DOUBLE_EQ(t.FieldByName("d").AsDateTime(), EncodeDateTime({2026, 3, 5, 14, 30, 15, 250}));
  EXPECT_DOUBLE_EQ(t.FieldByName("dd").AsDateTime(), EncodeDate(2026, 3, 5));
  // A time without a date is a fraction of a day: six hours of twenty-four give 0.25.
  EXPECT_DOUBLE_EQ(t.FieldByName("tm").AsDateTime(), 0.25);
  // The length 2 is given explicitly because the expected bytes start with a zero byte; taken as a
  // plain C string the value would end there and compare as empty.
  EXPECT_EQ(t.FieldByName("raw").AsBytes(), std::string_view("\x00\xff", 2));
  // Nine billion does not fit in 32 bits, so a cell cut down to an int anywhere on the way would
  // show here.
  EXPECT_EQ(t.FieldByName("big").AsInt64(), 9000000000);
  EXPECT_EQ(t.FieldByName("dbl").AsFloat(), 1.5);
  EXPECT_EQ(t.FieldByName("txt").AsString(), "张三");

  // Cells longer than any first read arrive whole.
  TResultTable longs;
  // The text is 7000 characters of three UTF-8 bytes, 21000 bytes in all, and the binary cell is
  // 9000 times two bytes, 18000. The lengths 511 and 512 lie on both sides of a buffer size at
  // which a terminating zero could cost the last character.
  ASSERT_TRUE(
      pool.SQLQuery("SELECT repeat('张', 7000) AS t, decode(repeat('00ff', 9000), 'hex') AS b, "
                    "repeat('x', 511) AS t511, repeat('y', 512) AS t512",
                    longs, false));
  // Built in a loop because the string constructor repeats a single byte, and this character takes
  // three.
  EXPECT_EQ(longs.FieldByName("t").AsString(), [] {
    std::string s;
    for (int i = 0; i < 7000; ++i) s += "张";
    return s;
  }());
  EXPECT_EQ(longs.FieldByName("b").AsBytes().size(), 18000U);
  // The last two bytes are checked as well as the size, so a cell of the right length with a
  // damaged end is noticed.
  EXPECT_EQ(longs.FieldByName("b").AsBytes().substr(17998), std::string_view("\x00\xff", 2));
  EXPECT_EQ(longs.FieldByName("t511").AsString(), std::string(511, 'x'));
  EXPECT_EQ(longs.FieldByName("t512").AsString(), std::string(512, 'y'));
}

TEST_F(PoolTest, StatementLinesOnlyWhenAsked) {
  // Later counts are measured from here, so the first half of the test can show that calls with
  // the log flag off add nothing at all.
  const size_t created = log.Lines().size();  // the pool's own creation lines
  TResultTable t;
  TDBParams params;
  params.Add("@sumdate", "2026-01-01");
  params.Add("@accountid", "00000001");
  ASSERT_TRUE(pool.SQLQuery("SELECT 1", t, false));
  ASSERT_TRUE(pool.SQLExec("SELECT 2", false));
  ASSERT_TRUE(pool.SQLExecPro("SP_GetEmpSumInfo_Backstage", params, t, false));
  EXPECT_EQ(log.Lines().size(), created);

  ASSERT_TRUE(pool.SQLQuery("SELECT 1", t, true));
  ASSERT_TRUE(pool.SQLExec("SELECT 2", true));
  ASSERT_TRUE(pool.SQLExec("SELECT 3", t, true));
  std::string ret;
  // The two flags at the end differ: the first asks for the procedure's result text, the second
  // for the log line. The form above that fills a table takes just the log flag.
  ASSERT_TRUE(pool.SQLExecPro("SP_GetEmpSumInfo_Backstage", params, ret, false, true));
  std::vector<std::string> lines = log.Lines();
  // Drops the creation lines, so that index 0 is the first statement line and the four lines match
  // the four calls in order.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(created));
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_TRUE(lines[0].ends_with("SQLQuery(ClientDataSet) Result SELECT 1")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("SQLExec - SELECT 2")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("SQLExec - SELECT 3")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("SQLExecPro - SP_GetEmpSumInfo_Backstage")) << lines[3];
}

// A failing operation writes exactly two lines even with its log flag off: the connection's own
// error line, then the operation's line, which ends with the statement or the procedure name. Each
// case is a small function, so that queries, statements and procedures share the same checks.
TEST_F(PoolTest, BadInputLogsTheErrorLineAndReturnsFalse) {
  struct Case {
    const char* what;
    std::function<bool()> run;
    std::string line_start;  // the operation's error line begins so ...
    std::string line_end;    // ... and ends so
  } cases[] = {
      {"syntax error",
       [&] {
         TResultTable t;
         return pool.SQLQuery("SELEC 1", t, false);
       },
       "SQLQuery(ClientDataSet) Err ", " - SELEC 1"},
      {"missing table",
       [&] {
         std::unique_ptr<TResultTable> t;
         return pool.SQLQuery("SELECT * FROM T_NoSuch", t, false);
       },
       "SQLQuery(ClientDataSet) Err ", " - SELECT * FROM T_NoSuch"},
      {"statement error", [&] { return pool.SQLExec("UPDATE T_NoSuch SET a = 1", false); }, "SQLExec Err ",
       " - UPDATE T_NoSuch SET a = 1"},
      {"statement error, table form",
       [&] {
         TResultTable t;
         return pool.SQLExec("SELECT 1/0", t, false);
       },
       "SQLExec Err ", " - SELECT 1/0"},
      {"missing procedure",
       [&] {
         std::string r;
         return pool.SQLExecPro("UP_NoSuchProc", {}, r, true, false);
       },
       "SQLExecPro Err Stored procedure 'UP_NoSuchProc' not found", " - UP_NoSuchProc"},
      {"procedure raises",
       [&] {
         TDBParams p;
         // The procedure exists and takes this parameter; the text cannot be used as a date, so
         // the error comes from the call and not from looking the procedure up.
         p.Add("@Date", "not a day");
         std::string r;
         return pool.SQLExecPro("SP_REBUILD_SUM_EMP_DAY", p, r, false, false);
       },
       "SQLExecPro Err ", " - SP_REBUILD_SUM_EMP_DAY"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case. The Count at the end of the loop succeeds with its log flag off
    // and adds no line, so the difference belongs to the failing call alone.
    const size_t before = log.Lines().size();
    EXPECT_FALSE(c.run()) << c.what;
    const std::vector<std::string> lines = log.Lines();
    // Must stop the test on a mismatch, because the two lines are indexed right after it.
    ASSERT_EQ(lines.size(), before + 2) << c.what;
    EXPECT_NE(lines[before].find("FrieDac Conn Error - "), std::string::npos) << lines[before];
    const std::string& op = lines[before + 1];
    EXPECT_NE(op.find(c.line_start), std::string::npos) << op;
    EXPECT_TRUE(op.ends_with(c.line_end)) << op;
    // The connection stays usable for the next operation.
    EXPECT_EQ(Count("SELECT 7"), 7) << c.what;
  }
  // Empty texts and names: False without a line.
  const size_t before = log.Lines().size();
  // Starts with a value so that the check below can tell a result cleared by the refused call from
  // one that was never touched.
  std::string r = "x";
  TResultTable t;
  EXPECT_FALSE(pool.SQLExec("", false));
  EXPECT_FALSE(pool.SQLExec("", t, true));
  EXPECT_FALSE(pool.SQLExecPro("", {}, r, true, true));
  EXPECT_EQ(r, "");
  EXPECT_EQ(log.Lines().size(), before);
}

// With a pointer argument the pool creates the table itself when the pointer is empty, and it does
// so even if the statement then fails. Callers can therefore use the pointer after either outcome.
// A table that already exists is filled again.
TEST_F(PoolTest, QueryIntoEmptyReferenceCreatesTheTableEvenOnFailure) {
  std::unique_ptr<TResultTable> t;
  EXPECT_FALSE(pool.SQLQuery("SELECT * FROM T_NoSuch", t, false));
  ASSERT_NE(t, nullptr);
  // An existing table's contents are replaced; no rows gives an empty table.
  ASSERT_TRUE(pool.SQLQuery("SELECT 1 AS a UNION ALL SELECT 2", t, false));
  ASSERT_TRUE(pool.SQLQuery("SELECT 1 AS b WHERE false", t, false));
  EXPECT_EQ(t->RecordCount(), 0);
  // The old columns go along with the old rows, and the new column is known although the second
  // query returned no row.
  EXPECT_EQ(t->FieldIndex("a"), -1);
  EXPECT_EQ(t->FieldIndex("b"), 0);
}

// A result read in portions: the sink sees every row once, in order, in
// portions of the size asked for, and the table holds none of them after.
TEST_F(PoolTest, PortionSinkSeesEveryRowOnce) {
  // The sizes cover each way ten rows can divide: 1 gives ten portions, 3 gives 3+3+3+1, 10 gives
  // a single full portion, and 25 gives one portion of ten. An exact division must not end with an
  // extra empty portion.
  for (int portion : {1, 3, 10, 25}) {
    TResultTable t;
    std::vector<int64_t> seen;
    std::vector<int> sizes;
    // Row numbers start at 0 again in each portion. The values are copied out during the call,
    // because the table no longer holds those rows once the query has ended.
    t.SetPortionSink(portion, [&](const TResultTable& rows) {
      sizes.push_back(rows.RecordCount());
      for (int r = 0; r < rows.RecordCount(); ++r) seen.push_back(rows.AsInt64(r, 0));
    });
    ASSERT_TRUE(pool.SQLQuery("SELECT g AS n, 'x' || g AS t FROM generate_series(1, 10) g", t, false));
    std::vector<int64_t> expected;
    for (int64_t n = 1; n <= 10; ++n) expected.push_back(n);
    EXPECT_EQ(seen, expected) << portion;
    // The portion count is the division rounded up: for portions of 3 it is (10 + 2) / 3 = 4.
    EXPECT_EQ(static_cast<int>(sizes.size()), (10 + portion - 1) / portion) << portion;
    EXPECT_EQ(sizes.back(), 10 % portion == 0 ? std::min(portion, 10) : 10 % portion) << portion;
    EXPECT_EQ(t.RecordCount(), 0) << portion;
    // The rows are gone, but the column descriptions stay and can still be asked for.
    EXPECT_EQ(t.FieldCount(), 2) << portion;
  }
}

TEST_F(PoolTest, RowWithNullInEveryColumn) {
  TResultTable t;
  ASSERT_TRUE(pool.SQLQuery(
      "SELECT NULL AS a, NULL::int AS b, NULL::numeric(18,4) AS c, NULL::timestamp AS d, NULL::bytea AS e, "
      "NULL::boolean AS f, NULL::float8 AS g",
      t, false));
  ASSERT_EQ(t.RecordCount(), 1);
  // Reading a null cell does not fail whatever the column's type; it gives an empty text or zero.
  // IsNull is the way to tell it from a real empty text or a real zero.
  for (int col = 0; col < t.FieldCount(); ++col) {
    EXPECT_TRUE(t.IsNull(0, col)) << col;
    EXPECT_EQ(t.AsString(0, col), "");
    EXPECT_EQ(t.AsInt64(0, col), 0);
  }
}

// Gives each test a private copy of the database, named after the test, so it can run procedures
// that change data and still start from known contents. Cases running side by side do not see each
// other's changes.
class ClonePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    pool_ = std::make_unique<TSQLConnPool>(DevDb::CloneDatabase(name_), TSQLConnPool::Timing{});
  }
  void TearDown() override {
    // The pool goes first, so that its connections are closed before their database is dropped.
    pool_.reset();
    DevDb::DropDatabase(name_);
  }
  std::string Scalar(const std::string& sql) {
    TResultTable t;
    EXPECT_TRUE(pool_->SQLQuery(sql, t, false)) << sql;
    return t.RecordCount() > 0 ? t.AsString(0, 0) : "<none>";
  }
  // Calls a staging procedure for one record and returns its result code as text. As the tests
  // below show, "0" means the record moved on, "1" that there is no such record, "2" an unknown
  // card and "3" a duplicate. Parameters passed in extra replace the two set here and are not
  // added to them.
  std::string Step(const char* proc, int64_t key, TDBParams* extra = nullptr) {
    TDBParams p;
    p.Add("@KeyID", key);
    p.Add("@Ret", 2);
    if (extra != nullptr) p = *extra;
    std::string ret = "unset";
    EXPECT_TRUE(pool_->SQLExecPro(proc, p, ret, true, false)) << proc;
    return ret;
  }

  TestLog log_{"SQL"};
  std::string name_;
  std::unique_ptr<TSQLConnPool> pool_;
};

// The single-card statement with its serial number bound: on a session
// whose strings take backslash escapes (PostgreSQL with
// standard_conforming_strings off), doubled quotes would let a serial
// ending in a backslash end the literal and run what follows; a bound value
// selects by its exact text, whatever it holds.
TEST_F(ClonePoolTest, BoundSerialNumberSelectsByItsTextAndRunsNothing) {
  // The setting belongs to the session, not to the database. The test relies on the pool handing
  // the same connection out again, which the check below and the one at the end both confirm.
  ASSERT_TRUE(pool_->SQLExec("SET standard_conforming_strings = off", false));
  ASSERT_EQ(pool_->IdleCount(), 1);  // the next query runs on that session
  const std::string known = Scalar("SELECT min(fSerialNo) FROM T_B_Cards");
  ASSERT_NE(known, "<none>");
  // The question mark stands where a quoted value would be, so the serial travels apart from the
  // statement text and is never parsed as SQL.
  const std::string statement = Fill(testing::kCardStatement, " fSerialNo=? AND ");
  struct Case {
    std::string serial;
    int64_t rows;
  } cases[] = {
      {known, 1},
      {"x\\", 0},
      {"x\\' ; CREATE TABLE kirv_injected (i int); --", 0},
      {"\\'; CREATE TABLE kirv_injected (i int); --", 0},
      {known + "' OR '1'='1", 0},
      {"", 0},
      {"卡号", 0},
  };
  for (const Case& c : cases) {
    TResultTable t;
    // A serial that is not found is no error: the query must succeed with zero rows. A failure
    // here would mean that part of the value had been read as SQL.
    ASSERT_TRUE(pool_->SQLQuery(statement, {c.serial}, t, false)) << c.serial;
    EXPECT_EQ(t.RecordCount(), c.rows) << c.serial;
    if (c.rows > 0) {
      EXPECT_EQ(t.FieldByName("fSerialNo").AsString(), c.serial);
    }
  }
  // Zero rows alone would not show that nothing else ran, so the catalog is asked for the table
  // that two of the serials try to create.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_tables WHERE tablename = 'kirv_injected'"), "0");
  EXPECT_EQ(Scalar("SHOW standard_conforming_strings"), "off");  // all ran on that session
}

TEST_F(ClonePoolTest, StagingRecordsGoThroughBothStages) {
  // All three keys are picked before the first call, because the second stage removes the records
  // it handles from Step1 and they could not be found there afterwards.
  const int64_t good = std::stoll(
      Scalar("SELECT min(fKeyID) FROM T_C_middle_Step1 s WHERE EXISTS (SELECT 1 FROM T_B_Cards c WHERE c.fSerialNo = "
             "s.fUserCardID) AND ffRecKey LIKE 'S1-%'"));
  const int64_t unknown = std::stoll(Scalar("SELECT min(fKeyID) FROM T_C_middle_Step1 WHERE fUserCardID='FFFFFFF0'"));
  const int64_t duplicate = std::stoll(Scalar("SELECT min(fKeyID) FROM T_C_middle_Step1 WHERE ffRecKey LIKE 'H%'"));

  EXPECT_EQ(Step("UP_InsertOnLineRecord_Step2", good), "0");
  EXPECT_EQ(Scalar(StrFmt("SELECT count(*) FROM T_C_middle_Step2 WHERE fKeyID=%lld", static_cast<long long>(good))),
            "1");
  // Rejected records leave Step1 as well, but go to the error table instead of Step2. That is why
  // two entries with stage 2 are expected while none of the three keys is left.
  EXPECT_EQ(Step("UP_InsertOnLineRecord_Step2", unknown), "2");
  EXPECT_EQ(Step("UP_InsertOnLineRecord_Step2", duplicate), "3");
  EXPECT_EQ(Scalar("SELECT count(*) FROM T_C_middle_Error WHERE fStage = 2"), "2");
  EXPECT_EQ(
      Scalar(StrFmt("SELECT count(*) FROM T_C_middle_Step1 WHERE fKeyID IN (%lld,%lld,%lld)",
                    static_cast<long long>(good), static_cast<long long>(unknown), static_cast<long long>(duplicate))),
      "0");
  EXPECT_EQ(Step("UP_InsertOnLineRecord_Step2", good), "1");  // already gone

  // Read before the third stage runs, since that stage changes the balance. The purse is found
  // through the Step2 record here and through the stored consumption record afterwards.
  const std::string balance_before =
      Scalar(StrFmt("SELECT p.fBalance FROM T_B_Purses p JOIN T_C_middle_Step2 s ON s.fAccountID = p.fAccountID "
                    "AND p.fPurseCode = s.fPurseCode WHERE s.fKeyID = %lld",
                    static_cast<long long>(good)));
  EXPECT_EQ(Step("UP_InsertOnLineRecord_Step3", good), "0");
  EXPECT_EQ(Scalar(StrFmt("SELECT count(*) FROM T_C_ConsRecord WHERE fKeyID=%lld", static_cast<long long>(good))), "1");
  EXPECT_NE(Scalar(StrFmt("SELECT p.fBalance FROM T_B_Purses p JOIN T_C_ConsRecord r ON r.fAccountID = p.fAccountID "
                          "AND p.fPurseCode = r.fPurseCode WHERE r.fKeyID = %lld",
                          static_cast<long long>(good))),
            balance_before);
  // Step 3's own unknown card.
  const int64_t unknown3 = std::stoll(Scalar("SELECT min(fKeyID) FROM T_C_middle_Step2 WHERE fUserCardID='FFFFFFF1'"));
  EXPECT_EQ(Step("UP_InsertOnLineRecord_Step3", unknown3), "2");

  // Without AHaveRet the result text stays empty.
  TDBParams p;
  p.Add("@KeyID", int64_t{1});
  p.Add("@Ret", 2);
  std::string ret = "x";
  EXPECT_TRUE(pool_->SQLExecPro("UP_InsertOnLineRecord_Step3", p, ret, false, false));
  EXPECT_EQ(ret, "");
}

TEST_F(ClonePoolTest, ParametersAreCopiedByNameOnly) {
  // Names the procedure lacks are left alone: the key stays NULL, so the
  // procedure finds no record and says so.
  TDBParams p;
  p.Add("@NoSuchParam", int64_t{1});
  p.Add("@RET", 2);
  std::string ret;
  // The procedure name and "@RET" are written in other letter case than elsewhere, and both are
  // still matched. The answer "1" shows that the unknown parameter name was passed over without an
  // error.
  EXPECT_TRUE(pool_->SQLExecPro("up_insertonlinerecord_step2", p, ret, true, false));
  EXPECT_EQ(ret, "1");
  // A caller's value for an output-only parameter is not copied.
  ASSERT_TRUE(pool_->SQLExec(
      "CREATE FUNCTION kirv_outs(a integer, INOUT b integer, OUT c text, INOUT d integer) LANGUAGE plpgsql AS "
      "$$ BEGIN b := b + a; c := 'c' || a; d := coalesce(d, -1) * 2; END $$",
      false));
  TDBParams q;
  q.Add("@a", 5);
  q.Add("@b", 10);
  q.Add("@c", "ignored");
  // With a = 5 and b = 10 the function sets b to 15 and c to "c5". No value is given for d, so it
  // stays null and becomes -1 * 2 = -2, and as the last output it is the result.
  EXPECT_TRUE(pool_->SQLExecPro("kirv_outs", q, ret, true, false));
  EXPECT_EQ(ret, "-2");  // the last of the output and input-output parameters
  ASSERT_TRUE(
      pool_->SQLExec("CREATE FUNCTION kirv_outs2(a integer, INOUT b integer, OUT c text) LANGUAGE plpgsql AS "
                     "$$ BEGIN b := b + a; c := 'c' || a; END $$",
                     false));
  // The same parameters serve a function whose last output is c. The result "c5" is the function's
  // own value, and the caller's "ignored" has no effect.
  EXPECT_TRUE(pool_->SQLExecPro("kirv_outs2", q, ret, true, false));
  EXPECT_EQ(ret, "c5");
}

TEST_F(ClonePoolTest, ProcedureRowsAndDailyRebuilds) {
  TDBParams p;
  p.Add("@sumdate", Today());
  p.Add("@accountid", "00000001");
  p.Add("@flag", 0);
  TResultTable rows;
  ASSERT_TRUE(pool_->SQLExecPro("SP_GetEmpSumInfo_Backstage", p, rows, false));
  ASSERT_EQ(rows.RecordCount(), 1);
  EXPECT_EQ(rows.FieldByName("fAccountID").AsString(), "00000001");
  EXPECT_GE(rows.FieldByName("fcount_d").AsInteger(), 1);

  // The rebuilds are run for the day before the data's day, so the expected marks do not depend on
  // when the test runs.
  const std::string yesterday = testing::DevDb::DataDayText(-1);
  TDBParams day;
  day.Add("@Date", yesterday);
  std::string ret;
  ASSERT_TRUE(pool_->SQLExecPro("SP_REBUILD_SUM_EMP_DAY", day, ret, false, false));
  EXPECT_EQ(Scalar(testing::kSumEmpDayQuery), yesterday);
  TDBParams range;
  // Start and end are the same date, a range of one day. The two procedures called with it take a
  // range where the other rebuilds take a single date.
  range.Add("@BDate", yesterday);
  range.Add("@EDate", yesterday);
  ASSERT_TRUE(pool_->SQLExecPro("SP_REBUILD_SUM_POS", range, ret, false, false));
  ASSERT_TRUE(pool_->SQLExecPro("SP_REBUILD_SUM_OPER", range, ret, false, false));
  ASSERT_TRUE(pool_->SQLExecPro("SP_REBUILD_SUM_SYS_DAY", day, ret, false, false));
  EXPECT_EQ(Scalar(testing::kSumSysDayQuery), yesterday);
  // An older day does not move the mark back.
  day.Clear();
  day.Add("@Date", "2020-01-01");
  ASSERT_TRUE(pool_->SQLExecPro("SP_REBUILD_SUM_SYS_DAY", day, ret, false, false));
  EXPECT_EQ(Scalar(testing::kSumSysDayQuery), yesterday);
}

// The server's process number identifies the session, so equal numbers prove that the second query
// ran on the same connection and not on a new one. Afterwards that connection is idle and none is
// in use.
TEST_F(PoolTest, ReusesItsConnection) {
  const int64_t first = Count("SELECT pg_backend_pid()");
  const int64_t second = Count("SELECT pg_backend_pid()");
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.PoolCount(), 0);
  EXPECT_EQ(pool.IdleCount(), 1);
}

TEST(PoolLimit, RefusedAtOnceWhenAllConnectionsAreInUse) {
  TestLog log("SQL");
  TDBConfig config = DevDb::Config();
  config.MaxPoolSize = 2;
  TSQLConnPool pool(config, TSQLConnPool::Timing{});
  auto sleeper = [&] {
    TResultTable t;
    return pool.SQLQuery("SELECT pg_sleep(3)", t, false);
  };
  auto a = std::async(std::launch::async, sleeper);
  auto b = std::async(std::launch::async, sleeper);
  // Both sleepers must hold their connections before the third query starts; otherwise it could
  // take one of the two and succeed. The three seconds of sleep leave time to see the refusal
  // while they are still held.
  ASSERT_TRUE(WaitUntil([&] { return pool.PoolCount() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  TResultTable t;
  EXPECT_FALSE(pool.SQLQuery("SELECT 1", t, false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // refused, not queued behind the sleepers
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(log.CountEndingWith("SQLQuery(ClientDataSet) Err All pooled connections in use (maximum 2) - SELECT 1"), 1);
  EXPECT_TRUE(pool.SQLQuery("SELECT 1", t, false));  // a returned connection serves again
  EXPECT_EQ(pool.PoolCount(), 0);
  // The refused call opened no extra connection: the two used by the sleepers are all the pool
  // holds.
  EXPECT_EQ(pool.IdleCount(), 2);
}

TEST(PoolIdle, IdleConnectionsExpire) {
  // The short timings let the connection expire well within the five seconds waited below. No
  // operation is run in between, so the pool has to drop the idle connection by itself.
  TSQLConnPool pool(DevDb::Config(), TSQLConnPool::Timing{20ms, 150ms});
  TResultTable t;
  ASSERT_TRUE(pool.SQLQuery("SELECT 1", t, false));
  EXPECT_EQ(pool.IdleCount(), 1);
  EXPECT_TRUE(WaitUntil([&] { return pool.IdleCount() == 0; }, 5s));
  ASSERT_TRUE(pool.SQLQuery("SELECT 1", t, false));  // a new one is opened on demand
}

TEST(PoolShutdown, CancelsRunningStatements) {
  TestLog log("SQL");
  auto pool = std::make_unique<TSQLConnPool>(DevDb::Config(), TSQLConnPool::Timing{});
  auto running = std::async(std::launch::async, [&] {
    TResultTable t;
    return pool->SQLQuery("SELECT pg_sleep(60)", t, false);
  });
  // The other thread must be inside the call before the pool is reset, because it reaches the pool
  // through the same pointer that reset clears.
  ASSERT_TRUE(WaitUntil([&] { return pool->PoolCount() == 1; }));
  std::this_thread::sleep_for(200ms);  // let the statement reach the server
  const auto start = std::chrono::steady_clock::now();
  pool.reset();  // cancels, waits for the connection, closes
  EXPECT_FALSE(running.get());
  // The statement would sleep for 60 seconds, so ending within 20 shows that it was cancelled and
  // not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(log.HasLineContaining("SQLQuery(ClientDataSet) Err "));
}

TEST(PoolDrivers, MssqlWithNothingListeningFailsQuicklyWithItsLine) {
  TestLog log("SQL");
  // A port that nothing listens on: bound, read, closed.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one at bind, and getsockname then tells
  // which. Once the socket is closed, a connection to that port is refused instead of left
  // waiting.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  TDBConfig config;
  config.Server = "127.0.0.1";
  // The socket address holds the port in network byte order, and the configuration takes it as an
  // ordinary number.
  config.Port = ntohs(addr.sin_port);
  config.Database = "Mensora";
  config.Password = "secret-word";
  config.ConnTimeOut = 2000;
  TSQLConnPool pool(config, TSQLConnPool::Timing{});
  // The configuration names no database type, which selects this one.
  EXPECT_EQ(pool.GetDbType(), "MSSQL");
  const auto start = std::chrono::steady_clock::now();
  TResultTable t;
  EXPECT_FALSE(pool.SQLQuery("SELECT 1", t, false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(log.HasLineContaining("FrieDac Conn Error - "));
  EXPECT_EQ(log.CountEndingWith(" - SELECT 1"), 1);
  // The driver's error text ends up in the log, so the password is given a value that can be
  // searched for there.
  EXPECT_FALSE(log.HasLineContaining("secret-word"));
}

// A server that accepts the connection and then never answers: the login
// time-out (ConnTimeOut) ends the attempt.
TEST(PoolDrivers, MssqlThatNeverAnswersTimesOut) {
  TestLog log("SQL");
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The connection itself succeeds, so the attempt cannot end by refusal as in the test above; the
  // login time-out has to end it.
  ASSERT_EQ(listen(fd, 8), 0);  // the kernel completes the handshake; nobody ever reads
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  TDBConfig config;
  config.Server = "127.0.0.1";
  config.Port = ntohs(addr.sin_port);
  config.ConnTimeOut = 1000;
  TSQLConnPool pool(config, TSQLConnPool::Timing{});
  const auto start = std::chrono::steady_clock::now();
  TResultTable t;
  EXPECT_FALSE(pool.SQLQuery("SELECT 1", t, false));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(log.CountEndingWith(" - SELECT 1"), 1);
  // The listening socket stays open until the query has returned. Closed earlier, it would turn
  // the silence being tested into a dropped connection.
  close(fd);
}

TEST(PoolDrivers, RefusedLoginIsLoggedWithoutThePassword) {
  TestLog log("SQL");
  TDBConfig config = DevDb::Config();
  // Everything else in the configuration is right, so the server is reached and it is the login
  // that it turns down. Neither this password nor the real one may appear in the log.
  config.Password = "wrong-secret";
  TSQLConnPool pool(config, TSQLConnPool::Timing{});
  std::string ret;
  EXPECT_FALSE(pool.SQLExecPro("UP_InsertOnLineRecord_Step2", {}, ret, true, false));
  EXPECT_TRUE(log.HasLineContaining("SQLExecPro Err "));
  EXPECT_FALSE(log.HasLineContaining("wrong-secret"));
  EXPECT_FALSE(log.HasLineContaining(DevDb::Config().Password));
}

TEST(PoolDrivers, NoDriverTraceFilesAreWritten) {
  TSQLConnPool pool(DevDb::Config(), TSQLConnPool::Timing{});
  TResultTable t;
  // A real query comes first, because the driver is loaded and would open its trace files when a
  // connection is made.
  ASSERT_TRUE(pool.SQLQuery("SELECT 1", t, false));
  const char* sysini = std::getenv("ODBCSYSINI");
  // Must stop the test when the variable is missing, since building a string from a null pointer
  // is undefined.
  ASSERT_NE(sysini, nullptr);
  EXPECT_NE(std::string(sysini).find("kirv-odbc-"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    const std::string name = entry.path().filename().string();
    // Files are matched by this process's number as well as by name, so traces left in the shared
    // directory by other programs do not fail the test.
    EXPECT_FALSE(name.starts_with("psqlodbc_") && name.find(std::to_string(getpid())) != std::string::npos) << name;
    EXPECT_FALSE(name.starts_with("mylog_") && name.find(std::to_string(getpid())) != std::string::npos) << name;
  }
}

TEST(GlobalPool, CreatedFromSystemIniAndFreed) {
  testing::ScopedDevDbAppPath app;
  // The global pool starts empty, is created by InitSQLPool and is set back to null by
  // FinalSQLPool. The application path has to be in place before the creation, which reads the
  // settings through it.
  ASSERT_EQ(GSQLPool, nullptr);
  ASSERT_TRUE(InitSQLPool());
  ASSERT_NE(GSQLPool, nullptr);
  EXPECT_EQ(GSQLPool->GetDbType(), "PG");
  TResultTable t;
  EXPECT_TRUE(GSQLPool->SQLQuery(testing::kPurseCodeQuery, t, false));
  EXPECT_EQ(t.RecordCount(), 3);
  FinalSQLPool();
  EXPECT_EQ(GSQLPool, nullptr);
}

// A connection the server ends is discarded and the operation retried on a
// fresh one, three times in a row; the fourth is refused and resets the count.
TEST_F(PoolTest, LostConnectionsAreRetriedThreeTimesInARow) {
  // A second pool ends the sessions, so the order to terminate comes from a connection that is not
  // itself being ended.
  TSQLConnPool admin(DevDb::Config(), TSQLConnPool::Timing{});
  // The Count in each round succeeds on the fresh connection from the round before, and the retry
  // count still rises to 1, 2 and 3. A success in between therefore does not reset it; the refusal
  // in the fourth round does.
  for (int round = 1; round <= 4; ++round) {
    const int64_t pid = Count("SELECT pg_backend_pid()");
    TResultTable killed;
    ASSERT_TRUE(
        admin.SQLQuery(StrFmt("SELECT pg_terminate_backend(%lld)", static_cast<long long>(pid)), killed, false));
    // Terminating only signals the server process and may return before the session is gone.
    // Without this wait the next query could still be answered on the old connection, and no loss
    // would be seen.
    ASSERT_TRUE(WaitUntil([&] {
      TResultTable t;
      admin.SQLQuery(StrFmt("SELECT count(*) FROM pg_stat_activity WHERE pid = %lld", static_cast<long long>(pid)), t,
                     false);
      return t.RecordCount() == 1 && t.AsInt64(0, 0) == 0;
    }));
    TResultTable t;
    const bool ok = pool.SQLQuery("SELECT 42", t, false);
    if (round <= 3) {
      EXPECT_TRUE(ok) << round;
      EXPECT_EQ(pool.RetryCount(), round);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(pool.RetryCount(), 0);
    }
  }
  // This line belongs to the refused fourth loss; the three that were retried do not write it.
  EXPECT_EQ(log.CountEndingWith("FrieDac Conn Lost"), 1);
  EXPECT_GE(log.Lines().size(), 4U * 2);
  EXPECT_TRUE(log.HasLineContaining("FrieDac Conn Recover - "));
  EXPECT_EQ(Count("SELECT 5"), 5);  // and the next operation succeeds
}

}  // namespace
}  // namespace kirv
