// The connection pool: lending and giving back connections, idle expiry,
// recovery of lost connections, cancellation at stop, and the operations'
// log lines.
#include "db/sql_conn_pool.h"

#include <algorithm>

#include "common/log.h"
#include "common/text.h"
#include "common/platform/odbc_api.h"
#include "common/platform/odbc_settings.h"
#include "db/odbc_statement.h"
#include "db/procedure_call.h"
#include "db/tsql_rewriter.h"

namespace kirv {

TSQLConnPool* GSQLPool = nullptr;

namespace {

SQLHENV Env(void* p) { return static_cast<SQLHENV>(p); }

}  // namespace

// ---------------------------------------------------------------- life

TSQLConnPool::TSQLConnPool(TDataBaseChannel channel) : TSQLConnPool(channel, Timing{}) {}

TSQLConnPool::TSQLConnPool(TDataBaseChannel channel, const Timing& timing)
    : timing_(timing), outage_(timing.OutageClockMs) {
  LogTo(GSqlLog, StrFmt("创建数据库连接池 %s", ""));
  LogTo(GSqlLog, StrFmt("读取配置文件信息 %s", ""));
  GetParameter(channel, config_);
  Start();
}

TSQLConnPool::TSQLConnPool(const TDBConfig& config, const Timing& timing)
    : config_(config), timing_(timing), outage_(timing.OutageClockMs) {
  LogTo(GSqlLog, StrFmt("创建数据库连接池 %s", ""));
  LogTo(GSqlLog, StrFmt("读取配置文件信息 %s", ""));
  Start();
}

void TSQLConnPool::Start() {
  LogTo(GSqlLog, StrFmt("初始化连接 %s", ""));
  rewrite_ = SameText(config_.DriverID, "PG");
  ansi_texts_ = config_.DriverID == "MSSQL";
  procedures_ = std::make_unique<odbc::TProcedureCall>(
      odbc::TProcedureCall::Settings{rewrite_, ansi_texts_, timing_.ProcParamsLifetime}, running_);
  platform::UsePrivateOdbcSettings();
  SQLHENV env = SQL_NULL_HENV;
  if (SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    // ODBC wants the version declared before any connection handle is allocated on the
    // environment.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    env_ = env;
  }
  LogTo(GSqlLog,
        StrFmt("Server:%s  Port:%d  Database:%s  ", config_.Server.c_str(), config_.Port, config_.Database.c_str()));
  cleanup_ = std::thread([this] { CleanupLoop(); });
}

TSQLConnPool::~TSQLConnPool() {
  // Closing comes first: once the wait below holds mutex_, Borrow refuses and GiveBack keeps
  // nothing, so lent_ can only fall.
  CancelRunning();
  {
    // Without this lock the flag could change between the loop's test and its sleep, and the
    // wake-up would be missed for a whole CleanupInterval.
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
      running_.CancelAgain();
    }
  }
  // ODBC does not free an environment that still has connections, so the idle ones close first.
  idle_.clear();
  if (env_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, Env(env_));
}

// ---------------------------------------------------------------- pool

std::unique_ptr<TSQLConnPool::Connection> TSQLConnPool::Borrow(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_.Closing()) {
    error = "Connection pool is closing";
    return nullptr;
  }
  if (!idle_.empty()) {
    // The most recently returned connection is lent first, so under light load the older ones stay
    // idle long enough to expire.
    std::unique_ptr<Connection> conn = std::move(idle_.back());
    idle_.pop_back();
    ++lent_;
    return conn;
  }
  const int limit = std::max(1, config_.MaxPoolSize);
  // No idle connection is left here, so lent_ alone is measured against the limit: with a limit of
  // 3 and 3 lent, the fourth caller is refused.
  if (lent_ >= limit) {
    error = StrFmt("All pooled connections in use (maximum %d)", limit);
    return nullptr;
  }
  ++lent_;
  return std::make_unique<Connection>();
}

// Every connection Borrow hands out must come back here once: otherwise lent_ stays too high,
// which uses up a place under the limit and keeps the destructor waiting.
void TSQLConnPool::GiveBack(std::unique_ptr<Connection> conn, bool discard) {
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --lent_;
    if (discard || running_.Closing() || !conn->connected) {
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
  // Declared before the lock so that it is destroyed after it: the connections close once mutex_
  // is free.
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
      // The order is kept, so the back stays the latest returned. With the default timing, a
      // connection returned just after a check is about 288000 ms old at the eighth check and
      // stays, then goes at the ninth, at about 324000 ms.
      auto keep = std::stable_partition(idle_.begin(), idle_.end(), [&](const std::unique_ptr<Connection>& c) {
        return now - c->last_used < timing_.IdleExpiry;
      });
      for (auto it = keep; it != idle_.end(); ++it) expired.push_back(std::move(*it));
      idle_.erase(keep, idle_.end());
    }
    // Closed outside both locks: a disconnect may wait on the network.
    wake.unlock();
    expired.clear();
    // A stop signalled during the disconnects finds nobody waiting; the loop test sees
    // cleanup_stop_ once the lock is held again.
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

void TSQLConnPool::CancelRunning() { running_.CloseAndCancel(); }

// The rewriter takes precedence over the ANSI step. The latter converts to the code page and back,
// so its result is UTF-8 again and plain ASCII comes out unchanged.
std::string TSQLConnPool::StatementText(std::string_view sql) const {
  if (rewrite_) return RewriteTSqlForPostgres(sql);
  // SQL texts are handed over in the ANSI code page: what it cannot hold
  // arrives as "?", exactly as for the card system's other programs.
  if (ansi_texts_) return AnsiToUtf8(Utf8ToAnsi(sql));
  return std::string(sql);
}

}  // namespace kirv
