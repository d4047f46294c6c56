#include "db/procedure_call.h"

#include <algorithm>
#include <vector>

#include "common/platform/odbc_text.h"
#include "db/procedure_params.h"
#include "db/tsql_rewriter.h"

namespace kirv::odbc {

namespace {

namespace odbc_text = platform::odbc_text;

// A parameter of one call: its declaration with the value bound to it, as
// the driver takes text (odbc_text::kTextCType).
struct BoundParam {
  ProcParamList::Param decl;
  std::string buffer;
  SQLLEN ind = SQL_NULL_DATA;
  // The value's length in UTF-8: no fewer than its characters, and than its
  // bytes in the ANSI code page, whatever the driver's own unit.
  size_t text_size = 0;
};

// The size of a character unit, and so of the terminator, in the buffers.
constexpr size_t kTextUnit = odbc_text::kTextCType == SQL_C_WCHAR ? sizeof(SQLWCHAR) : 1;
// Room for an output parameter's value; texts up to this many units come
// back whole.
constexpr size_t kOutputRoom = 4096;
// Declared sizes above this (or none) are bound at the value's own size.
constexpr SQLULEN kLargestDeclaredSize = 8000;
// Bound size of a NULL or empty value whose declaration gives none.
constexpr SQLULEN kDefaultTextSize = 255;

std::string ValueText(const TSQLValue& v, bool& is_null) {
  is_null = false;
  if (std::holds_alternative<std::monostate>(v)) {
    is_null = true;
    return std::string();
  }
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return StrFmt("%.15g", *d);
  return std::get<std::string>(v);
}

// The declared parameters with the caller's values copied by name into the
// input and input-output ones.
std::vector<BoundParam> BindValues(const ProcParamList& list, const TDBParams& params, bool ansi_texts) {
  std::vector<BoundParam> plist;
  plist.reserve(list.params.size());
  for (const ProcParamList::Param& declared : list.params) plist.push_back({declared, {}, SQL_NULL_DATA, 0});
  for (const TDBParam& given : params) {
    const std::string wanted = StripAt(given.Name);
    for (BoundParam& p : plist) {
      if (!SameText(p.decl.name, wanted)) continue;
      if (p.decl.direction == SQL_PARAM_INPUT || p.decl.direction == SQL_PARAM_INPUT_OUTPUT) {
        bool is_null = false;
        std::string text = ValueText(given.Value, is_null);
        if (ansi_texts) text = AnsiToUtf8(Utf8ToAnsi(text));
        p.text_size = text.size();
        p.buffer = odbc_text::ToDriverText(text);
        p.ind = is_null ? SQL_NULL_DATA : static_cast<SQLLEN>(p.buffer.size());
      }
      break;
    }
  }
  return plist;
}

// "{? = call schema.name(?,?)}" for the declared parameters.
std::string CallText(const std::string& schema, const std::string& name, const std::vector<BoundParam>& plist) {
  std::string call = "{";
  size_t first = 0;
  if (!plist.empty() && plist[0].decl.direction == SQL_RETURN_VALUE) {
    call += "? = ";
    first = 1;
  }
  call += "call " + (schema.empty() ? name : schema + "." + name) + "(";
  for (size_t i = first; i < plist.size(); ++i) call += i == first ? "?" : ",?";
  return call + ")}";
}

bool BindAll(SQLHSTMT stmt, std::vector<BoundParam>& plist) {
  for (size_t i = 0; i < plist.size(); ++i) {
    BoundParam& p = plist[i];
    const bool output = p.decl.direction != SQL_PARAM_INPUT;
    if (output) {
      // Room for the value that comes back.
      const size_t room = std::max<size_t>(kOutputRoom * kTextUnit, p.buffer.size() + kTextUnit);
      p.buffer.resize(room, '\0');
    } else if (p.buffer.empty()) {
      p.buffer.resize(kTextUnit, '\0');
    }
    const SQLSMALLINT io = p.decl.direction == SQL_PARAM_INPUT          ? SQL_PARAM_INPUT
                           : p.decl.direction == SQL_PARAM_INPUT_OUTPUT ? SQL_PARAM_INPUT_OUTPUT
                                                                        : SQL_PARAM_OUTPUT;
    SQLULEN size = p.decl.size;
    if (size == 0 || size > kLargestDeclaredSize) {
      size = std::max<SQLULEN>(1, p.ind > 0 ? static_cast<SQLULEN>(p.text_size) : kDefaultTextSize);
    }
    const SQLRETURN rc =
        SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(i + 1), io, odbc_text::kTextCType, p.decl.sql_type, size,
                         p.decl.scale, p.buffer.data(), static_cast<SQLLEN>(p.buffer.size()), &p.ind);
    if (!SQL_SUCCEEDED(rc)) return false;
  }
  return true;
}

// The last output or input-output parameter's value as text.
std::string LastOutput(const std::vector<BoundParam>& plist) {
  for (size_t i = plist.size(); i-- > 0;) {
    const BoundParam& p = plist[i];
    if (p.decl.direction == SQL_PARAM_OUTPUT || p.decl.direction == SQL_PARAM_INPUT_OUTPUT) {
      if (p.ind == SQL_NULL_DATA || p.ind < 0) return std::string();
      const size_t length = std::min(static_cast<size_t>(p.ind), p.buffer.size() - kTextUnit);
      return std::string(odbc_text::FromDriverText(std::string_view(p.buffer.data(), length)));
    }
  }
  return std::string();
}

bool NotFound(std::string_view proc, Error& error) {
  error.state.clear();
  error.message = StrFmt("Stored procedure '%s' not found", std::string(proc).c_str());
  return false;
}

void ClearResult(const ProcedureResult& out) {
  if (out.table != nullptr) out.table->Clear();
  if (out.ret != nullptr) out.ret->clear();
}

}  // namespace

