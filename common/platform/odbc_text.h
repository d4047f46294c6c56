// The driver manager's calls that carry text, in the program's UTF-8.
// odbc_text_posix.cpp hands the bytes to unixODBC's narrow calls, whose
// drivers take and give UTF-8 there. odbc_text_win.cpp uses the wide calls
// (UTF-16): Windows' narrow calls would pass every text through the
// process's ANSI code page (GBK on a Chinese server), which holds neither
// UTF-8 nor every name a database keeps.
//
// Each call is as thread-safe as the handle it is given: the pool lends a
// connection, and its statements, to one operation at a time.
#pragma once

#include <string>
#include <string_view>

#include "common/platform/odbc_api.h"

namespace kirv::platform::odbc_text {

#ifdef _WIN32
// The C type of a text cell or parameter, and the SQL type of a text
// parameter a statement's "?" stands for.
inline constexpr SQLSMALLINT kTextCType = SQL_C_WCHAR;
inline constexpr SQLSMALLINT kTextSqlType = SQL_WVARCHAR;
#else
inline constexpr SQLSMALLINT kTextCType = SQL_C_CHAR;
inline constexpr SQLSMALLINT kTextSqlType = SQL_VARCHAR;
#endif

// SQLDriverConnect without a prompt. The caller wipes `text` after the call;
// a wide copy made here is wiped before the call returns.
SQLRETURN DriverConnect(SQLHDBC dbc, std::string_view text);
SQLRETURN ExecDirect(SQLHSTMT stmt, std::string_view text);
SQLRETURN Prepare(SQLHSTMT stmt, std::string_view text);

// Diagnostic record `n` of a handle: its SQLSTATE and message.
SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT n, std::string& state, std::string& message);

// Column `col` of the current result: its name and SQL type.
struct ColumnShape {
  std::string name;
  SQLSMALLINT sql_type = 0;
  SQLULEN size = 0;
  SQLSMALLINT scale = 0;
};
SQLRETURN DescribeCol(SQLHSTMT stmt, SQLUSMALLINT col, ColumnShape& shape);

// The catalog's lists of a procedure's parameters and of procedures by name;
// an empty schema means any.
SQLRETURN ProcedureColumns(SQLHSTMT stmt, std::string_view schema, std::string_view name);
SQLRETURN Procedures(SQLHSTMT stmt, std::string_view schema, std::string_view name);

// The program's text as the driver takes it in a kTextCType parameter, and
// the driver's kTextCType bytes (without terminator) as the program's text.
// On Linux both hand the bytes on as they are.
std::string ToDriverText(std::string_view utf8);
#ifdef _WIN32
std::string FromDriverText(std::string_view bytes);
#else
inline std::string_view FromDriverText(std::string_view bytes) { return bytes; }
#endif

}  // namespace kirv::platform::odbc_text
