// The connection pool over unixODBC and its operations: borrowing and giving
// back connections, idle expiry, recovery of lost connections, the fetch of
// result rows into TResultTable, and stored procedure calls with parameters
// read from the database.
#include "db/sql_conn_pool.h"

#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include "common/figures.h"
#include "common/log.h"
#include "common/text.h"
#include "db/odbc_fetch.h"
#include "db/tsql_rewriter.h"

namespace kirv {

using odbc::FetchResult;
using odbc::ReadDiag;
using odbc::StatementHandle;

TSQLConnPool* GSQLPool = nullptr;

std::string EscapeSQLText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

namespace {

constexpr const char* kFreeTdsDriver = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so";
constexpr const char* kPsqlOdbcDriver = "/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so";

SQLHENV Env(void* p) { return static_cast<SQLHENV>(p); }

// A value inside a connection string: braced when it holds a character that
// would end or change the attribute, with "}" doubled.
std::string OdbcValue(std::string_view value) {
  if (value.find_first_of(";{}= ") == std::string_view::npos) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// unixODBC reads odbcinst.ini from ODBCSYSINI. Debian's entry for psqlODBC
// switches its communication log on, which would write /tmp/psqlodbc_*.log
// for every connection; the pool names drivers by path and points ODBCSYSINI
// at a folder of its own with empty files.
void UsePrivateOdbcIni() {
  std::string folder = StrFmt("/tmp/kirv-odbc-%u", static_cast<unsigned>(getuid()));
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp == '/') {
    folder = StrFmt("%s/kirv-odbc-%u", tmp, static_cast<unsigned>(getuid()));
  }
  mkdir(folder.c_str(), 0700);
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return;
  for (const char* name : {"/odbcinst.ini", "/odbc.ini"}) {
    const std::string path = folder + name;
    if (access(path.c_str(), F_OK) != 0) std::ofstream(path).flush();
  }
  setenv("ODBCSYSINI", folder.c_str(), 1);
  setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The operation's statement line ("... Result %s", "SQLExec - %s", ...).
std::string SubjectLine(int kind, const std::string& subject) {
  switch (kind) {
    case 0: return StrFmt("SQLQuery(ClientDataSet) Result %s", subject.c_str());
    case 1: return StrFmt("SQLExec - %s", subject.c_str());
    default: return StrFmt("SQLExecPro - %s", subject.c_str());
  }
}

std::string ErrorLine(int kind, const std::string& message, const std::string& subject) {
  switch (kind) {
    case 0: return StrFmt("SQLQuery(ClientDataSet) Err %s - %s", message.c_str(), subject.c_str());
    case 1: return StrFmt("SQLExec Err %s - %s", message.c_str(), subject.c_str());
    default: return StrFmt("SQLExecPro Err %s - %s", message.c_str(), subject.c_str());
  }
}

bool IsLostState(const std::string& state) {
  return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

}  // namespace

// ---------------------------------------------------------------- pieces

struct TSQLConnPool::OdbcError {
  std::string state;
  std::string message;
  bool lost = false;
};

// A procedure's parameters as the database declares them, in their order.
struct TSQLConnPool::ProcParamList {
  struct Param {
    std::string name;  // without "@"
    SQLSMALLINT direction = SQL_PARAM_INPUT;
    SQLSMALLINT sql_type = SQL_VARCHAR;
    SQLULEN size = 0;
    SQLSMALLINT scale = 0;
    bool operator==(const Param&) const = default;
  };
  std::vector<Param> params;
  std::chrono::steady_clock::time_point read_at;
  // The call statement, prepared on first use with this list and used again
  // by later calls; dropped with the list when a call fails.
  std::unique_ptr<StatementHandle> stmt;
  bool prepared = false;
};

struct TSQLConnPool::Connection {
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;
  // The server process of a PostgreSQL connection, read before its first
  // catalog lookup (0: not known).
  int64_t backend_pid = 0;
  std::chrono::steady_clock::time_point last_used;
  // Parameter lists of the procedures this connection has called, by the
  // name the caller gave (case ignored). Only procedures found are kept, so
  // a missing one is looked up again on every call; the lists go with the
  // connection.
  std::unordered_map<std::string, ProcParamList, CaseInsensitiveHash, CaseInsensitiveEqual> procs;

  ~Connection() {
    procs.clear();  // their statements before the connection
    if (dbc != SQL_NULL_HDBC) {
      if (connected) SQLDisconnect(dbc);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
  }
};

// ---------------------------------------------------------------- life

TSQLConnPool::TSQLConnPool(TDataBaseChannel channel) : TSQLConnPool(channel, Timing{}) {}

TSQLConnPool::TSQLConnPool(TDataBaseChannel channel, const Timing& timing) : timing_(timing) {
  LogTo(GSqlLog, StrFmt("创建数据库连接池 %s", ""));
  LogTo(GSqlLog, StrFmt("读取配置文件信息 %s", ""));
  GetParameter(channel, config_);
  Start();
}

TSQLConnPool::TSQLConnPool(const TDBConfig& config, const Timing& timing) : config_(config), timing_(timing) {
  LogTo(GSqlLog, StrFmt("创建数据库连接池 %s", ""));
  LogTo(GSqlLog, StrFmt("读取配置文件信息 %s", ""));
  Start();
}

void TSQLConnPool::Start() {
  LogTo(GSqlLog, StrFmt("初始化连接 %s", ""));
  rewrite_ = SameText(config_.DriverID, "PG");
  ansi_texts_ = config_.DriverID == "MSSQL";
  // Once per process, before the first ODBC call and before worker threads
  // read the environment.
  static std::once_flag odbc_ini_once;
  std::call_once(odbc_ini_once, UsePrivateOdbcIni);
  SQLHENV env = SQL_NULL_HENV;
  if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    env_ = env;
  }
  LogTo(GSqlLog, StrFmt("Server:%s  Port:%d  Database:%s  ", config_.Server.c_str(), config_.Port,
                        config_.Database.c_str()));
  cleanup_ = std::thread([this] { CleanupLoop(); });
}

TSQLConnPool::~TSQLConnPool() {
  CancelRunning();
  {
    std::lock_guard<std::mutex> lock(cleanup_mutex_);
    cleanup_stop_ = true;
  }
  cleanup_wake_.notify_all();
  if (cleanup_.joinable()) cleanup_.join();
  {
    // Cancelled statements return at once; their connections come back here.
    // A statement that reached the server just after a cancel is cancelled
    // again on the next round.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!returned_.wait_for(lock, std::chrono::milliseconds(100), [this] { return lent_ == 0; })) {
      for (const Running& r : running_) SQLCancel(static_cast<SQLHSTMT>(r.stmt));
    }
  }
  idle_.clear();
  if (env_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, Env(env_));
}

std::string TSQLConnPool::ConnectionString(const TDBConfig& c) {
  if (c.DriverID == "MSSQL") {
    // "(local)" and "." are SQL Server's names for this machine.
    const std::string server = c.Server == "(local)" || c.Server == "." ? std::string("127.0.0.1") : c.Server;
    return StrFmt("Driver=%s;Server=%s;Port=%d;Database=%s;UID=%s;PWD=%s;TDS_Version=7.4;ClientCharset=UTF-8;",
                  kFreeTdsDriver, OdbcValue(server).c_str(), c.Port, OdbcValue(c.Database).c_str(),
                  OdbcValue(c.User_Name).c_str(), OdbcValue(c.Password).c_str());
  }
  if (SameText(c.DriverID, "PG")) {
    // Booleans as SQL_BIT; no communication or debug log files.
    return StrFmt(
        "Driver=%s;Server=%s;Port=%d;Database=%s;Uid=%s;Pwd=%s;BoolsAsChar=0;CommLog=0;Debug=0;"
        "UseDeclareFetch=1;Fetch=4096;",
        kPsqlOdbcDriver, OdbcValue(c.Server).c_str(), c.Port, OdbcValue(c.Database).c_str(),
        OdbcValue(c.User_Name).c_str(), OdbcValue(c.Password).c_str());
  }
  return StrFmt("Driver=%s;Server=%s;Port=%d;Database=%s;UID=%s;PWD=%s;CharacterSet=%s;",
                OdbcValue(c.DriverID).c_str(), OdbcValue(c.Server).c_str(), c.Port, OdbcValue(c.Database).c_str(),
                OdbcValue(c.User_Name).c_str(), OdbcValue(c.Password).c_str(),
                SameText(c.DriverID, "MYSQL") ? "gb2312" : "UTF8");
}

// ---------------------------------------------------------------- pool

std::unique_ptr<TSQLConnPool::Connection> TSQLConnPool::Borrow(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_) {
    error = "Connection pool is closing";
    return nullptr;
  }
  if (!idle_.empty()) {
    std::unique_ptr<Connection> conn = std::move(idle_.back());
    idle_.pop_back();
    ++lent_;
    return conn;
  }
  const int limit = std::max(1, config_.MaxPoolSize);
  if (lent_ >= limit) {
    error = StrFmt("All pooled connections in use (maximum %d)", limit);
    return nullptr;
  }
  ++lent_;
  return std::make_unique<Connection>();
}

bool TSQLConnPool::Connect(Connection& conn, OdbcError& error) {
  if (conn.connected) return true;
  if (env_ == nullptr) {
    error.message = "ODBC environment not available";
    return false;
  }
  if (conn.dbc == SQL_NULL_HDBC && !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, Env(env_), &conn.dbc))) {
    error.message = "ODBC connection handle not available";
    return false;
  }
  // A server that does not answer must not hold the caller's job forever.
  const int timeout_s = std::max(1, (config_.ConnTimeOut + 999) / 1000);
  SQLSetConnectAttr(conn.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(timeout_s)),
                    0);
  std::string cs = ConnectionString(config_);
  // psqlODBC sets the process locale while it connects (setlocale is not
  // safe against other threads doing the same): one connect at a time.
  static std::mutex connect_mutex;
  std::unique_lock<std::mutex> connecting(connect_mutex);
  SQLRETURN rc = SQLDriverConnect(conn.dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0,
                                  nullptr, SQL_DRIVER_NOPROMPT);
  connecting.unlock();
  std::fill(cs.begin(), cs.end(), '\0');
  if (!SQL_SUCCEEDED(rc)) {
    FigureAdd(TFigure::DbConnectsFailed);
    ReadDiag(SQL_HANDLE_DBC, conn.dbc, error.state, error.message);
    if (error.message.empty()) error.message = "Cannot connect to the database";
    return false;
  }
  conn.connected = true;
  return true;
}