bool TProcedureCall::Call(Connection& conn, std::string_view proc, const TDBParams& params, const ProcedureResult& out,
                          Error& error) {
  if (out.table != nullptr) out.table->Clear();
  std::string name(proc);
  std::string schema;
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) {
    schema = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  if (settings_.rewrite_names) {
    schema = RewriteTSqlForPostgres(schema);
    name = RewriteTSqlForPostgres(name);
  }

  auto cached = conn.procs.find(proc);
  if (cached != conn.procs.end() &&
      std::chrono::steady_clock::now() - cached->second.read_at >= settings_.params_lifetime) {
    // Read again now and then, so a procedure altered in a way that still
    // accepts the old call does not keep its old list on a busy connection.
    conn.procs.erase(cached);
    cached = conn.procs.end();
  }
  if (cached == conn.procs.end()) {
    ProcParamList list;
    bool exists = false;
    if (!ReadParams(conn, schema, name, list, exists, error)) return false;
    if (!exists) {
      return NotFound(proc, error);
    }
    auto kept = conn.procs.insert_or_assign(std::string(proc), std::move(list)).first;
    if (Execute(conn, schema, name, params, kept->second, out, error)) return true;
    conn.procs.erase(kept);
    return false;
  }
  if (Execute(conn, schema, name, params, cached->second, out, error)) return true;
  return RetryWithFreshList(conn, proc, schema, name, params, out, error);
}

