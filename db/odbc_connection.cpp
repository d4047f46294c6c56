#include "db/odbc_connection.h"

#include <algorithm>
#include <mutex>

#include "common/figures.h"
#include "common/platform/odbc_text.h"
#include "db/connection_string.h"

namespace kirv::odbc {

bool IsLostState(const std::string& state) {
  return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

Connection::~Connection() {
  procs.clear();  // their statements before the connection
  if (dbc != SQL_NULL_HDBC) {
    if (connected) SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  }
}

bool Connect(SQLHENV env, const TDBConfig& config, Connection& conn, Error& error) {
  if (conn.connected) return true;
  if (env == SQL_NULL_HENV) {
    error.message = "ODBC environment not available";
    return false;
  }
  if (conn.dbc == SQL_NULL_HDBC && !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &conn.dbc))) {
    error.message = "ODBC connection handle not available";
    return false;
  }
  // A server that does not answer must not hold the caller's job forever.
  const int timeout_s = std::max(1, (config.ConnTimeOut + 999) / 1000);
  SQLSetConnectAttr(conn.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(timeout_s)),
                    0);
  std::string cs = ConnectionString(config);
  if (cs.empty()) {
    error.message = DriverRefusal(config);
    return false;
  }
  // psqlODBC sets the process locale while it connects (setlocale is not
  // safe against other threads doing the same): one connect at a time.
  static std::mutex connect_mutex;
  std::unique_lock<std::mutex> connecting(connect_mutex);
  SQLRETURN rc = platform::odbc_text::DriverConnect(conn.dbc, cs);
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

bool ReportsDead(const Connection& conn) {
  SQLUINTEGER dead = SQL_CD_FALSE;
  return SQL_SUCCEEDED(SQLGetConnectAttr(conn.dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) && dead == SQL_CD_TRUE;
}

}  // namespace kirv::odbc