void TSQLConnPool::GiveBack(std::unique_ptr<Connection> conn, bool discard) {
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --lent_;
    if (discard || closing_ || !conn->connected) {
      drop = std::move(conn);
    } else {
      conn->last_used = std::chrono::steady_clock::now();
      idle_.push_back(std::move(conn));
    }
  }
  returned_.notify_all();
  // `drop` disconnects here, outside the lock.
}

void TSQLConnPool::DropIdle() {
  std::vector<std::unique_ptr<Connection>> drop;
  std::lock_guard<std::mutex> lock(mutex_);
  drop.swap(idle_);
}

void TSQLConnPool::CleanupLoop() {
  std::unique_lock<std::mutex> wake(cleanup_mutex_);
  while (!cleanup_stop_) {
    cleanup_wake_.wait_for(wake, timing_.CleanupInterval, [this] { return cleanup_stop_; });
    if (cleanup_stop_) break;
    std::vector<std::unique_ptr<Connection>> expired;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      auto keep = std::stable_partition(idle_.begin(), idle_.end(), [&](const std::unique_ptr<Connection>& c) {
        return now - c->last_used < timing_.IdleExpiry;
      });
      for (auto it = keep; it != idle_.end(); ++it) expired.push_back(std::move(*it));
      idle_.erase(keep, idle_.end());
    }
    // Closed outside both locks: a disconnect may wait on the network.
    wake.unlock();
    expired.clear();
    wake.lock();
  }
}

