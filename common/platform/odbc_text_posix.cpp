// unixODBC's narrow calls: its drivers take and give the program's UTF-8.
#include "common/platform/odbc_text.h"

namespace kirv::platform::odbc_text {

namespace {

// The narrow calls take writable pointers they do not write through.
SQLCHAR* Chars(std::string_view text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data())); }

// The catalog calls take 16-bit lengths, so this holds for names of up to 32767 bytes.
SQLSMALLINT ShortLength(std::string_view text) { return static_cast<SQLSMALLINT>(text.size()); }

}  // namespace

SQLRETURN DriverConnect(SQLHDBC dbc, std::string_view text) {
  // The length goes along explicitly, so `text` needs no terminator. The null output buffer means
  // the completed connection string is not asked for.
  return SQLDriverConnect(dbc, nullptr, Chars(text), static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr,
                          SQL_DRIVER_NOPROMPT);
}

SQLRETURN ExecDirect(SQLHSTMT stmt, std::string_view text) {
  return SQLExecDirect(stmt, Chars(text), static_cast<SQLINTEGER>(text.size()));
}

SQLRETURN Prepare(SQLHSTMT stmt, std::string_view text) {
  return SQLPrepare(stmt, Chars(text), static_cast<SQLINTEGER>(text.size()));
}

SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT n, std::string& state, std::string& message) {
  SQLCHAR st[6] = {0};
  SQLCHAR text[2048] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  // A message over 2047 bytes comes back cut with SQL_SUCCESS_WITH_INFO, which SQL_SUCCEEDED
  // accepts, so the cut text is still delivered. On failure, or past the last record
  // (SQL_NO_DATA), `state` and `message` keep their old values.
  const SQLRETURN rc = SQLGetDiagRec(type, handle, n, st, &native, text, sizeof text, &len);
  if (SQL_SUCCEEDED(rc)) {
    state = reinterpret_cast<char*>(st);
    message = reinterpret_cast<char*>(text);
  }
  return rc;
}

SQLRETURN DescribeCol(SQLHSTMT stmt, SQLUSMALLINT col, ColumnShape& shape) {
  SQLCHAR name[256] = {0};
  SQLSMALLINT name_len = 0, nullable = 0;
  // Type, size and scale are written straight into `shape`; the name goes through the local buffer
  // and is set only on success.
  const SQLRETURN rc =
      SQLDescribeCol(stmt, col, name, sizeof name, &name_len, &shape.sql_type, &shape.size, &shape.scale, &nullable);
  if (SQL_SUCCEEDED(rc)) shape.name = reinterpret_cast<char*>(name);
  return rc;
}

SQLRETURN ProcedureColumns(SQLHSTMT stmt, std::string_view schema, std::string_view name) {
  // A null schema sets no filter, whereas an empty string would match only procedures without a
  // schema. By default `name` is a search pattern: "get_x" also matches "getAx". The null column
  // name asks for every parameter.
  return SQLProcedureColumns(stmt, nullptr, 0, schema.empty() ? nullptr : Chars(schema), ShortLength(schema),
                             Chars(name), ShortLength(name), nullptr, 0);
}

SQLRETURN Procedures(SQLHSTMT stmt, std::string_view schema, std::string_view name) {
  return SQLProcedures(stmt, nullptr, 0, schema.empty() ? nullptr : Chars(schema), ShortLength(schema), Chars(name),
                       ShortLength(name));
}

std::string ToDriverText(std::string_view utf8) { return std::string(utf8); }

}  // namespace kirv::platform::odbc_text
