// A procedure's parameter list on PostgreSQL: the pool's own pg_proc query
// lists what psqlODBC's SQLProcedureColumns lists, for every function of the
// development database and for functions of every shape made here; and a
// session that the server ends while the list is read fails the call, not
// the process.
#include "db/procedure_params.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "common/platform/odbc_settings.h"
#include "db/sql_conn_pool.h"
#include "tests/support/devdb.h"
#include "tests/support/wait_until.h"

namespace kirv::odbc {

void PrintTo(const ProcParamList::Param& p, std::ostream* os) {
  *os << "{" << p.name << " dir " << p.direction << " type " << p.sql_type << " size " << p.size << " scale " << p.scale
      << "}";
}

namespace {

using kirv::testing::DevDb;
using kirv::testing::TestLog;

// The test's own database, named after the running test.
std::string TestDatabase() {
  return std::string("t_pp_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// One connection of the pool's kind, outside any pool.
class CatalogConnection {
 public:
  explicit CatalogConnection(const TDBConfig& config) {
    platform::UsePrivateOdbcSettings();
    if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_))) {
      SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
      conn_ = std::make_unique<Connection>();
      connected_ = Connect(env_, config, *conn_, error_);
    }
  }
  ~CatalogConnection() {
    conn_.reset();  // before its environment
    if (env_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }
  bool Connected() const { return connected_; }
  const Error& LastError() const { return error_; }
  Connection& Conn() { return *conn_; }
  TRunningStatements& Running() { return running_; }

 private:
  SQLHENV env_ = SQL_NULL_HENV;
  std::unique_ptr<Connection> conn_;
  TRunningStatements running_;
  Error error_;
  bool connected_ = false;
};

// Functions of every shape the service may call: outputs, input-outputs,
// tables and rows returned, no parameters, the common types, overloads in
// two schemas, names in mixed case, unnamed parameters.
const char* const kShapes[] = {
    "CREATE SCHEMA kirv_s",
    "CREATE TYPE kirv_t_pair AS (x integer, y text)",
    "CREATE FUNCTION kirv_t_out(a integer, OUT b varchar, OUT c numeric) LANGUAGE sql AS $$ SELECT 'b'::varchar, 1.5 "
    "$$",
    "CREATE FUNCTION kirv_t_inout(INOUT x bigint, y timestamp, z date) LANGUAGE sql AS $$ SELECT x $$",
    "CREATE FUNCTION kirv_t_table(p boolean) RETURNS TABLE(q text, r bytea) LANGUAGE sql AS $$ SELECT 'q', "
    "'\\x00'::bytea $$",
    "CREATE FUNCTION kirv_t_none() RETURNS void LANGUAGE sql AS $$ SELECT $$",
    "CREATE FUNCTION kirv_t_none_int() RETURNS integer LANGUAGE sql AS $$ SELECT 1 $$",
    "CREATE FUNCTION kirv_t_set() RETURNS SETOF integer LANGUAGE sql AS $$ SELECT 1 $$",
    "CREATE FUNCTION kirv_t_row(a integer) RETURNS kirv_t_pair LANGUAGE sql AS $$ SELECT a, 'y' $$",
    "CREATE FUNCTION kirv_t_rows(a integer) RETURNS SETOF kirv_t_pair LANGUAGE sql AS $$ SELECT a, 'y' $$",
    "CREATE FUNCTION kirv_t_types(v varchar, n numeric, i integer, b bigint, ts timestamp, d date, f boolean, t text, "
    "y bytea, c char, tz timestamptz, tm time, s smallint, r real, dp double precision, iv interval, u uuid, "
    "m money, nm name, j json, a _int4) RETURNS varchar LANGUAGE sql AS $$ SELECT v $$",
    "CREATE FUNCTION \"Kirv_T_Mixed\"(a text, \"B\" integer, INOUT \"r\" numeric) LANGUAGE sql AS $$ SELECT r $$",
    "CREATE FUNCTION kirv_t_lower(\"MixedArg\" integer) RETURNS text LANGUAGE sql AS $$ SELECT 'x' $$",
    "CREATE FUNCTION kirv_t_unnamed(integer, text) RETURNS integer LANGUAGE sql AS $$ SELECT $1 $$",
    "CREATE FUNCTION kirv_t_over(a integer) RETURNS integer LANGUAGE sql AS $$ SELECT a $$",
    "CREATE FUNCTION kirv_t_over(a text) RETURNS text LANGUAGE sql AS $$ SELECT a $$",
    "CREATE FUNCTION kirv_s.kirv_t_over(x date, INOUT y date) LANGUAGE sql AS $$ SELECT y $$",
    "CREATE FUNCTION kirv_t_variadic(VARIADIC a _int4) RETURNS integer LANGUAGE sql AS $$ SELECT 1 $$",
    "CREATE PROCEDURE kirv_t_proc(a integer, INOUT b integer) LANGUAGE sql AS $$ SELECT a $$",
};

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

class ProcParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = DevDb::CloneDatabase(TestDatabase());
    pool_ = std::make_unique<TSQLConnPool>(config_, TSQLConnPool::Timing{});
  }
  void TearDown() override {
    pool_.reset();
    DevDb::DropDatabase(TestDatabase());
  }

  TestLog log_{"SQL"};
  TDBConfig config_;
  std::unique_ptr<TSQLConnPool> pool_;
};