int TSQLConnPool::PoolCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lent_;
}

int TSQLConnPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(idle_.size());
}

// Keeps a statement in the list that shut-down cancels, for as long as it
// runs; registers nothing once the pool is closing.
class TSQLConnPool::RunningStatement {
 public:
  // `backend`: the server process to cancel through the server as well (see
  // CancelRunning), or 0.
  RunningStatement(TSQLConnPool* pool, void* stmt, int64_t backend = 0) : pool_(pool), stmt_(stmt) {
    std::lock_guard<std::mutex> lock(pool_->mutex_);
    if (pool_->closing_) {
      stmt_ = nullptr;
      return;
    }
    pool_->running_.push_back({stmt_, backend});
  }
  ~RunningStatement() {
    if (stmt_ == nullptr) return;
    std::lock_guard<std::mutex> lock(pool_->mutex_);
    auto& running = pool_->running_;
    running.erase(std::remove_if(running.begin(), running.end(), [this](const Running& r) { return r.stmt == stmt_; }),
                  running.end());
  }
  RunningStatement(const RunningStatement&) = delete;
  RunningStatement& operator=(const RunningStatement&) = delete;
  bool Registered() const { return stmt_ != nullptr; }

 private:
  TSQLConnPool* pool_;
  void* stmt_;
};

