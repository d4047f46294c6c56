// The ODBC pieces of the pool: diagnostics and the typed fetch of a result.
#include "db/odbc_fetch.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/date_time.h"
#include "common/platform/odbc_text.h"
#include "common/text.h"

namespace kirv::odbc {

namespace odbc_text = platform::odbc_text;

void ReadDiag(SQLSMALLINT type, SQLHANDLE handle, std::string& state, std::string& message) {
  std::string st;
  std::string text;
  for (SQLSMALLINT i = 1; i <= 4; ++i) {
    if (!SQL_SUCCEEDED(odbc_text::GetDiagRec(type, handle, i, st, text))) break;
    if (state.empty()) state = st;
    if (!message.empty()) message += "; ";
    message += "[" + st + "] " + text;
  }
}

bool ParseMoneyText(const char* s, int64_t& units) {
  while (*s == ' ') ++s;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  int64_t whole = 0;
  int digits = 0;
  for (; *s >= '0' && *s <= '9'; ++s, ++digits) {
    if (whole > (INT64_MAX / 10000 - 9) / 10) return false;
    whole = whole * 10 + (*s - '0');
  }
  int64_t frac = 0;
  int places = 0;
  bool round_up = false;
  if (*s == '.') {
    ++s;
    for (; *s >= '0' && *s <= '9'; ++s, ++digits) {
      if (places < 4) {
        frac = frac * 10 + (*s - '0');
        ++places;
      } else if (places == 4) {
        round_up = *s >= '5';
        ++places;
      }
    }
  }
  if (digits == 0) return false;
  if (*s != '\0' && *s != ' ') return false;  // exponents and the like: not a plain decimal
  while (places < 4) {
    frac *= 10;
    ++places;
  }
  if (places > 4) places = 4;
  int64_t value = whole * 10000 + frac + (round_up ? 1 : 0);
  units = negative ? -value : value;
  return true;
}

namespace {

struct ColumnPlan {
  TFieldType type;
  SQLSMALLINT c_type;
  bool time_only = false;
};

ColumnPlan PlanColumn(SQLSMALLINT sql_type, SQLSMALLINT scale) {
  switch (sql_type) {
    case SQL_BIT: return {TFieldType::ftBoolean, SQL_C_SBIGINT};
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: return {TFieldType::ftInteger, SQL_C_SBIGINT};
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: return {TFieldType::ftFloat, SQL_C_DOUBLE};
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      // Amounts of the card system carry four decimals; wider scales are
      // measurements, kept as floating numbers.
      return scale <= 4 ? ColumnPlan{TFieldType::ftMoney, SQL_C_CHAR} : ColumnPlan{TFieldType::ftFloat, SQL_C_DOUBLE};
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIMESTAMP:
    case SQL_DATETIME: return {TFieldType::ftDateTime, SQL_C_TYPE_TIMESTAMP};
    case SQL_TYPE_TIME: return {TFieldType::ftDateTime, SQL_C_TYPE_TIME, true};
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return {TFieldType::ftBytes, SQL_C_BINARY};
    default: return {TFieldType::ftString, odbc_text::kTextCType};
  }
}

// Marks the last bytes of a buffer before a read, so that FilledLength can
// tell a terminator the driver wrote there from what the buffer held before.
void MarkEnd(char* buffer, size_t size) {
  buffer[size - 1] = '\x7f';
  buffer[size - 2] = '\x7f';
}

// The bytes a read left in a full buffer of `size` bytes, marked by MarkEnd.
// A bytes cell fills it. A text cell ends at its terminator: a driver may
// stop short of the end rather than split a character between two reads.
size_t FilledLength(const char* buffer, size_t size, SQLSMALLINT c_type) {
  const size_t unit = c_type == SQL_C_CHAR ? 1 : c_type == SQL_C_WCHAR ? sizeof(SQLWCHAR) : 0;
  if (unit == 0) return size;
  auto terminator_at = [&](size_t at) {
    for (size_t i = 0; i < unit; ++i) {
      if (buffer[at + i] != '\0') return false;
    }
    return true;
  };
  const size_t room = size - size % unit - unit;
  if (terminator_at(room)) return room;  // filled to the end
  for (size_t at = 0; at < room; at += unit) {
    if (terminator_at(at)) return at;
  }
  return room;
}

// The cell's text as the program keeps it: on Windows the driver's UTF-16
// in UTF-8 (bytes cells come through untouched).
void SetCellText(TResultTable& table, int col, SQLSMALLINT c_type, std::string_view bytes) {
  if (c_type == odbc_text::kTextCType) {
    table.SetText(col, odbc_text::FromDriverText(bytes));
  } else {
    table.SetText(col, bytes);
  }
}

// Reads a text or bytes cell of any length in pieces.
SQLRETURN GetLongData(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT c_type, std::string& out, bool& is_null) {
  out.clear();
  is_null = false;
  alignas(SQLWCHAR) char buf[8192];  // aligned for UTF-16 text cells
  for (;;) {
    SQLLEN ind = 0;
    MarkEnd(buf, sizeof buf);
    const SQLRETURN rc = SQLGetData(stmt, col, c_type, buf, sizeof buf, &ind);
    if (rc == SQL_NO_DATA) return SQL_SUCCESS;
    if (!SQL_SUCCEEDED(rc)) return rc;
    if (ind == SQL_NULL_DATA) {
      is_null = true;
      return SQL_SUCCESS;
    }
    if (rc == SQL_SUCCESS) {
      out.append(buf, static_cast<size_t>(ind));
      return SQL_SUCCESS;
    }
    // SQL_SUCCESS_WITH_INFO: the buffer is full; the rest follows.
    out.append(buf, FilledLength(buf, sizeof buf, c_type));
  }
}

}  // namespace

SQLRETURN FetchResult(SQLHSTMT stmt, SQLSMALLINT cols, TResultTable& table) {
  SQLRETURN rc = SQL_SUCCESS;
  std::vector<ColumnPlan> plans;
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
    odbc_text::ColumnShape shape;
    if (!SQL_SUCCEEDED(odbc_text::DescribeCol(stmt, c, shape))) return SQL_ERROR;
    plans.push_back(PlanColumn(shape.sql_type, shape.scale));
    table.AddColumn(shape.name, plans.back().type);
  }

