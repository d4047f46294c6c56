// Fetch speed and memory of the result table: the account statement of the
// full cache load for N accounts (default 100,000) fetched through the pool
// into a table with its index on fAccountID, against a bare ODBC fetch of
// the same statement on a connection of its own (SQLFetch/SQLGetData,
// nothing kept) and against psql
// COPY of the same query. Prints median times of several runs and the
// table's memory against its raw data.
//
//   scripts/devdb start && build/bin/db_fetch_bench [accounts] [runs]
//
// The benchmark database "mensora_bench_<accounts>" is generated on first use.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bench_devdb.h"
#include "common/text.h"
#include "db/connection_string.h"
#include "db/sql_conn_pool.h"
#include "db/tsql_rewriter.h"

namespace {

using kirv::bench::Clock;
using kirv::bench::Median;
using kirv::bench::Run;
using kirv::bench::Seconds;

const char* kAccountStatement =
    " SELECT E.*, ISNULL(T.fCons_Group, 255) AS fConsGroup  FROM  (  select fAccountID, fName, fIDCard, "
    "fEmployeeCode, fCard_State, fDept,           fId_TypeId, fMobilePhoneCode, fPassword, fHaveKhWater, rver       "
    "from T_B_Employee WITH (NOLOCK) where  fCard_State not in (3,4)) E   LEFT JOIN T_B_ManType T WITH (NOLOCK) ON "
    "T.fId_TypeId=E.fId_TypeId  order by e.fAccountID ";

// A connection of its own for the bare fetch, opened once like the pool's.
struct BareConnection {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  explicit BareConnection(const kirv::TDBConfig& config) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string cs = kirv::ConnectionString(config);
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT))) {
      std::fprintf(stderr, "bare connect failed\n");
      std::exit(1);
    }
  }
  ~BareConnection() {
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

// The plainest ODBC fetch of the statement: every cell read with SQLGetData
// into a buffer of the column's kind and dropped, then the statement closed.
double BareOdbcFetch(BareConnection& conn, const std::string& sql, long& rows) {
  SQLHSTMT stmt;
  SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &stmt);
  const auto start = Clock::now();
  std::string text = kirv::RewriteTSqlForPostgres(sql);
  SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
  SQLSMALLINT cols = 0;
  SQLNumResultCols(stmt, &cols);
  std::vector<SQLSMALLINT> types(static_cast<size_t>(cols));
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
    SQLCHAR name[128];
    SQLSMALLINT nl, dt, dd, nu;
    SQLULEN sz;
    SQLDescribeCol(stmt, c, name, sizeof name, &nl, &dt, &sz, &dd, &nu);
    types[c - 1] = dt;
  }
  rows = 0;
  char buf[8192];
  while (SQL_SUCCEEDED(SQLFetch(stmt))) {
    ++rows;
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
      SQLLEN ind;
      switch (types[c - 1]) {
        case SQL_INTEGER:
        case SQL_SMALLINT:
        case SQL_BIGINT: {
          SQLBIGINT v;
          SQLGetData(stmt, c, SQL_C_SBIGINT, &v, sizeof v, &ind);
          break;
        }
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY: SQLGetData(stmt, c, SQL_C_BINARY, buf, sizeof buf, &ind); break;
        default: SQLGetData(stmt, c, SQL_C_CHAR, buf, sizeof buf, &ind); break;
      }
    }
  }
  // Closing the statement frees the driver's copy of the result: part of
  // every fetch, as the pool closes its statement before it returns.
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return Seconds(start);
}

// What the cells hold, without any container: 8 bytes per number, the
// length of every text and byte string.
size_t RawBytes(const kirv::TResultTable& t) {
  size_t bytes = 0;
  for (int col = 0; col < t.FieldCount(); ++col) {
    const kirv::TFieldType type = t.FieldType(col);
    for (int row = 0; row < t.RecordCount(); ++row) {
      if (t.IsNull(row, col)) continue;
      bytes +=
          (type == kirv::TFieldType::ftString || type == kirv::TFieldType::ftBytes) ? t.TextView(row, col).size() : 8;
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const int accounts = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  // Optional third argument: "table", "bare" or "copy" runs only that kind.
  const std::string only = argc > 3 ? argv[3] : "";
  kirv::TDBConfig config;
  if (!kirv::bench::DevDbConfig(kirv::bench::ReadEnv(), "mensora_bench_" + std::to_string(accounts), config)) return 1;

  kirv::TSQLConnPool pool(config, kirv::TSQLConnPool::Timing{});
  kirv::TResultTable probe;
  if (!pool.SQLQuery("SELECT count(*) FROM T_B_Employee", probe, false) || probe.AsInt64(0, 0) != accounts) {
    std::printf("generating %s ...\n", config.Database.c_str());
    const auto start = Clock::now();
    Run(kirv::StrFmt("'" KIRV_DEVDB_SCRIPT "' load %s %d", config.Database.c_str(), accounts));
    std::printf("generated in %.1f s\n", Seconds(start));
  }

  BareConnection bare_connection(config);
  std::vector<double> table_times, bare_times, copy_times;
  size_t memory = 0, raw = 0;
  int rows = 0;
  long bare_rows = 0;
  for (int i = 0; i < runs; ++i) {
    if (only.empty() || only == "table") {
      kirv::TResultTable t;
      const auto start = Clock::now();
      if (!pool.SQLQuery(kAccountStatement, t, false) || !t.AddIndex("fAccountID")) {
        std::fprintf(stderr, "query failed\n");
        return 1;
      }
      table_times.push_back(Seconds(start));
      rows = t.RecordCount();
      memory = t.MemoryUsed();
      raw = RawBytes(t);
    }
    if (only.empty() || only == "bare")
      bare_times.push_back(BareOdbcFetch(bare_connection, kAccountStatement, bare_rows));
    if (!only.empty() && only != "copy") continue;
    const std::string copy =
        kirv::StrFmt("PGPASSWORD='%s' psql -X -q -h %s -p %d -U %s -d %s -c \"COPY (%s) TO STDOUT\" > /dev/null",
                     config.Password.c_str(), config.Server.c_str(), config.Port, config.User_Name.c_str(),
                     config.Database.c_str(), kirv::RewriteTSqlForPostgres(kAccountStatement).c_str());
    const auto start = Clock::now();
    if (std::system(copy.c_str()) != 0) std::fprintf(stderr, "psql COPY failed\n");
    copy_times.push_back(Seconds(start));
  }
  const double table = Median(table_times);
  const double bare = Median(bare_times);
  const double copy = Median(copy_times);
  std::printf("account statement, %d accounts: %d rows, %d runs (median)\n", accounts, rows, runs);
  std::printf("  result table + index fAccountID : %.3f s\n", table);
  std::printf("  bare ODBC fetch (%ld rows)      : %.3f s   table/bare = %.2f (target <= 1.2)\n", bare_rows, bare,
              table / bare);
  std::printf("  psql COPY of the same query     : %.3f s   table/COPY = %.2f\n", copy, table / copy);
  std::printf("  table memory %.1f MiB, raw data %.1f MiB: %.2f x (target <= 2)\n", memory / 1048576.0, raw / 1048576.0,
              static_cast<double>(memory) / static_cast<double>(raw));
  return 0;
}
