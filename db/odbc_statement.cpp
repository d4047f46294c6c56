#include "db/odbc_statement.h"

#include <algorithm>

#include "common/platform/odbc_text.h"

namespace kirv::odbc {

namespace {

// An input text parameter's buffer and length, alive until the statement
// has run.
struct TBoundText {
  std::string bytes;
  SQLLEN length = 0;
};

bool BindTexts(SQLHSTMT stmt, const std::vector<std::string>& args, std::vector<TBoundText>& bound) {
  bound.resize(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    TBoundText& b = bound[i];
    b.bytes = platform::odbc_text::ToDriverText(args[i]);
    b.length = static_cast<SQLLEN>(b.bytes.size());
    // The driver reads the buffer, never past the length; an empty text
    // still needs one.
    b.bytes.push_back('\0');
    b.bytes.push_back('\0');
    const SQLULEN size = std::max<SQLULEN>(1, static_cast<SQLULEN>(args[i].size()));
    const SQLRETURN rc =
        SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, platform::odbc_text::kTextCType,
                         platform::odbc_text::kTextSqlType, size, 0, b.bytes.data(), b.length, &b.length);
    if (!SQL_SUCCEEDED(rc)) return false;
  }
  return true;
}

}  // namespace

bool ExecuteInto(Connection& conn, TRunningStatements& running, const std::string& text, TResultTable* table,
                 Error& error, const std::vector<std::string>& args) {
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
  RunningStatement registered(running, stmt);
  if (!registered.Registered()) {
    error.message = "Connection pool is closing";
    return false;
  }
  std::vector<TBoundText> bound;
  if (!BindTexts(stmt, args, bound)) return fail();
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
