// Text beyond ASCII through the pool, both ways: names, cells of every
// length the fetch reads in pieces, column and parameter names, output
// parameters and the server's messages arrive as the UTF-8 the program
// works in. On Windows this is the path through the wide ODBC calls, where
// the narrow ones would pass every text through the ANSI code page.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/sql_conn_pool.h"
#include "tests/support/devdb.h"

namespace kirv {
namespace {

using testing::DevDb;
using testing::TestLog;

// U+1F600: four bytes in UTF-8, a surrogate pair in UTF-16.
const std::string kFace = "\xF0\x9F\x98\x80";

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class PoolTextTest : public ::testing::Test {
 protected:
  // A database per case: CTest runs the cases side by side.
  void SetUp() override {
    db_ = std::string("text_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    pool_ = std::make_unique<TSQLConnPool>(DevDb::CloneDatabase(db_), TSQLConnPool::Timing{});
  }
  void TearDown() override {
    pool_.reset();
    DevDb::DropDatabase(db_);
  }

  TestLog log_{"SQL"};
  std::string db_;
  std::unique_ptr<TSQLConnPool> pool_;
};

TEST_F(PoolTextTest, CellsOfEveryLengthComeBackWhole) {
  // The fetch reads a cell into 512 bytes first and the rest in pieces of
  // 8 KiB: the lengths put a four-byte character, and a surrogate pair,
  // across those edges.
  struct Case {
    const char* expression;
    std::string expected;
  };
  const Case cases[] = {
      {"'张三·Zoë ' || chr(128512)", "张三·Zoë " + kFace},
      {"repeat('a', 254) || chr(128512) || '尾'", Repeat("a", 254) + kFace + "尾"},
      {"repeat('a', 509) || chr(128512) || '尾'", Repeat("a", 509) + kFace + "尾"},
      {"repeat('张', 5000) || chr(128512)", Repeat("张", 5000) + kFace},
      {"repeat('a', 4094) || chr(128512) || repeat('b', 9000)", Repeat("a", 4094) + kFace + Repeat("b", 9000)},
  };
  for (const Case& c : cases) {
    TResultTable table;
    const std::string sql = std::string("SELECT ") + c.expression + " AS \"姓名\"";
    ASSERT_TRUE(pool_->SQLQuery(sql, table, false)) << sql;
    ASSERT_EQ(table.RecordCount(), 1) << sql;
    EXPECT_EQ(table.FieldName(0), "姓名") << sql;
    const std::string got = table.AsString(0, 0);
    EXPECT_EQ(got.size(), c.expected.size()) << sql;
    EXPECT_TRUE(got == c.expected) << sql;
  }
}

TEST_F(PoolTextTest, StatementTextAndServerMessages) {
  ASSERT_TRUE(pool_->SQLExec("CREATE TABLE kirv_names (id integer, name text)", false));
  ASSERT_TRUE(pool_->SQLExec("INSERT INTO kirv_names VALUES (1, '食堂一楼" + kFace + "')", false));
  TResultTable table;
  ASSERT_TRUE(pool_->SQLQuery("SELECT id FROM kirv_names WHERE name = '食堂一楼" + kFace + "'", table, false));
  EXPECT_EQ(table.RecordCount(), 1);

  EXPECT_FALSE(pool_->SQLExec("DO $$ BEGIN RAISE EXCEPTION '余额不足 %', 5; END $$", false));
  EXPECT_TRUE(log_.HasLineContaining("余额不足 5"));
}

TEST_F(PoolTextTest, ProcedureParametersBothWays) {
  // A parameter named beyond ASCII is found by the caller's name; the
  // input-output parameter brings a text of its own back.
  ASSERT_TRUE(
      pool_->SQLExec("CREATE FUNCTION kirv_text_echo(\"持卡人\" text, n integer, INOUT r text) LANGUAGE plpgsql AS "
                     "$$ BEGIN r := \"持卡人\" || n || '/' || r; END $$",
                     false));
  TDBParams params;
  params.Add("@持卡人", ("李四" + kFace).c_str());
  params.Add("@n", 3);
  params.Add("@r", "王");
  std::string ret;
  ASSERT_TRUE(pool_->SQLExecPro("kirv_text_echo", params, ret, true, false));
  EXPECT_EQ(ret, "李四" + kFace + "3/王");

  // A value longer than the declared room of an output comes back whole up
  // to that room, never with the terminator in it.
  TDBParams long_params;
  long_params.Add("@持卡人", Repeat("张", 3000).c_str());
  long_params.Add("@n", 1);
  long_params.Add("@r", "");
  ASSERT_TRUE(pool_->SQLExecPro("kirv_text_echo", long_params, ret, true, false));
  EXPECT_EQ(ret.find('\0'), std::string::npos);
  EXPECT_TRUE(ret.rfind(Repeat("张", 100), 0) == 0);
}

}  // namespace
}  // namespace kirv