TEST_F(ProcParamsTest, CatalogQueryListsWhatTheDriverLists) {
  for (const char* sql : kShapes) ASSERT_TRUE(pool_->SQLExec(sql, false)) << sql;
  TResultTable functions;
  ASSERT_TRUE(
      pool_->SQLQuery("SELECT DISTINCT n.nspname, p.proname FROM pg_proc p JOIN pg_namespace n "
                      "ON n.oid = p.pronamespace WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') "
                      "ORDER BY 1, 2",
                      functions, false));
  // The development database's own procedures are among them.
  ASSERT_GT(functions.RecordCount(), static_cast<int>(std::size(kShapes)));

  // Each function by its name alone, with its schema, and in upper case
  // (which the driver tries in lower case); a few of the server's own, and
  // names that name nothing.
  std::vector<std::pair<std::string, std::string>> lookups;
  for (int row = 0; row < functions.RecordCount(); ++row) {
    const std::string schema = functions.AsString(row, 0);
    const std::string name = functions.AsString(row, 1);
    lookups.push_back({"", name});
    lookups.push_back({schema, name});
    lookups.push_back({"", Upper(name)});
    lookups.push_back({Upper(schema), Upper(name)});
  }
  for (const char* name : {"now", "abs", "lower", "generate_series", "pg_backend_pid", "to_char", "kirv_no_such",
                           "kirv_t_mixed", "Kirv_T_Mixed", "KIRV_T_LOWER", "kirv_t_'quote"}) {
    lookups.push_back({"", name});
  }
  lookups.push_back({"pg_catalog", "now"});
  lookups.push_back({"public", "now"});

  CatalogConnection db(config_);
  ASSERT_TRUE(db.Connected()) << db.LastError().message;
  int with_params = 0;
  for (const auto& [schema, name] : lookups) {
    SCOPED_TRACE(schema + "." + name);
    std::vector<ProcParamList::Param> by_driver, by_query;
    bool driver_exists = false, query_exists = false;
    Error error;
    ASSERT_TRUE(ReadParamsByOdbcCatalog(db.Conn(), db.Running(), schema, name, by_driver, driver_exists, error))
        << error.message;
    ASSERT_TRUE(ReadParamsFromPgCatalog(db.Conn(), db.Running(), schema, name, by_query, query_exists, error))
        << error.message;
    EXPECT_EQ(by_query, by_driver);
    EXPECT_EQ(query_exists, driver_exists);
    if (!by_driver.empty()) ++with_params;
  }
  // The comparison saw lists, not only empty answers.
  EXPECT_GT(with_params, static_cast<int>(lookups.size()) / 3);
}

// The server ends the session while the pool reads a procedure's parameters
// (the read waits on pg_proc, locked by another session): the call fails
// with its error in the log, and once the lock is gone the next call
// succeeds on a fresh connection.
TEST_F(ProcParamsTest, SessionEndedDuringTheParameterRead) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(
      pool_->SQLExec("CREATE FUNCTION kirv_shape(a integer, INOUT r integer) LANGUAGE plpgsql AS "
                     "$$ BEGIN r := r + a * 10; END $$",
                     false));
  auto shape = [&](int a) {
    TDBParams p;
    p.Add("@a", a);
    p.Add("@r", int64_t{7});
    std::string ret = "unset";
    if (!pool_->SQLExecPro("KIRV_SHAPE", p, ret, true, false)) return std::string("FAILED");
    return ret;
  };
  // The connection is open before the catalog is locked: what waits is the
  // parameter read.
  TResultTable before;
  ASSERT_TRUE(pool_->SQLQuery("SELECT pg_backend_pid()", before, false));
  ASSERT_EQ(before.RecordCount(), 1);

  TSQLConnPool admin(DevDb::Config("postgres"), TSQLConnPool::Timing{});
  const std::string end_waiting = "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" +
                                  config_.Database + "' AND wait_event_type = 'Lock'";
  std::future<std::string> call;  // awaited after the lock's release
  int ended = 0;
  {
    testing::HeldLock lock(config_.Database, "pg_catalog.pg_proc", true);
    ASSERT_TRUE(lock.Held()) << lock.Stderr();
    call = std::async(std::launch::async, [&] { return shape(3); });
    // The pool retries a call whose connection was lost on a fresh one, a
    // few times; each attempt waits on the lock again and is ended again.
    while (call.wait_for(0ms) != std::future_status::ready) {
      if (!testing::WaitUntil([&] { return lock.Waiting() > 0 || call.wait_for(0ms) == std::future_status::ready; },
                              20000ms)) {
        break;
      }
      if (call.wait_for(0ms) == std::future_status::ready) break;
      TResultTable t;
      ASSERT_TRUE(admin.SQLQuery(end_waiting, t, false));
      ended += static_cast<int>(t.AsInt64(0, 0));
      ASSERT_TRUE(testing::WaitUntil([&] { return lock.Waiting() == 0; }, 20000ms));
    }
    ASSERT_EQ(call.wait_for(20000ms), std::future_status::ready) << "the call never came back";
    EXPECT_EQ(call.get(), "FAILED");
  }
  EXPECT_GE(ended, 1);
  EXPECT_TRUE(log_.HasLineContaining("FrieDac Conn Recover"));
  EXPECT_TRUE(log_.HasLineContaining("SQLExecPro Err "));

  EXPECT_EQ(shape(4), "47");
  TResultTable after;
  ASSERT_TRUE(pool_->SQLQuery("SELECT pg_backend_pid()", after, false));
  ASSERT_EQ(after.RecordCount(), 1);
  EXPECT_NE(after.AsInt64(0, 0), before.AsInt64(0, 0));
}

}  // namespace
}  // namespace kirv::odbc
