// Speed of the consumption record post-processing against the development
// database: records per second through TCnsSumThread::Step2 and Step3 (query
// of a batch of 300, one pooled procedure call per record, logging) against
// the same stage procedure called from a plain loop of prepared calls on one
// ODBC connection, and the time to drain N staged records (default 10,000)
// through both stages. With --thread the drain also runs on the real thread
// with its production pass delay of 1000 ms, which is what the staging
// tables see in service.
//
//   scripts/devdb start && build/bin/postproc_bench [records] [--thread]
//
// Works in its own database "pp_bench", copied from the pristine template.
#include <sql.h>
#include <sqlext.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bench/support/bench_devdb.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/text.h"
#include "db/connection_string.h"
#include "db/sql_conn_pool.h"
#include "threads/cns_sum_thread.h"
#include "tests/support/process_objects.h"

namespace {

using kirv::StrFmt;
using kirv::bench::Clock;
using kirv::bench::Median;
using kirv::bench::Run;
using kirv::bench::Seconds;

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "postproc_bench: %s failed\n", what);
    std::exit(1);
  }
}

// A count the benchmark cannot go on without.
int64_t Scalar(kirv::TSQLConnPool& pool, const std::string& sql) {
  const int64_t value = kirv::bench::Scalar(pool, sql);
  Must(value >= 0, sql.c_str());
  return value;
}

// Empty staging, then exactly `n` sound records of existing cards waiting
// for stage 2 (every 113th generated account has no card, so its keys are
// passed over).
void Stage(kirv::TSQLConnPool& pool, int n) {
  Must(pool.SQLExec("DELETE FROM T_C_middle_Step1", false), "clear stage 1");
  Must(pool.SQLExec("DELETE FROM T_C_middle_Step2", false), "clear stage 2");
  Must(pool.SQLExec("DELETE FROM T_C_ConsRecord WHERE ffRecKey LIKE 'B-%'", false), "clear booked");
  Must(pool.SQLExec(StrFmt("INSERT INTO T_C_middle_Step1 (fKeyID, fUserCardID, fCreateTime, fRecvTime, fAmount, "
                           "ffRecKey, fMealID, fAccountID, fStationID, fPurseCode) "
                           "SELECT k, upper(lpad(to_hex(268435456 + a), 8, '0')), localtimestamp, localtimestamp, "
                           "1.5, 'B-' || k, '2', lpad(a::text, 8, '0'), '01', 1 FROM generate_series(1, %d) AS k "
                           "CROSS JOIN LATERAL (SELECT 1 + k %% 1500 AS a) AS acc WHERE a %% 113 <> 0 "
                           "ORDER BY k LIMIT %d",
                           n + n / 100 + 20, n),
                    false),
       "stage records");
  Must(pool.SQLExec("ANALYZE T_C_middle_Step1", false), "analyze");
}

