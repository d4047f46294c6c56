/*
 * Runs one statement text on a handle of its own: allocate, register, execute, then step through
 * the results until one has columns. That result goes to FetchResult, and failures reported
 * through the local fail helper carry the driver's diagnostic or a fixed fallback text.
 */
#include "db/odbc_statement.h"

#include "common/platform/odbc_text.h"

namespace kirv::odbc {

bool ExecuteInto(Connection& conn, TRunningStatements& running, const std::string& text, TResultTable* table,
                 Error& error) {
  if (table != nullptr) table->Clear();
  StatementHandle handle;
  SQLHSTMT& stmt = handle.get();
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &stmt))) {
    ReadDiag(SQL_HANDLE_DBC, conn.dbc, error.state, error.message);
    if (error.message.empty()) error.message = "Cannot allocate a statement";
    return false;
  }
  auto fail = [&]() {
    ReadDiag(SQL_HANDLE_STMT, stmt, error.state, error.message);
    if (error.message.empty()) error.message = "Statement failed";
    return false;
  };
  // Declared after the handle, so it is destroyed before it: the registration ends while the
  // statement handle still exists.
  RunningStatement registered(running, stmt);
  if (!registered.Registered()) {
    error.message = "Connection pool is closing";
    return false;
  }
  SQLRETURN rc = platform::odbc_text::ExecDirect(stmt, text);
  if (rc == SQL_NO_DATA) return true;  // a statement that changed no row
  if (!SQL_SUCCEEDED(rc)) return fail();

  // The first result with columns is the one handed back.
  SQLSMALLINT cols = 0;
  while (true) {
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt, &cols))) return fail();
    if (cols > 0) break;
    rc = SQLMoreResults(stmt);
    if (rc == SQL_NO_DATA) return true;
    if (!SQL_SUCCEEDED(rc)) return fail();
  }
  if (table == nullptr) {
    // Reading on to SQL_NO_DATA matters: an error in a later statement of a batch surfaces only
    // from SQLMoreResults.
    while (SQL_SUCCEEDED(rc = SQLMoreResults(stmt))) {
    }
    return rc == SQL_NO_DATA ? true : fail();
  }

  rc = FetchResult(stmt, cols, *table);
  if (!SQL_SUCCEEDED(rc)) return fail();
  while (SQL_SUCCEEDED(SQLMoreResults(stmt))) {
  }
  return true;
}

}  // namespace kirv::odbc