void TSQLConnPool::CancelRunning() {
  std::vector<int64_t> backends;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    // SQLCancel is the one ODBC call meant to come from another thread while
    // the statement runs; the handle stays registered (and alive) until its
    // operation unregisters it under this lock.
    for (const Running& r : running_) {
      SQLCancel(static_cast<SQLHSTMT>(r.stmt));
      FigureAdd(TFigure::DbStatementsCancelled);
      if (r.backend > 0) backends.push_back(r.backend);
    }
  }
  CancelOnServer(backends);
}

// psqlODBC's SQLCancel reaches only a statement that the driver itself is
// executing, not the query behind a catalog function (the reading of a
// procedure's parameters): those are cancelled by the server, asked on a
// connection of their own that the pool does not keep.
void TSQLConnPool::CancelOnServer(const std::vector<int64_t>& backends) {
  if (backends.empty()) return;
  std::string sql = "SELECT 1";
  for (const int64_t pid : backends) sql += StrFmt(", pg_cancel_backend(%lld)", static_cast<long long>(pid));
  Connection conn;
  OdbcError error;
  StatementHandle handle;
  if (!Connect(conn, error) || !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &handle.get()))) return;
  SQLExecDirect(handle.get(), reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS);
}

std::string TSQLConnPool::StatementText(std::string_view sql) const {
  if (rewrite_) return RewriteTSqlForPostgres(sql);
  // SQL texts are handed over in the ANSI code page: what it cannot hold
  // arrives as "?", exactly as for the card system's other programs.
  if (ansi_texts_) return AnsiToUtf8(Utf8ToAnsi(sql));
  return std::string(sql);
}

// ---------------------------------------------------------------- operations

void TSQLConnPool::LogOpError(OpKind kind, std::string_view message, std::string_view subject) {
  LogTo(GSqlLog, ErrorLine(static_cast<int>(kind), OneLine(std::string(message)), std::string(subject)));
}

