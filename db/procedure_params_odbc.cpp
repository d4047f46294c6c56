// A procedure's parameter list through the driver's catalog call
// (SQLProcedureColumns), for the drivers other than psqlODBC.
#include <algorithm>

#include "common/platform/odbc_text.h"
#include "db/procedure_params.h"

namespace kirv::odbc {

namespace {

namespace odbc_text = platform::odbc_text;

// The size of a character unit, and so of the terminator, in the buffers.
constexpr size_t kTextUnit = odbc_text::kTextCType == SQL_C_WCHAR ? sizeof(SQLWCHAR) : 1;

}  // namespace

std::string StripAt(std::string_view name) {
  if (!name.empty() && name[0] == '@') name.remove_prefix(1);
  return std::string(name);
}

bool ReadParamsByOdbcCatalog(Connection& conn, TRunningStatements& running, const std::string& schema,
                             const std::string& name, std::vector<ProcParamList::Param>& params, bool& exists,
                             Error& error) {
  params.clear();
  exists = false;
  StatementHandle handle;
  SQLHSTMT& stmt = handle.get();
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &stmt))) {
    ReadDiag(SQL_HANDLE_DBC, conn.dbc, error.state, error.message);
    return false;
  }
  SQLSetStmtAttr(stmt, SQL_ATTR_METADATA_ID, reinterpret_cast<SQLPOINTER>(SQL_TRUE), 0);
  // The catalog lookups are statements on the server like any other and can
  // wait on it as long: a stop cancels them too.
  RunningStatement registered(running, stmt);
  if (!registered.Registered()) {
    error.message = "Connection pool is closing";
    return false;
  }
  SQLRETURN rc = odbc_text::ProcedureColumns(stmt, schema, name);
  if (!SQL_SUCCEEDED(rc)) {
    ReadDiag(SQL_HANDLE_STMT, stmt, error.state, error.message);
    return false;
  }
  while (SQL_SUCCEEDED(rc = SQLFetch(stmt))) {
    exists = true;
    alignas(SQLWCHAR) char col_name[512] = {0};
    SQLLEN ind = 0;
    SQLSMALLINT dir = 0, type = 0, scale = 0;
    SQLINTEGER size = 0;
    SQLGetData(stmt, 4, odbc_text::kTextCType, col_name, sizeof col_name, &ind);
    const size_t name_size = ind > 0 ? std::min(static_cast<size_t>(ind), sizeof col_name - kTextUnit) : 0;
    const std::string param_name(odbc_text::FromDriverText(std::string_view(col_name, name_size)));
    SQLGetData(stmt, 5, SQL_C_SSHORT, &dir, 0, &ind);
    SQLGetData(stmt, 6, SQL_C_SSHORT, &type, 0, &ind);
    SQLGetData(stmt, 8, SQL_C_SLONG, &size, 0, &ind);
    if (ind == SQL_NULL_DATA) size = 0;
    SQLGetData(stmt, 10, SQL_C_SSHORT, &scale, 0, &ind);
    if (ind == SQL_NULL_DATA) scale = 0;
    if (dir == SQL_RESULT_COL) continue;
    params.push_back({StripAt(param_name), dir, type, size > 0 ? static_cast<SQLULEN>(size) : 0, scale});
  }
  if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) {
    ReadDiag(SQL_HANDLE_STMT, stmt, error.state, error.message);
    return false;
  }
  if (!exists) {
    // A procedure without parameters lists nothing: ask whether it exists.
    SQLFreeStmt(stmt, SQL_CLOSE);
    rc = odbc_text::Procedures(stmt, schema, name);
    if (SQL_SUCCEEDED(rc) && SQL_SUCCEEDED(SQLFetch(stmt))) exists = true;
  }
  return true;
}

}  // namespace kirv::odbc