// The plain loop: one connection, the call prepared once, executed per key
// with the key and the in-out result bound, the result checked. With
// `lookup`, the procedure's parameters are also read from the catalogue
// before every call (SQLProcedureColumns), as a caller that knows nothing
// about the procedure must: this shows what that lookup costs.
double PlainLoop(const kirv::TDBConfig& config, const char* procedure, const char* keys_sql, long& calls,
                 bool lookup = false) {
  SQLHENV env;
  SQLHDBC dbc;
  SQLHSTMT stmt;
  SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
  std::string cs = kirv::ConnectionString(config);
  Must(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0, nullptr,
                                      SQL_DRIVER_NOPROMPT)),
       "plain connect");

  // The keys first, as the service reads its batch first.
  std::vector<int64_t> keys;
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  Must(SQL_SUCCEEDED(SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(keys_sql)), SQL_NTS)),
       "plain keys");
  int64_t key = 0;
  SQLLEN ind = 0;
  SQLBindCol(stmt, 1, SQL_C_SBIGINT, &key, 0, &ind);
  while (SQL_SUCCEEDED(SQLFetch(stmt))) keys.push_back(key);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);

  const auto start = Clock::now();
  SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
  std::string call = StrFmt("{call %s(?,?)}", procedure);
  Must(SQL_SUCCEEDED(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(call.data()), SQL_NTS)), "plain prepare");
  int64_t bound_key = 0;
  SQLINTEGER ret = 2;
  SQLLEN key_ind = 0, ret_ind = 0;
  SQLBindParameter(stmt, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &bound_key, 0, &key_ind);
  SQLBindParameter(stmt, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &ret, 0, &ret_ind);
  long done = 0;
  for (int64_t k : keys) {
    if (lookup) {
      SQLHSTMT meta;
      SQLAllocHandle(SQL_HANDLE_STMT, dbc, &meta);
      SQLSetStmtAttr(meta, SQL_ATTR_METADATA_ID, reinterpret_cast<SQLPOINTER>(SQL_TRUE), 0);
      std::string name = kirv::LowerAscii(procedure);
      Must(SQL_SUCCEEDED(SQLProcedureColumns(meta, nullptr, 0, nullptr, 0, reinterpret_cast<SQLCHAR*>(name.data()),
                                             SQL_NTS, nullptr, 0)),
           "plain lookup");
      while (SQL_SUCCEEDED(SQLFetch(meta))) {
      }
      SQLFreeHandle(SQL_HANDLE_STMT, meta);
    }
    bound_key = k;
    ret = 2;
    Must(SQL_SUCCEEDED(SQLExecute(stmt)), "plain call");
    while (SQL_SUCCEEDED(SQLMoreResults(stmt))) {
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
    done += ret == 0 ? 1 : 0;
  }
  const double seconds = Seconds(start);
  calls = done;
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  SQLDisconnect(dbc);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  SQLFreeHandle(SQL_HANDLE_ENV, env);
  return seconds;
}

