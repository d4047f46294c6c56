// The service's one door to the database: TSQLConnPool keeps a pool of ODBC
// connections for the definition "SQLPooled" ([DB1] of SYSTEM.INI) and offers
// blocking operations that borrow a connection for their own duration:
// queries into a detached TResultTable, statements, and stored procedures.
// Failures are written to the SQL log and reported as False; nothing is
// thrown to the caller. Safe to call from any number of threads at once.
//
//   TResultTable rows;
//   if (GSQLPool && GSQLPool->SQLQuery("SELECT * FROM T_B_PurseCode", rows, false)) ...
//
//   TDBParams params;
//   params.Add("@KeyID", int64_t{42});
//   params.Add("@Ret", 2);
//   std::string ret;
//   GSQLPool->SQLExecPro("UP_InsertOnLineRecord_Step2", params, ret, true, false);
//
// Drivers by DriverID: "MSSQL" is MS SQL Server through FreeTDS (statement
// texts unchanged, login time-out ConnTimeOut); "PG" is PostgreSQL through
// psqlODBC, every statement passed through the T-SQL rewriter; any other
// identifier is handed to ODBC as the driver's name.
//
// At most MaxPoolSize connections exist; when all are lent, an operation is
// refused at once ("All pooled connections in use"), never queued. Idle
// connections close after 300000 ms (checked every 36000 ms). A connection
// the server dropped is discarded with the idle ones and the operation
// retried on a fresh connection, three times in a row at most over all
// connections (fReTryCount); the fourth loss fails and resets the count.
//
// The pool itself lends, expires and recovers connections. Its pieces:
// connection_string (the driver and its settings), odbc_connection (one
// connection), odbc_statement (a statement and its rows), procedure_call
// (procedure calls and their parameter lists), running_statements (what a
// stop cancels), retry_budget (the grants for lost connections) and
// db_outage (how long the database has been out of reach, and the warning
// an outage of more than three minutes writes to the system log).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/db_config.h"
#include "db/db_outage.h"
#include "db/db_params.h"
#include "db/pool_log_lines.h"
#include "db/result_table.h"
#include "db/retry_budget.h"
#include "db/running_statements.h"

namespace kirv {

namespace odbc {
struct Connection;
struct Error;
class TProcedureCall;
}  // namespace odbc

class TSQLConnPool {
 public:
  // Pool timing; tests inject short intervals.
  struct Timing {
    std::chrono::milliseconds CleanupInterval{36000};  // how often idle connections are checked
    std::chrono::milliseconds IdleExpiry{300000};      // idle time after which one is closed
    // How long a connection reuses a procedure's parameter list before it
    // reads it from the database again.
    std::chrono::milliseconds ProcParamsLifetime{60000};
    // The clock an outage is timed by (steady milliseconds); empty: the
    // steady clock.
    std::function<int64_t()> OutageClockMs{};
  };

  // CreatePool: reads [DB<channel>] and registers "SQLPooled"; connects nothing.
  explicit TSQLConnPool(TDataBaseChannel channel);
  TSQLConnPool(TDataBaseChannel channel, const Timing& timing);
  // For tests and tools: a given configuration instead of SYSTEM.INI.
  TSQLConnPool(const TDBConfig& config, const Timing& timing);
  // Cancels statements still running, waits for their connections to come
  // back, and closes every connection.
  ~TSQLConnPool();
  TSQLConnPool(const TSQLConnPool&) = delete;
  TSQLConnPool& operator=(const TSQLConnPool&) = delete;

  static bool GetParameter(TDataBaseChannel channel, TDBConfig& config) { return ReadDBConfig(channel, config); }