template <typename Body>
bool TSQLConnPool::Run(OpKind kind, std::string_view subject, Body&& body) {
  for (;;) {
    std::string refused;
    std::unique_ptr<Connection> conn = Borrow(refused);
    if (!conn) {
      LogOpError(kind, refused, subject);
      return false;
    }
    OdbcError error;
    bool ok = false;
    try {
      ok = Connect(*conn, error) && body(*conn, error);
    } catch (const std::exception& e) {
      error.message = e.what();
    }
    if (ok) {
      GiveBack(std::move(conn), false);
      return true;
    }
    // A connection the server dropped fails once with a connection state,
    // or reports itself dead: it goes, and so do the idle ones opened with it.
    if (!error.lost && conn->connected) {
      SQLUINTEGER dead = SQL_CD_FALSE;
      if (SQL_SUCCEEDED(SQLGetConnectAttr(conn->dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
          dead == SQL_CD_TRUE) {
        error.lost = true;
      }
    }
    if (conn->connected && IsLostState(error.state)) error.lost = true;
    const bool lost = error.lost;
    GiveBack(std::move(conn), lost);
    const std::string message = OneLine(error.message);
    LogTo(GSqlLog, StrFmt("FrieDac Conn Error - %s", message.c_str()));
    if (lost) {
      DropIdle();
      LogTo(GSqlLog, StrFmt("FrieDac Conn Recover - %s", message.c_str()));
      // The grant is shared by all connections and reset only by a refusal.
      int32_t count = fReTryCount.load();
      bool retry = false;
      while (true) {
        if (count < 3) {
          if (fReTryCount.compare_exchange_weak(count, count + 1)) {
            retry = true;
            break;
          }
        } else if (fReTryCount.compare_exchange_weak(count, 0)) {
          break;
        }
      }
      bool closing = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closing = closing_;
      }
      if (retry && !closing) continue;
      LogTo(GSqlLog, "FrieDac Conn Lost");
    }
    LogOpError(kind, message, subject);
    return false;
  }
}

bool TSQLConnPool::SQLQuery(std::string_view sql, TResultTable& table, bool bNeedRecordLog) {
  if (bNeedRecordLog) LogTo(GSqlLog, SubjectLine(0, std::string(sql)));
  const std::string text = StatementText(sql);
  return Run(OpKind::Query, sql, [&](Connection& conn, OdbcError& error) {
    return QueryInto(conn, text, &table, error);
  });
}

bool TSQLConnPool::SQLQuery(std::string_view sql, std::unique_ptr<TResultTable>& table, bool bNeedRecordLog) {
  if (!table) table = std::make_unique<TResultTable>();
  return SQLQuery(sql, *table, bNeedRecordLog);
}

bool TSQLConnPool::SQLExec(std::string_view sql, bool bNeedRecordLog) {
  if (sql.empty()) return false;
  if (bNeedRecordLog) LogTo(GSqlLog, SubjectLine(1, std::string(sql)));
  const std::string text = StatementText(sql);
  return Run(OpKind::Exec, sql, [&](Connection& conn, OdbcError& error) {
    return QueryInto(conn, text, nullptr, error);
  });
}

bool TSQLConnPool::SQLExec(std::string_view sql, TResultTable& table, bool bNeedRecordLog) {
  if (sql.empty()) return false;
  if (bNeedRecordLog) LogTo(GSqlLog, SubjectLine(1, std::string(sql)));
  const std::string text = StatementText(sql);
  return Run(OpKind::Exec, sql, [&](Connection& conn, OdbcError& error) {
    return QueryInto(conn, text, &table, error);
  });
}

bool TSQLConnPool::SQLExec(std::string_view sql, std::unique_ptr<TResultTable>& table, bool bNeedRecordLog) {
  if (sql.empty()) return false;
  if (!table) table = std::make_unique<TResultTable>();
  return SQLExec(sql, *table, bNeedRecordLog);
}

bool TSQLConnPool::SQLExecPro(std::string_view proc, const TDBParams& params, std::string& sResult, bool AHaveRet,
                              bool bNeedRecordLog) {
  sResult.clear();
  if (proc.empty()) return false;
  if (bNeedRecordLog) LogTo(GSqlLog, SubjectLine(2, std::string(proc)));
  return Run(OpKind::ExecPro, proc, [&](Connection& conn, OdbcError& error) {
    sResult.clear();
    return CallProcedure(conn, proc, params, &sResult, AHaveRet, nullptr, error);
  });
}

bool TSQLConnPool::SQLExecPro(std::string_view proc, const TDBParams& params, TResultTable& table,
                              bool bNeedRecordLog) {
  if (proc.empty()) return false;
  if (bNeedRecordLog) LogTo(GSqlLog, SubjectLine(2, std::string(proc)));
  return Run(OpKind::ExecPro, proc, [&](Connection& conn, OdbcError& error) {
    return CallProcedure(conn, proc, params, nullptr, false, &table, error);
  });
}

bool TSQLConnPool::SQLExecPro(std::string_view proc, const TDBParams& params, std::unique_ptr<TResultTable>& table,
                              bool bNeedRecordLog) {
  if (proc.empty()) return false;
  if (!table) table = std::make_unique<TResultTable>();
  return SQLExecPro(proc, params, *table, bNeedRecordLog);
}

bool TSQLConnPool::QueryInto(Connection& conn, const std::string& text, TResultTable* table, OdbcError& error) {
  if (table != nullptr) table->Clear();
  StatementHandle handle;
  SQLHSTMT& stmt = handle.get();
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &stmt))) {
    ReadDiag(SQL_HANDLE_DBC, conn.dbc, error.state, error.message);
    if (error.message.empty()) error.message = "Cannot allocate a statement";
    return false;
  }
  auto fail = [&](SQLRETURN) {
    ReadDiag(SQL_HANDLE_STMT, stmt, error.state, error.message);
    if (error.message.empty()) error.message = "Statement failed";
    return false;
  };
  RunningStatement running(this, stmt);
  if (!running.Registered()) {
    error.message = "Connection pool is closing";
    return false;
  }
  SQLRETURN rc = SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS);
  if (rc == SQL_NO_DATA) return true;  // a statement that changed no row
  if (!SQL_SUCCEEDED(rc)) return fail(rc);

  // The first result with columns is the one handed back.
  SQLSMALLINT cols = 0;
  while (true) {
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &cols))) return fail(SQL_ERROR);
    if (cols > 0) break;
    rc = SQLMoreResults(stmt);
    if (rc == SQL_NO_DATA) return true;
    if (!SQL_SUCCEEDED(rc)) return fail(rc);
  }
  if (table == nullptr) {
    while (SQL_SUCCEEDED(rc = SQLMoreResults(stmt))) {
    }
    return rc == SQL_NO_DATA ? true : fail(rc);
  }

  rc = FetchResult(stmt, cols, *table);
  if (!SQL_SUCCEEDED(rc)) return fail(rc);
  while (SQL_SUCCEEDED(SQLMoreResults(stmt))) {
  }
  return true;
}

