// A procedure's parameter list on PostgreSQL from pg_proc, by a query of the
// service's own that answers as psqlODBC's SQLProcedureColumns does: the
// catalog call reads freed memory when the server ends the session under it,
// an ordinary statement only fails.
#include <algorithm>
#include <cstdint>

#include "common/platform/odbc_text.h"
#include "common/text.h"
#include "db/db_params.h"
#include "db/odbc_statement.h"
#include "db/procedure_params.h"

namespace kirv::odbc {

namespace {

// PostgreSQL's type oids that psqlODBC describes in their own way; every
// other type (domains, enums, row types) it describes as a varchar.
enum PgType : int64_t {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kXid = 28,
  kXml = 142,
  kCidr = 650,
  kFloat4 = 700,
  kFloat8 = 701,
  kMoney = 790,
  kMacaddr = 829,
  kInet = 869,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestampTz = 1184,
  kInterval = 1186,
  kBit = 1560,
  kNumeric = 1700,
  kRefcursor = 1790,
  kUuid = 2950,
  kVoid = 2278,
};

// psqlODBC's defaults, which the service's connection string leaves as they
// are: varchars up to 255 characters, text as a long varchar of 8190, bytea
// as a long varbinary, booleans as bits (BoolsAsChar=0), numerics of unknown
// precision as 28 digits with 6 decimals, fractions of seconds to 6 digits.
constexpr SQLULEN kMaxVarcharSize = 255;
constexpr SQLULEN kMaxLongVarcharSize = 8190;
constexpr SQLULEN kNumericSize = 28;
constexpr SQLSMALLINT kNumericScale = 6;
constexpr SQLSMALLINT kSecondsScale = 6;

// The driver describes texts in wide characters once it is reached through
// the wide calls (Windows), in its own bytes otherwise.
constexpr SQLSMALLINT TextType(SQLSMALLINT narrow) {
  if (platform::odbc_text::kTextCType != SQL_C_WCHAR) return narrow;
  return narrow == SQL_CHAR ? SQL_WCHAR : narrow == SQL_VARCHAR ? SQL_WVARCHAR : SQL_WLONGVARCHAR;
}

struct TypeShape {
  SQLSMALLINT sql_type;
  SQLULEN size;
  SQLSMALLINT scale;
};

// How psqlODBC describes a parameter of type `oid`, its size and scale
// unknown (pg_proc keeps no type modifiers). `name_size` is the server's
// max_identifier_length.
TypeShape PgTypeShape(int64_t oid, SQLULEN name_size) {
  switch (oid) {
    case kChar: return {TextType(SQL_CHAR), 1, 0};
    case kName:
    case kRefcursor: return {TextType(SQL_VARCHAR), name_size, 0};
    case kBpchar: return {TextType(SQL_CHAR), kMaxVarcharSize, 0};
    case kVarchar: return {TextType(SQL_VARCHAR), kMaxVarcharSize, 0};
    case kText: return {TextType(SQL_LONGVARCHAR), kMaxLongVarcharSize, 0};
    case kBytea: return {SQL_LONGVARBINARY, 0, 0};
    case kInt2: return {SQL_SMALLINT, 5, 0};
    case kOid:
    case kXid:
    case kInt4: return {SQL_INTEGER, 10, 0};
    case kInt8: return {SQL_BIGINT, 19, 0};
    case kNumeric: return {SQL_NUMERIC, kNumericSize, kNumericScale};
    case kFloat4: return {SQL_REAL, 9, 0};
    case kFloat8: return {SQL_FLOAT, 17, 0};
    case kMoney: return {SQL_FLOAT, 10, 0};
    case kDate: return {SQL_TYPE_DATE, 10, 0};
    case kTime: return {SQL_TYPE_TIME, 8, kSecondsScale};
    case kTimestamp:
    case kTimestampTz: return {SQL_TYPE_TIMESTAMP, 19 + 1 + kSecondsScale, kSecondsScale};
    case kBool: return {SQL_BIT, 1, 0};
    case kXml: return {TextType(SQL_LONGVARCHAR), kMaxVarcharSize, 0};
    case kInet:
    case kCidr: return {TextType(SQL_VARCHAR), sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255/128"), 0};
    case kMacaddr: return {TextType(SQL_VARCHAR), 17, 0};
    case kUuid: return {SQL_GUID, sizeof("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"), 0};
    case kInterval:
      // The driver sizes an interval of unknown fields as "year to month".
      return {TextType(SQL_VARCHAR), 24, 0};
    case kBit:
    default: return {SQL_VARCHAR, kMaxVarcharSize, 0};
  }
}

// ASCII letters in lower case, other bytes as they are: the second spelling
// psqlODBC tries when the name as written lists nothing.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Quoted(const std::string& text) { return "'" + EscapeSQLText(text) + "'"; }

// "p.proname = 'name' AND n.nspname = 'schema'" (any schema when empty).
std::string NameMatch(const std::string& schema, const std::string& name) {
  std::string match = "p.proname = " + Quoted(name);
  if (!schema.empty()) match += " AND n.nspname = " + Quoted(schema);
  return match;
}

// The schema SQLProcedures looks in: the one given, else the current one.
std::string SchemaOrCurrent(const std::string& schema) {
  return schema.empty() ? std::string("pg_catalog.current_schema()") : Quoted(schema);
}

// One argument of a function, or one column of the row type it returns.
struct CatalogItem {
  std::string name;
  char mode = 'i';
  int64_t type = 0;
};

// A function of the catalog rows, with what decides which rows the driver
// would list for it.
struct CatalogFunction {
  int64_t oid = 0;
  bool listed_as_written = false;
  bool listed_in_lower_case = false;
  bool found = false;
  bool returns_set = false;
  int64_t return_type = 0;
  SQLULEN name_size = 0;
  std::vector<CatalogItem> args;
  std::vector<CatalogItem> row_columns;
};

// The columns of the query's rows, by position.
enum Column {
  kOidColumn,
  kListedAsWritten,
  kListedInLowerCase,
  kFound,
  kReturnsSet,
  kReturnType,
  kNameSize,
  kKind,  // 0: an argument (or none), 1: a column of the returned row type
  kItemType,
  kItemMode,
  kItemName,
};

std::vector<CatalogFunction> FunctionsOf(const TResultTable& rows) {
  std::vector<CatalogFunction> functions;
  for (int row = 0; row < rows.RecordCount(); ++row) {
    const int64_t oid = rows.AsInt64(row, kOidColumn);
    if (functions.empty() || functions.back().oid != oid) {
      CatalogFunction f;
      f.oid = oid;
      f.listed_as_written = rows.AsInt64(row, kListedAsWritten) != 0;
      f.listed_in_lower_case = rows.AsInt64(row, kListedInLowerCase) != 0;
      f.found = rows.AsInt64(row, kFound) != 0;
      f.returns_set = rows.AsInt64(row, kReturnsSet) != 0;
      f.return_type = rows.AsInt64(row, kReturnType);
      f.name_size = static_cast<SQLULEN>(rows.AsInt64(row, kNameSize));
      functions.push_back(std::move(f));
    }
    if (rows.IsNull(row, kItemType)) continue;  // a function without arguments
    const std::string mode = rows.AsString(row, kItemMode);
    CatalogItem item{rows.AsString(row, kItemName), mode.empty() ? 'i' : mode[0], rows.AsInt64(row, kItemType)};
    (rows.AsInt64(row, kKind) == 0 ? functions.back().args : functions.back().row_columns).push_back(std::move(item));
  }
  return functions;
}

// Appends the parameters the driver lists for `f`; returns how many rows it
// lists, result columns included.
size_t ListFunction(const CatalogFunction& f, std::vector<ProcParamList::Param>& params) {
  size_t listed = 0;
  auto add = [&](const std::string& name, SQLSMALLINT direction, int64_t type) {
    ++listed;
    if (direction == SQL_RESULT_COL) return;
    const TypeShape shape = PgTypeShape(type, f.name_size);
    params.push_back({StripAt(name), direction, shape.sql_type, shape.size, shape.scale});
  };
  // Output arguments stand for the result; the driver then lists neither a
  // return value nor the columns of a returned row.
  const bool has_outputs = std::any_of(f.args.begin(), f.args.end(), [](const CatalogItem& arg) {
    return arg.mode == 'o' || arg.mode == 'b' || arg.mode == 't';
  });
  const bool returns_row = !f.row_columns.empty();
  if (f.return_type != 0 && f.return_type != kVoid && !f.returns_set && !returns_row && !has_outputs) {
    add("", SQL_RETURN_VALUE, f.return_type);
  }
  for (const CatalogItem& arg : f.args) {
    SQLSMALLINT direction = SQL_PARAM_INPUT;
    if (arg.mode == 'o' || arg.mode == 't') direction = f.returns_set ? SQL_RESULT_COL : SQL_PARAM_OUTPUT;
    if (arg.mode == 'b') direction = SQL_PARAM_INPUT_OUTPUT;
    add(arg.name, direction, arg.type);
  }
  if (!has_outputs && returns_row) {
    for (const CatalogItem& column : f.row_columns) {
      add(column.name, f.returns_set ? SQL_RESULT_COL : SQL_PARAM_OUTPUT, column.type);
    }
  } else if (!has_outputs && f.returns_set) {
    add("", SQL_RESULT_COL, f.return_type);
  }
  return listed;
}

}  // namespace

std::string PgProcParamsQuery(const std::string& schema, const std::string& name) {
  const std::string lower_schema = AsciiLower(schema);
  const std::string lower_name = AsciiLower(name);
  // Functions the caller may execute are listed (in any schema when none is
  // given); a function is found in the schema given or the current one.
  return "WITH f AS (SELECT p.oid, n.nspname, p.proname, p.proretset, p.prorettype, p.proallargtypes, "
         "p.proargtypes, p.proargmodes, p.proargnames, "
         "pg_catalog.has_function_privilege(p.oid, 'EXECUTE') AS callable, "
         "(" +
         NameMatch(schema, name) +
         ") AS as_written, "
         "(" +
         NameMatch(lower_schema, lower_name) +
         ") AS in_lower_case, "
         "((p.proname = " +
         Quoted(name) + " AND n.nspname = " + SchemaOrCurrent(schema) + ") OR (p.proname = " + Quoted(lower_name) +
         " AND n.nspname = " + SchemaOrCurrent(lower_schema) +
         ")) AS found "
         "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
         "WHERE p.proname IN (" +
         Quoted(name) + ", " + Quoted(lower_name) +
         ")) "
         "SELECT f.oid::int8, (f.callable AND f.as_written)::int, (f.callable AND f.in_lower_case)::int, "
         "f.found::int, f.proretset::int, f.prorettype::int8, "
         "pg_catalog.current_setting('max_identifier_length')::int8, 0 AS kind, a.type::int8, a.mode::text, "
         "a.name::text, f.nspname, f.proname, a.pos "
         "FROM f LEFT JOIN LATERAL ROWS FROM (pg_catalog.unnest(coalesce(f.proallargtypes, "
         "f.proargtypes::pg_catalog.oid[])), pg_catalog.unnest(f.proargmodes), pg_catalog.unnest(f.proargnames)) "
         "WITH ORDINALITY AS a(type, mode, name, pos) ON true "
         "UNION ALL "
         "SELECT f.oid::int8, (f.callable AND f.as_written)::int, (f.callable AND f.in_lower_case)::int, "
         "f.found::int, f.proretset::int, f.prorettype::int8, "
         "pg_catalog.current_setting('max_identifier_length')::int8, 1, c.atttypid::int8, NULL, c.attname::text, "
         "f.nspname, f.proname, c.attnum "
         "FROM f JOIN pg_catalog.pg_type t ON t.oid = f.prorettype "
         "JOIN pg_catalog.pg_attribute c ON c.attrelid = t.typrelid AND c.attnum > 0 AND NOT c.attisdropped "
         "ORDER BY 12, 13, 1, 8, 14";
}

void PgProcParamsFromRows(const TResultTable& rows, std::vector<ProcParamList::Param>& params, bool& exists) {
  params.clear();
  exists = false;
  const std::vector<CatalogFunction> functions = FunctionsOf(rows);
  // The name as written first; in lower case only when that lists nothing.
  for (const bool as_written : {true, false}) {
    size_t listed = 0;
    for (const CatalogFunction& f : functions) {
      if (as_written ? f.listed_as_written : f.listed_in_lower_case) listed += ListFunction(f, params);
    }
    if (listed > 0) {
      exists = true;
      return;
    }
  }
  for (const CatalogFunction& f : functions) exists = exists || f.found;
}

bool ReadParamsFromPgCatalog(Connection& conn, TRunningStatements& running, const std::string& schema,
                             const std::string& name, std::vector<ProcParamList::Param>& params, bool& exists,
                             Error& error) {
  params.clear();
  exists = false;
  TResultTable rows;
  if (!ExecuteInto(conn, running, PgProcParamsQuery(schema, name), &rows, error)) return false;
  PgProcParamsFromRows(rows, params, exists);
  return true;
}

}  // namespace kirv::odbc