// The call failed with a list read earlier: the procedure may have been
// dropped or re-created with other parameters since. A lost connection or
// a closing pool fails as it is (the connection and its lists go).
bool TProcedureCall::RetryWithFreshList(Connection& conn, std::string_view proc, const std::string& schema,
                                        const std::string& name, const TDBParams& params, const ProcedureResult& out,
                                        Error& error) {
  auto cached = conn.procs.find(proc);
  const std::vector<ProcParamList::Param> old = std::move(cached->second.params);
  conn.procs.erase(cached);
  if (error.lost || IsLostState(error.state) || running_.Closing()) return false;
  Error failed = std::move(error);
  error = Error{};
  ProcParamList fresh;
  bool exists = false;
  if (!ReadParams(conn, schema, name, fresh, exists, error)) {
    error = std::move(failed);
    return false;
  }
  if (!exists) {
    return NotFound(proc, error);
  }
  auto kept = conn.procs.insert_or_assign(std::string(proc), std::move(fresh)).first;
  if (kept->second.params == old) {
    // Same procedure: the failure is its own.
    error = std::move(failed);
    return false;
  }
  // A call bound to the old list is refused by the server before the
  // procedure runs; the call is made once more with the list it has now.
  ClearResult(out);
  if (Execute(conn, schema, name, params, kept->second, out, error)) return true;
  conn.procs.erase(kept);
  return false;
}

bool TProcedureCall::ReadParams(Connection& conn, const std::string& schema, const std::string& name,
                                ProcParamList& list, bool& exists, Error& error) {
  list.read_at = std::chrono::steady_clock::now();
  // On PostgreSQL not through the driver's catalog call: psqlODBC's reads
  // freed memory when the server ends the session under it.
  if (settings_.rewrite_names) return ReadParamsFromPgCatalog(conn, running_, schema, name, list.params, exists, error);
  return ReadParamsByOdbcCatalog(conn, running_, schema, name, list.params, exists, error);
}

bool TProcedureCall::Execute(Connection& conn, const std::string& schema, const std::string& name,
                             const TDBParams& params, ProcParamList& list, const ProcedureResult& out, Error& error) {
  std::vector<BoundParam> plist = BindValues(list, params, settings_.ansi_texts);
  if (!list.stmt) {
    auto handle = std::make_unique<StatementHandle>();
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn.dbc, &handle->get()))) {
      ReadDiag(SQL_HANDLE_DBC, conn.dbc, error.state, error.message);
      return false;
    }
    list.stmt = std::move(handle);
    list.prepared = false;
  }
  SQLHSTMT stmt = list.stmt->get();
  // The statement keeps its preparation between calls, but neither a result
  // nor the buffers of this call.
  struct Release {
    SQLHSTMT stmt;
    ~Release() {
      SQLFreeStmt(stmt, SQL_CLOSE);
      SQLFreeStmt(stmt, SQL_RESET_PARAMS);
    }
  } release{stmt};
  auto fail = [&]() {
    ReadDiag(SQL_HANDLE_STMT, stmt, error.state, error.message);
    if (error.message.empty()) error.message = "Procedure call failed";
    return false;
  };
  // Registered from the preparation on: a driver may ask the server about
  // the statement while preparing it, and a stop must be able to cut that off.
  RunningStatement registered(running_, stmt);
  if (!registered.Registered()) {
    error.message = "Connection pool is closing";
    return false;
  }
  if (!list.prepared) {
    std::string call = CallText(schema, name, plist);
    if (!SQL_SUCCEEDED(odbc_text::Prepare(stmt, call))) return fail();
    list.prepared = true;
  }
  if (!BindAll(stmt, plist)) return fail();

  SQLRETURN rc = SQLExecute(stmt);
  if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) return fail();
  if (out.table != nullptr && rc != SQL_NO_DATA) {
    SQLSMALLINT cols = 0;
    // Result rows of the call: fetched like a query's.
    while (SQL_SUCCEEDED(SQLNumResultCols(stmt, &cols)) && cols == 0) {
      rc = SQLMoreResults(stmt);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return fail();
    }
    if (cols > 0 && !SQL_SUCCEEDED(FetchResult(stmt, cols, *out.table))) return fail();
  }
  // Output parameters are complete once every result has been read.
  while (SQL_SUCCEEDED(rc = SQLMoreResults(stmt))) {
  }
  if (rc != SQL_NO_DATA) return fail();
  if (out.want_ret && out.ret != nullptr) *out.ret = LastOutput(plist);
  return true;
}

}  // namespace kirv::odbc