// Batches of one stage until its table is empty; the time of the work only.
double Batches(kirv::TCnsSumThread& thread, bool second, int& batches) {
  const auto start = Clock::now();
  bool more = true;
  batches = 0;
  while (more) {
    Must(second ? thread.Step2(more) : thread.Step3(more), "stage batch");
    ++batches;
  }
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  int records = 10000;
  bool with_thread = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--thread") == 0) {
      with_thread = true;
    } else {
      records = std::atoi(argv[i]);
    }
  }
  const auto env = kirv::bench::ReadEnv();
  kirv::TDBConfig admin;
  if (!kirv::bench::DevDbConfig(env, "postgres", admin)) return 1;
  {
    kirv::TSQLConnPool pool(admin, kirv::TSQLConnPool::Timing{});
    Must(pool.SQLExec("DROP DATABASE IF EXISTS pp_bench WITH (FORCE)", false), "drop bench database");
    Must(pool.SQLExec("CREATE DATABASE pp_bench TEMPLATE \"" + env.at("KIRV_DEVDB_TEMPLATE") + "\"", false),
         "create bench database");
  }
  kirv::TDBConfig config = admin;
  config.Database = "pp_bench";

  // The system log as the service writes it, into a scratch folder.
  const std::string folder = (std::filesystem::temp_directory_path() / "kirv-postproc-bench").string();
  std::filesystem::create_directories(folder);
  kirv::THSLog::Options options;
  options.folder = folder;
  auto sys = std::make_unique<kirv::THSLog>("SYS.log", false, true, options);
  kirv::testing::TestProcessObjects objects;
  objects.Install(kirv::GSysLog, sys.get());

  auto pool = std::make_unique<kirv::TSQLConnPool>(config, kirv::TSQLConnPool::Timing{});
  objects.Install(kirv::GSQLPool, pool.get());

  // Warm both paths once (connections, plans), then measure.
  Stage(*pool, 600);
  long warm = 0;
  PlainLoop(config, "UP_InsertOnLineRecord_Step2", "SELECT fKeyID FROM T_C_middle_Step1 ORDER BY fKeyID LIMIT 300",
            warm);
  {
    kirv::TCnsSumThread thread(false);
    int b = 0;
    Batches(thread, true, b);
    Batches(thread, false, b);
  }

  std::printf("post-processing of %d staged records (PostgreSQL 15, psqlODBC)\n", records);
  Stage(*pool, records);
  const int64_t staged = Scalar(*pool, "SELECT count(*) FROM T_C_middle_Step1");
  Must(staged == records, "staging every record");
  long plain2 = 0, plain3 = 0;
  const double p2 =
      PlainLoop(config, "UP_InsertOnLineRecord_Step2", "SELECT fKeyID FROM T_C_middle_Step1 ORDER BY fKeyID", plain2);
  const double p3 =
      PlainLoop(config, "UP_InsertOnLineRecord_Step3", "SELECT fKeyID FROM T_C_middle_Step2 ORDER BY fKeyID", plain3);

  Stage(*pool, records);
  long lookup2 = 0, lookup3 = 0;
  const double l2 = PlainLoop(config, "UP_InsertOnLineRecord_Step2",
                              "SELECT fKeyID FROM T_C_middle_Step1 ORDER BY fKeyID", lookup2, true);
  const double l3 = PlainLoop(config, "UP_InsertOnLineRecord_Step3",
                              "SELECT fKeyID FROM T_C_middle_Step2 ORDER BY fKeyID", lookup3, true);

  Stage(*pool, records);
  kirv::TCnsSumThread thread(false);
  int batches2 = 0, batches3 = 0;
  const double s2 = Batches(thread, true, batches2);
  const double s3 = Batches(thread, false, batches3);
  const int64_t left =
      Scalar(*pool, "SELECT count(*) FROM T_C_middle_Step1") + Scalar(*pool, "SELECT count(*) FROM T_C_middle_Step2");
  Must(left == 0 && plain2 == staged && plain3 == staged && lookup2 == staged && lookup3 == staged,
       "every record processed");

  const double r2 = staged / s2, r3 = staged / s3, rp2 = staged / p2, rp3 = staged / p3;
  std::printf(
      "  Step2: %7.0f records/s (%d batches)  plain loop %7.0f/s  ratio %.2f  "
      "(plain loop with a parameter lookup per call %7.0f/s)\n",
      r2, batches2, rp2, r2 / rp2, staged / l2);
  std::printf(
      "  Step3: %7.0f records/s (%d batches)  plain loop %7.0f/s  ratio %.2f  "
      "(plain loop with a parameter lookup per call %7.0f/s)\n",
      r3, batches3, rp3, r3 / rp3, staged / l3);
  std::printf("  drain %lld records through both stages: %.2f s of work (plain loop %.2f s)\n",
              static_cast<long long>(staged), s2 + s3, p2 + p3);

  if (with_thread) {
    // The real thread with its production pass delay; the start delay is
    // skipped so that the first poll comes at once.
    Stage(*pool, records);
    kirv::TCnsSumThread::Timing timing;
    timing.FirstPollDelayMs = -11000;
    const auto start = Clock::now();
    auto running = kirv::StartThread<kirv::TCnsSumThread>(false, timing);
    while (Scalar(*pool, "SELECT count(*) FROM T_C_middle_Step1") +
               Scalar(*pool, "SELECT count(*) FROM T_C_middle_Step2") >
           0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double wall = Seconds(start);
    running.reset();
    std::printf("  drain on the thread (1000 ms pass delay, 10 s gate): %.1f s\n", wall);
  }

  objects.Restore();
  pool.reset();
  sys.reset();
  std::filesystem::remove_all(folder);
  {
    kirv::TSQLConnPool drop(admin, kirv::TSQLConnPool::Timing{});
    drop.SQLExec("DROP DATABASE IF EXISTS pp_bench WITH (FORCE)", false);
  }
  return 0;
}
