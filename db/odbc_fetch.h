// Small ODBC pieces of the pool: diagnostics, a statement handle that frees
// itself, and the fetch of a result into a TResultTable with cells typed by
// the columns' SQL types.
#pragma once

#include <cstdint>
#include <string>

#include "common/platform/odbc_api.h"
#include "db/result_table.h"

namespace kirv::odbc {

// Collects up to four diagnostic records of a handle into one line
// ("[SQLSTATE] text; ..."); `state` gets the first record's SQLSTATE.
void ReadDiag(SQLSMALLINT type, SQLHANDLE handle, std::string& state, std::string& message);

// A statement handle that frees itself and is known to the pool while it
// runs, so that CancelRunning can reach it.
class StatementHandle {
 public:
  StatementHandle() = default;
  ~StatementHandle() {
    if (stmt_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
  }
  SQLHSTMT& get() { return stmt_; }

 private:
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

// Parses a decimal text into units of 1/10000, rounding half away from zero
// at the fifth decimal. False when it is no plain decimal or does not fit.
bool ParseMoneyText(const char* s, int64_t& units);

// Describes the `cols` columns of the statement's current result, then
// fetches every row into `table` (cleared first by the caller). Returns
// SQL_SUCCESS, or the failing return code with the diagnostics left on the
// statement.
SQLRETURN FetchResult(SQLHSTMT stmt, SQLSMALLINT cols, TResultTable& table);

}  // namespace kirv::odbc
