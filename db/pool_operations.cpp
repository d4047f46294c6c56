// The pool's operations (queries, statements, procedure calls): each borrows
// a connection for its own duration, retries on a fresh one when the server
// dropped it, and writes its statement and error lines to the SQL log.
#include "common/log.h"
#include "common/text.h"
#include "db/odbc_statement.h"
#include "db/procedure_call.h"
#include "db/pool_log_lines.h"
#include "db/sql_conn_pool.h"

namespace kirv {

using odbc::ErrorLine;
using odbc::OneLine;
using odbc::OpKind;
using odbc::SubjectLine;

// A connection the server dropped fails once with a connection state, or
// reports itself dead: it goes, and so do the idle ones opened with it. The
// retry grant is shared by all connections and reset only by a refusal.
bool TSQLConnPool::LostAndMayRetry(const Connection& conn, odbc::Error& error) {
  // The driver is asked only when the error is not already marked lost. A connection without its
  // connected flag counts as lost only if error.lost was set before this call.
  if (!error.lost && conn.connected && odbc::ReportsDead(conn)) error.lost = true;
  if (conn.connected && odbc::IsLostState(error.state)) error.lost = true;
  return error.lost;
}

template <typename Body>
bool TSQLConnPool::Run(OpKind kind, std::string_view subject, Body&& body) {
  for (;;) {
    std::string refused;
    std::unique_ptr<Connection> conn = Borrow(refused);
    if (!conn) {
      outage_.NoteFailure(OneLine(refused));
      LogTo(GSqlLog, ErrorLine(kind, OneLine(refused), subject));
      return false;
    }
    odbc::Error error;
    bool connected = false;
    bool ok = false;
    try {
      connected = odbc::Connect(static_cast<SQLHENV>(env_), config_, *conn, error);
      ok = connected && body(*conn, error);
    } catch (const std::exception& e) {
      error.message = e.what();
    }
    // The outage is noted while the connection is still lent: once the last
    // one is back, a closing pool may be gone.
    if (ok) {
      outage_.NoteReachable();
      GiveBack(std::move(conn), false);
      return true;
    }
    const bool lost = LostAndMayRetry(*conn, error);
    const std::string message = OneLine(error.message);
    if (!connected || lost) {
      outage_.NoteUnreachable(message);
    } else {
      // The server answered: the statement failed, not the database.
      outage_.NoteReachable();
      outage_.NoteFailure(message);
    }
    GiveBack(std::move(conn), lost);
    LogTo(GSqlLog, StrFmt("FrieDac Conn Error - %s", message.c_str()));
    if (lost) {
      DropIdle();
      LogTo(GSqlLog, StrFmt("FrieDac Conn Recover - %s", message.c_str()));
      if (retry_.Take() && !running_.Closing()) continue;
      LogTo(GSqlLog, "FrieDac Conn Lost");
    }
    LogTo(GSqlLog, ErrorLine(kind, message, subject));
    return false;
  }
}

bool TSQLConnPool::SQLQuery(std::string_view sql, TResultTable& table, bool bNeedRecordLog) {
  return SQLQuery(sql, {}, table, bNeedRecordLog);
}

bool TSQLConnPool::SQLQuery(std::string_view sql, const std::vector<std::string>& args, TResultTable& table,
                            bool bNeedRecordLog) {
  if (bNeedRecordLog) LogTo(GSqlLog, SubjectLine(OpKind::Query, sql));
  const std::string text = StatementText(sql);
  return Run(OpKind::Query, sql, [&](Connection& conn, odbc::Error& error) {
    return odbc::ExecuteInto(conn, running_, text, &table, error, args);
  });
}

bool TSQLConnPool::SQLQuery(std::string_view sql, std::unique_ptr<TResultTable>& table, bool bNeedRecordLog) {
  // A table the caller already holds is reused; a new one is made only for a null pointer and
  // stays with the caller even if the query fails.
  if (!table) table = std::make_unique<TResultTable>();
  return SQLQuery(sql, *table, bNeedRecordLog);
}

bool TSQLConnPool::SQLExec(std::string_view sql, bool bNeedRecordLog) {
  // Empty text fails without a log line and without borrowing a connection.
  if (sql.empty()) return false;
  if (bNeedRecordLog) LogTo(GSqlLog, SubjectLine(OpKind::Exec, sql));
  const std::string text = StatementText(sql);
  return Run(OpKind::Exec, sql, [&](Connection& conn, odbc::Error& error) {
    return odbc::ExecuteInto(conn, running_, text, nullptr, error);
  });
}

bool TSQLConnPool::SQLExec(std::string_view sql, TResultTable& table, bool bNeedRecordLog) {
  // Returning here leaves the table untouched, so rows from an earlier call remain in it.
  if (sql.empty()) return false;
  if (bNeedRecordLog) LogTo(GSqlLog, SubjectLine(OpKind::Exec, sql));
  const std::string text = StatementText(sql);
  return Run(OpKind::Exec, sql, [&](Connection& conn, odbc::Error& error) {
    return odbc::ExecuteInto(conn, running_, text, &table, error);
  });
}

bool TSQLConnPool::SQLExec(std::string_view sql, std::unique_ptr<TResultTable>& table, bool bNeedRecordLog) {
  // Checked before the allocation, so empty text does not create a table.
  if (sql.empty()) return false;
  if (!table) table = std::make_unique<TResultTable>();
  return SQLExec(sql, *table, bNeedRecordLog);
}

bool TSQLConnPool::SQLExecPro(std::string_view proc, const TDBParams& params, std::string& sResult, bool AHaveRet,
                              bool bNeedRecordLog) {
  sResult.clear();
  if (proc.empty()) return false;
  if (bNeedRecordLog) LogTo(GSqlLog, SubjectLine(OpKind::ExecPro, proc));
  return Run(OpKind::ExecPro, proc, [&](Connection& conn, odbc::Error& error) {
    // Cleared again on each attempt, so a retry does not start with text left by the failed one.
    sResult.clear();
    // With AHaveRet false the call still runs, but sResult stays empty.
    return procedures_->Call(conn, proc, params, {&sResult, AHaveRet, nullptr}, error);
  });
}

bool TSQLConnPool::SQLExecPro(std::string_view proc, const TDBParams& params, TResultTable& table,
                              bool bNeedRecordLog) {
  if (proc.empty()) return false;
  if (bNeedRecordLog) LogTo(GSqlLog, SubjectLine(OpKind::ExecPro, proc));
  return Run(OpKind::ExecPro, proc, [&](Connection& conn, odbc::Error& error) {
    // Only rows are asked for here; output parameter values are not handed back.
    return procedures_->Call(conn, proc, params, {nullptr, false, &table}, error);
  });
}

bool TSQLConnPool::SQLExecPro(std::string_view proc, const TDBParams& params, std::unique_ptr<TResultTable>& table,
                              bool bNeedRecordLog) {
  if (proc.empty()) return false;
  if (!table) table = std::make_unique<TResultTable>();
  return SQLExecPro(proc, params, *table, bNeedRecordLog);
}

// ---------------------------------------------------------------- global

bool InitSQLPool() {
  // Repeated calls keep the existing pool. If the constructor throws, the global stays null and a
  // later call can try again.
  if (GSQLPool != nullptr) return true;
  try {
    GSQLPool = std::make_unique<TSQLConnPool>(iDBChlServer).release();
    return true;
  } catch (const std::exception& e) {
    LogTo(GSqlLog, StrFmt("创建数据库连接池 %s", e.what()));
    return false;
  }
}

void FinalSQLPool() {
  // The local owner destroys the pool at the closing brace, after the global has been nulled, so
  // code running during destruction finds no pool. With no pool this does nothing.
  std::unique_ptr<TSQLConnPool> pool(GSQLPool);
  GSQLPool = nullptr;
}

}  // namespace kirv