// ---------------------------------------------------------------- procedures

namespace {

struct ProcParam {
  std::string name;  // without "@"
  SQLSMALLINT direction = SQL_PARAM_INPUT;
  SQLSMALLINT sql_type = SQL_VARCHAR;
  SQLULEN size = 0;
  SQLSMALLINT scale = 0;
  std::string buffer;
  SQLLEN ind = SQL_NULL_DATA;
};

std::string StripAt(std::string_view name) {
  if (!name.empty() && name[0] == '@') name.remove_prefix(1);
  return std::string(name);
}

std::string ValueText(const TSQLValue& v, bool& is_null) {
  is_null = false;
  if (std::holds_alternative<std::monostate>(v)) {
    is_null = true;
    return std::string();
  }
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return StrFmt("%.15g", *d);
  return std::get<std::string>(v);
}

}  // namespace

bool TSQLConnPool::CallProcedure(Connection& conn, std::string_view proc, const TDBParams& params,
                                 std::string* sResult, bool AHaveRet, TResultTable* table, OdbcError& error) {
  if (table != nullptr) table->Clear();
  std::string name(proc);
  std::string schema;
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) {
    schema = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  if (rewrite_) {
    schema = RewriteTSqlForPostgres(schema);
    name = RewriteTSqlForPostgres(name);
  }
  auto not_found = [&]() {
    error.state.clear();
    error.message = StrFmt("Stored procedure '%s' not found", std::string(proc).c_str());
    return false;
  };

  auto cached = conn.procs.find(proc);
  if (cached != conn.procs.end() &&
      std::chrono::steady_clock::now() - cached->second.read_at >= timing_.ProcParamsLifetime) {
    // Read again now and then, so a procedure altered in a way that still
    // accepts the old call does not keep its old list on a busy connection.
    conn.procs.erase(cached);
    cached = conn.procs.end();
  }
  if (cached == conn.procs.end()) {
    ProcParamList list;
    bool exists = false;
    if (!ReadProcParams(conn, schema, name, list, exists, error)) return false;
    if (!exists) return not_found();
    auto kept = conn.procs.insert_or_assign(std::string(proc), std::move(list)).first;
    if (ExecuteCall(conn, schema, name, params, kept->second, sResult, AHaveRet, table, error)) return true;
    conn.procs.erase(kept);
    return false;
  }

  if (ExecuteCall(conn, schema, name, params, cached->second, sResult, AHaveRet, table, error)) return true;
  // The call failed with a list read earlier: the procedure may have been
  // dropped or re-created with other parameters since. A lost connection or
  // a closing pool fails as it is (the connection and its lists go).
  const std::vector<ProcParamList::Param> old = std::move(cached->second.params);
  conn.procs.erase(cached);
  if (error.lost || IsLostState(error.state)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return false;
  }
  OdbcError failed = std::move(error);
  error = OdbcError{};
  ProcParamList fresh;
  bool exists = false;
  if (!ReadProcParams(conn, schema, name, fresh, exists, error)) {
    error = std::move(failed);
    return false;
  }
  if (!exists) return not_found();
  auto kept = conn.procs.insert_or_assign(std::string(proc), std::move(fresh)).first;
  if (kept->second.params == old) {
    // Same procedure: the failure is its own.
    error = std::move(failed);
    return false;
  }
  // A call bound to the old list is refused by the server before the
  // procedure runs; the call is made once more with the list it has now.
  if (table != nullptr) table->Clear();
  if (sResult != nullptr) sResult->clear();
  if (ExecuteCall(conn, schema, name, params, kept->second, sResult, AHaveRet, table, error)) return true;
  conn.procs.erase(kept);
  return false;
}

