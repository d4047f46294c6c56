// Windows' wide ODBC calls: the program's UTF-8 to UTF-16 and back, so no
// text passes through the process's ANSI code page. Lengths given to the
// wide calls count UTF-16 units.
#include <algorithm>
#include <cstring>

#include "common/platform/odbc_text.h"
#include "common/platform/wide_path_win.h"

namespace kirv::platform::odbc_text {

namespace {

// The pointer is good only while `text` lives unchanged, so callers keep the widened string in a
// named local until the ODBC call returns.
SQLWCHAR* Units(std::wstring& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }

// Counts units after widening, not UTF-8 bytes: "é" is two bytes in UTF-8 but one unit here.
SQLSMALLINT ShortLength(const std::wstring& text) { return static_cast<SQLSMALLINT>(text.size()); }

// Reads up to the terminator, so the buffer must hold one; callers pass zero-filled arrays.
std::string NarrowUnits(const SQLWCHAR* units) { return Narrow(reinterpret_cast<const wchar_t*>(units)); }

}  // namespace

SQLRETURN DriverConnect(SQLHDBC dbc, std::string_view text) {
  std::wstring wide = Widen(text);
  // The result is kept rather than returned at once, so that the wipe below runs whether or not
  // the connection succeeds.
  const SQLRETURN rc =
      SQLDriverConnectW(dbc, nullptr, Units(wide), ShortLength(wide), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  // The connection string holds the password.
  std::fill(wide.begin(), wide.end(), L'\0');
  return rc;
}

SQLRETURN ExecDirect(SQLHSTMT stmt, std::string_view text) {
  std::wstring wide = Widen(text);
  // The length must come from `wide`: for non-ASCII text `text.size()` is larger than the unit
  // count and would send the driver past the end.
  return SQLExecDirectW(stmt, Units(wide), static_cast<SQLINTEGER>(wide.size()));
}

SQLRETURN Prepare(SQLHSTMT stmt, std::string_view text) {
  std::wstring wide = Widen(text);
  return SQLPrepareW(stmt, Units(wide), static_cast<SQLINTEGER>(wide.size()));
}

SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT n, std::string& state, std::string& message) {
  SQLWCHAR st[6] = {0};
  SQLWCHAR text[2048] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  // The buffer size is given in units, 2048 here; plain sizeof would say 4096 and let the driver
  // write beyond the array.
  const SQLRETURN rc = SQLGetDiagRecW(type, handle, n, st, &native, text, sizeof text / sizeof text[0], &len);
  if (SQL_SUCCEEDED(rc)) {
    state = NarrowUnits(st);
    message = NarrowUnits(text);
  }
  return rc;
}

SQLRETURN DescribeCol(SQLHSTMT stmt, SQLUSMALLINT col, ColumnShape& shape) {
  SQLWCHAR name[256] = {0};
  SQLSMALLINT name_len = 0, nullable = 0;
  // As in GetDiagRec, the name buffer is measured in units: 256, not its 512 bytes.
  const SQLRETURN rc = SQLDescribeColW(stmt, col, name, sizeof name / sizeof name[0], &name_len, &shape.sql_type,
                                       &shape.size, &shape.scale, &nullable);
  if (SQL_SUCCEEDED(rc)) shape.name = NarrowUnits(name);
  return rc;
}

SQLRETURN ProcedureColumns(SQLHSTMT stmt, std::string_view schema, std::string_view name) {
  std::wstring wide_schema = Widen(schema);
  std::wstring wide_name = Widen(name);
  // The null pointer, not the zero length, is what stands for any schema.
  return SQLProcedureColumnsW(stmt, nullptr, 0, schema.empty() ? nullptr : Units(wide_schema), ShortLength(wide_schema),
                              Units(wide_name), ShortLength(wide_name), nullptr, 0);
}

SQLRETURN Procedures(SQLHSTMT stmt, std::string_view schema, std::string_view name) {
  std::wstring wide_schema = Widen(schema);
  std::wstring wide_name = Widen(name);
  return SQLProceduresW(stmt, nullptr, 0, schema.empty() ? nullptr : Units(wide_schema), ShortLength(wide_schema),
                        Units(wide_name), ShortLength(wide_name));
}

std::string ToDriverText(std::string_view utf8) {
  const std::wstring wide = Widen(utf8);
  // Units become raw bytes, low byte first: "AB" gives 41 00 42 00, four bytes. The result holds
  // zero bytes, so its length must be taken from size(), not by looking for a terminator.
  return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
}

std::string FromDriverText(std::string_view bytes) {
  // Copied out first: the driver's bytes need not be aligned for UTF-16 units.
  std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
  // Copies whole units only: five bytes make two units, and the odd last byte is left out.
  std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
  return Narrow(wide);
}

}  // namespace kirv::platform::odbc_text