  // Runs a query and hands back every row. The unique_ptr form creates the
  // table when the pointer is empty (also when the query then fails); an
  // existing table's contents are replaced.
  bool SQLQuery(std::string_view sql, TResultTable& table, bool bNeedRecordLog);
  bool SQLQuery(std::string_view sql, std::unique_ptr<TResultTable>& table, bool bNeedRecordLog);
  // The same with `args` bound in order to the text's "?" markers as input
  // texts: outside input (a serial number from a station) reaches the
  // server as a value, never as part of the statement.
  bool SQLQuery(std::string_view sql, const std::vector<std::string>& args, TResultTable& table, bool bNeedRecordLog);
  // Executes a statement; False without a log line for an empty text. The
  // table forms also fetch the statement's result rows.
  bool SQLExec(std::string_view sql, bool bNeedRecordLog);
  bool SQLExec(std::string_view sql, TResultTable& table, bool bNeedRecordLog);
  bool SQLExec(std::string_view sql, std::unique_ptr<TResultTable>& table, bool bNeedRecordLog);
  // Calls a stored procedure whose parameters are read from the database:
  // values are copied by name to its input and input-output parameters;
  // with AHaveRet, sResult is the value of its last output or input-output
  // parameter as text. False without a log line for an empty name.
  bool SQLExecPro(std::string_view proc, const TDBParams& params, std::string& sResult, bool AHaveRet,
                  bool bNeedRecordLog);
  // The same call, fetching the procedure's result rows instead.
  bool SQLExecPro(std::string_view proc, const TDBParams& params, TResultTable& table, bool bNeedRecordLog);
  bool SQLExecPro(std::string_view proc, const TDBParams& params, std::unique_ptr<TResultTable>& table,
                  bool bNeedRecordLog);

  std::string GetDbType() const { return config_.DriverID; }
  // Connections lent to operations in progress.
  int PoolCount() const;
  // Open connections waiting in the pool.
  int IdleCount() const;
  int RetryCount() const { return retry_.Count(); }
  // The last failed operation's message (the driver's diagnostic, or the
  // pool's refusal): the reason the service's own lines give. Empty before
  // any failure.
  std::string LastError() const { return outage_.LastError(); }
  // Whether the last operations found the database out of reach.
  bool Unreachable() const { return outage_.Unreachable(); }

  // Cancels every statement running now (SQLCancel; a procedure's parameter
  // read on PostgreSQL also through the server, on a connection opened for
  // that) and refuses new operations: a database that stopped answering
  // cannot hold the stop.
  void CancelRunning();

 private:
  using Connection = odbc::Connection;
  using OpKind = odbc::OpKind;

  void Start();
  std::unique_ptr<Connection> Borrow(std::string& error);
  void GiveBack(std::unique_ptr<Connection> conn, bool discard);
  void DropIdle();
  void CleanupLoop();
  std::string StatementText(std::string_view sql) const;

  // Lends a connection to `body`, and on a lost connection retries on a
  // fresh one while the retry budget grants it; logs every failure.
  template <typename Body>
  bool Run(OpKind kind, std::string_view subject, Body&& body);
  // Whether a failed operation lost its connection, and the log lines for it.
  bool LostAndMayRetry(const Connection& conn, odbc::Error& error);

  TDBConfig config_;
  Timing timing_;
  bool rewrite_ = false;
  bool ansi_texts_ = false;
  void* env_ = nullptr;  // SQLHENV
  odbc::TRetryBudget retry_;
  TDbOutage outage_;
  odbc::TRunningStatements running_;
  std::unique_ptr<odbc::TProcedureCall> procedures_;

  // Lock order: mutex_ before running_'s own lock.
  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int lent_ = 0;

  std::mutex cleanup_mutex_;
  std::condition_variable cleanup_wake_;
  bool cleanup_stop_ = false;
  std::thread cleanup_;
};

// The process-wide pool for [DB1]; created after GSqlLog, freed before it.
extern TSQLConnPool* GSQLPool;
// Creates GSQLPool (no connection is opened). True on success.
bool InitSQLPool();
// Frees GSQLPool: running statements are cancelled first.
void FinalSQLPool();

}  // namespace kirv