bool TSQLConnPool::ReadProcParams(Connection& conn, const std::string& schema_in, const std::string& name_in,
                                  ProcParamList& list, bool& exists, OdbcError& error) {
  std::string schema = schema_in;
  std::string name = name_in;
  list.params.clear();
  list.read_at = std::chrono::steady_clock::now();
  exists = false;
  StatementHandle handle;
  SQLHSTMT& stmt = handle.get();
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &stmt))) {
    ReadDiag(SQL_HANDLE_DBC, conn.dbc, error.state, error.message);
    return false;
  }
  SQLSetStmtAttr(stmt, SQL_ATTR_METADATA_ID, reinterpret_cast<SQLPOINTER>(SQL_TRUE), 0);
  // The catalog lookups are statements on the server like any other and can
  // wait on it as long: a stop cancels them too (on PostgreSQL through the
  // server, which needs the connection's server process).
  if (rewrite_ && conn.backend_pid == 0) {
    TResultTable pid;
    if (!QueryInto(conn, "SELECT pg_backend_pid()", &pid, error)) return false;
    if (pid.RecordCount() > 0) conn.backend_pid = pid.AsInt64(0, 0);
  }
  RunningStatement running(this, stmt, conn.backend_pid);
  if (!running.Registered()) {
    error.message = "Connection pool is closing";
    return false;
  }
  auto* schema_ptr = schema.empty() ? nullptr : reinterpret_cast<SQLCHAR*>(schema.data());
  const SQLSMALLINT schema_len = schema.empty() ? 0 : SQL_NTS;
  SQLRETURN rc = SQLProcedureColumns(stmt, nullptr, 0, schema_ptr, schema_len,
                                     reinterpret_cast<SQLCHAR*>(name.data()), SQL_NTS, nullptr, 0);
  if (!SQL_SUCCEEDED(rc)) {
    ReadDiag(SQL_HANDLE_STMT, stmt, error.state, error.message);
    return false;
  }
  while (SQL_SUCCEEDED(rc = SQLFetch(stmt))) {
    exists = true;
    char col_name[256] = {0};
    SQLLEN ind = 0;
    SQLSMALLINT dir = 0, type = 0, scale = 0;
    SQLINTEGER size = 0;
    SQLGetData(stmt, 4, SQL_C_CHAR, col_name, sizeof col_name, &ind);
    SQLGetData(stmt, 5, SQL_C_SSHORT, &dir, 0, &ind);
    SQLGetData(stmt, 6, SQL_C_SSHORT, &type, 0, &ind);
    SQLGetData(stmt, 8, SQL_C_SLONG, &size, 0, &ind);
    if (ind == SQL_NULL_DATA) size = 0;
    SQLGetData(stmt, 10, SQL_C_SSHORT, &scale, 0, &ind);
    if (ind == SQL_NULL_DATA) scale = 0;
    if (dir == SQL_RESULT_COL) continue;
    ProcParamList::Param p;
    p.name = StripAt(col_name);
    p.direction = dir;
    p.sql_type = type;
    p.size = size > 0 ? static_cast<SQLULEN>(size) : 0;
    p.scale = scale;
    list.params.push_back(std::move(p));
  }
  if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) {
    ReadDiag(SQL_HANDLE_STMT, stmt, error.state, error.message);
    return false;
  }
  if (!exists) {
    // A procedure without parameters lists nothing: ask whether it exists.
    SQLFreeStmt(stmt, SQL_CLOSE);
    rc = SQLProcedures(stmt, nullptr, 0, schema_ptr, schema_len, reinterpret_cast<SQLCHAR*>(name.data()), SQL_NTS);
    if (SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(SQLFetch(stmt))) exists = true;
  }
  return true;
}