  // The driver knows the row count when it has read the result already.
  SQLLEN known_rows = 0;
  if (SQL_SUCCEEDED(SQLRowCount(stmt, &known_rows)) && known_rows > 0 && known_rows < INT32_MAX) {
    table.Reserve(static_cast<int>(known_rows));
  } else {
    table.Reserve(table.HasPortionSink() ? table.PortionRows() : table.RowHint());
  }
  std::string cell;
  while (true) {
    rc = SQLFetch(stmt);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) return rc;
    if (table.HasPortionSink() && table.RecordCount() >= table.PortionRows()) table.FlushPortion();
    table.AddRow();
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
      const ColumnPlan& plan = plans[c - 1];
      const int col = c - 1;
      SQLLEN ind = 0;
      switch (plan.c_type) {
        case SQL_C_SBIGINT: {
          SQLBIGINT v = 0;
          rc = SQLGetData(stmt, c, SQL_C_SBIGINT, &v, sizeof v, &ind);
          if (!SQL_SUCCEEDED(rc)) return rc;
          if (ind != SQL_NULL_DATA) table.SetInt(col, v);
          break;
        }
        case SQL_C_DOUBLE: {
          double v = 0;
          rc = SQLGetData(stmt, c, SQL_C_DOUBLE, &v, sizeof v, &ind);
          if (!SQL_SUCCEEDED(rc)) return rc;
          if (ind != SQL_NULL_DATA) table.SetFloat(col, v);
          break;
        }
        case SQL_C_TYPE_TIMESTAMP: {
          SQL_TIMESTAMP_STRUCT ts{};
          rc = SQLGetData(stmt, c, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind);
          if (!SQL_SUCCEEDED(rc)) return rc;
          if (ind != SQL_NULL_DATA) {
            LocalTime t;
            t.year = ts.year;
            t.month = ts.month;
            t.day = ts.day;
            t.hour = ts.hour;
            t.minute = ts.minute;
            t.second = ts.second;
            t.millisecond = static_cast<int>(ts.fraction / 1000000U);
            table.SetDateTime(col, EncodeDateTime(t));
          }
          break;
        }
        case SQL_C_TYPE_TIME: {
          SQL_TIME_STRUCT tm{};
          rc = SQLGetData(stmt, c, SQL_C_TYPE_TIME, &tm, sizeof tm, &ind);
          if (!SQL_SUCCEEDED(rc)) return rc;
          if (ind != SQL_NULL_DATA) table.SetDateTime(col, (tm.hour * 3600.0 + tm.minute * 60.0 + tm.second) / 86400.0);
          break;
        }
        default: {
          // Most cells fit the first read; longer ones are read in pieces.
          alignas(SQLWCHAR) char buf[512];
          MarkEnd(buf, sizeof buf);
          rc = SQLGetData(stmt, c, plan.c_type, buf, sizeof buf, &ind);
          if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return rc;
          if (rc == SQL_NO_DATA || ind == SQL_NULL_DATA) break;
          if (rc == SQL_SUCCESS && plan.type != TFieldType::ftMoney) {
            SetCellText(table, col, plan.c_type, std::string_view(buf, static_cast<size_t>(ind)));
            break;
          }
          if (rc == SQL_SUCCESS) {
            cell.assign(buf, static_cast<size_t>(ind));
          } else {
            bool is_null = false;
            cell.assign(buf, FilledLength(buf, sizeof buf, plan.c_type));
            std::string rest;
            rc = GetLongData(stmt, c, plan.c_type, rest, is_null);
            if (!SQL_SUCCEEDED(rc)) return rc;
            cell += rest;
          }
          if (plan.type == TFieldType::ftMoney) {
            int64_t units = 0;
            if (ParseMoneyText(cell.c_str(), units)) {
              table.SetMoney(col, units);
            } else {
              table.SetFloat(col, std::strtod(cell.c_str(), nullptr));
            }
          } else {
            SetCellText(table, col, plan.c_type, cell);
          }
          break;
        }
      }
    }
  }
  table.FlushPortion();
  table.Shrink();
  table.First();
  return SQL_SUCCESS;
}

}  // namespace kirv::odbc