bool TSQLConnPool::ExecuteCall(Connection& conn, const std::string& schema, const std::string& name,
                               const TDBParams& params, ProcParamList& list, std::string* sResult,
                               bool AHaveRet, TResultTable* table, OdbcError& error) {
  std::vector<ProcParam> plist;
  plist.reserve(list.params.size());
  for (const ProcParamList::Param& declared : list.params) {
    ProcParam p;
    p.name = declared.name;
    p.direction = declared.direction;
    p.sql_type = declared.sql_type;
    p.size = declared.size;
    p.scale = declared.scale;
    plist.push_back(std::move(p));
  }

  // Copy the caller's values by name into input and input-output parameters.
  for (const TDBParam& given : params) {
    const std::string wanted = StripAt(given.Name);
    for (ProcParam& p : plist) {
      if (!SameText(p.name, wanted)) continue;
      if (p.direction == SQL_PARAM_INPUT || p.direction == SQL_PARAM_INPUT_OUTPUT) {
        bool is_null = false;
        p.buffer = ValueText(given.Value, is_null);
        if (ansi_texts_) p.buffer = AnsiToUtf8(Utf8ToAnsi(p.buffer));
        p.ind = is_null ? SQL_NULL_DATA : static_cast<SQLLEN>(p.buffer.size());
      }
      break;
    }
  }

  std::string call = "{";
  size_t first = 0;
  if (!plist.empty() && plist[0].direction == SQL_RETURN_VALUE) {
    call += "? = ";
    first = 1;
  }
  call += "call " + (schema.empty() ? name : schema + "." + name) + "(";
  for (size_t i = first; i < plist.size(); ++i) call += i == first ? "?" : ",?";
  call += ")}";

  if (!list.stmt) {
    auto handle = std::make_unique<StatementHandle>();
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &handle->get()))) {
      ReadDiag(SQL_HANDLE_DBC, conn.dbc, error.state, error.message);
      return false;
    }
    list.stmt = std::move(handle);
    list.prepared = false;
  }
  SQLHSTMT stmt = list.stmt->get();
  // The statement keeps its preparation between calls, but neither a result
  // nor the buffers of this call.
  struct Release {
    SQLHSTMT stmt;
    ~Release() {
      SQLFreeStmt(stmt, SQL_CLOSE);
      SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    }
  } release{stmt};
  auto fail = [&]() {
    ReadDiag(SQL_HANDLE_STMT, stmt, error.state, error.message);
    if (error.message.empty()) error.message = "Procedure call failed";
    return false;
  };
  // Registered from the preparation on: a driver may ask the server about
  // the statement while preparing it, and a stop must be able to cut that off.
  RunningStatement running(this, stmt);
  if (!running.Registered()) {
    error.message = "Connection pool is closing";
    return false;
  }
  if (!list.prepared) {
    if (!SQL_SUCCEEDED(SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(call.data()), SQL_NTS))) return fail();
    list.prepared = true;
  }
  for (size_t i = 0; i < plist.size(); ++i) {
    ProcParam& p = plist[i];
    const bool output = p.direction != SQL_PARAM_INPUT;
    if (output) {
      // Room for the value that comes back.
      const size_t room = std::max<size_t>(4096, p.buffer.size() + 1);
      p.buffer.resize(room, '\0');
    } else if (p.buffer.empty()) {
      p.buffer.push_back('\0');
    }
    const SQLSMALLINT io = p.direction == SQL_PARAM_INPUT          ? SQL_PARAM_INPUT
                           : p.direction == SQL_PARAM_INPUT_OUTPUT ? SQL_PARAM_INPUT_OUTPUT
                                                                   : SQL_PARAM_OUTPUT;
    SQLULEN size = p.size;
    if (size == 0 || size > 8000) size = std::max<SQLULEN>(1, p.ind > 0 ? static_cast<SQLULEN>(p.ind) : 255);
    const SQLRETURN rc = SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), io, SQL_C_CHAR, p.sql_type, size,
                                          p.scale, p.buffer.data(), static_cast<SQLLEN>(p.buffer.size()), &p.ind);
    if (!SQL_SUCCEEDED(rc)) return fail();
  }

  SQLRETURN rc = SQLExecute(stmt);
  if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) return fail();

  if (table != nullptr && rc != SQL_NO_DATA) {
    SQLSMALLINT cols = 0;
    // Result rows of the call: fetched like a query's.
    while (SQL_SUCCEEDED(SQLNumResultCols(stmt, &cols)) && cols == 0) {
      rc = SQLMoreResults(stmt);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return fail();
    }
    if (cols > 0) {
      rc = FetchResult(stmt, cols, *table);
      if (!SQL_SUCCEEDED(rc)) return fail();
    }
  }
  // Output parameters are complete once every result has been read.
  while (SQL_SUCCEEDED(rc = SQLMoreResults(stmt))) {
  }
  if (rc != SQL_NO_DATA) return fail();

  if (AHaveRet && sResult != nullptr) {
    for (size_t i = plist.size(); i-- > 0;) {
      const ProcParam& p = plist[i];
      if (p.direction == SQL_PARAM_OUTPUT || p.direction == SQL_PARAM_INPUT_OUTPUT) {
        *sResult = p.ind == SQL_NULL_DATA || p.ind < 0
                       ? std::string()
                       : std::string(p.buffer.data(), std::min(static_cast<size_t>(p.ind), p.buffer.size()));
        break;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------- global

bool InitSQLPool() {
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
  std::unique_ptr<TSQLConnPool> pool(GSQLPool);
  GSQLPool = nullptr;
}

}  // namespace kirv
