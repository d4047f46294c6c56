// Stored procedure calls on one of the pool's connections: the procedure's
// parameters are read from the database (and kept on the connection for a
// while), the caller's values bound to them by name, and the result read
// back as the last output parameter's text or as result rows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "db/db_params.h"
#include "db/odbc_connection.h"
#include "db/result_table.h"
#include "db/running_statements.h"

namespace kirv::odbc {

// What a call hands back: the last output or input-output parameter as text
// (`ret`, filled only with `want_ret`), or the procedure's result rows
// (`table`). Either pointer may be null.
struct ProcedureResult {
  std::string* ret = nullptr;
  bool want_ret = false;
  TResultTable* table = nullptr;
};

class TProcedureCall {
 public:
  struct Settings {
    // PostgreSQL: names go through the T-SQL rewriter like statements.
    bool rewrite_names = false;
    // MS SQL Server: texts pass through the ANSI code page like statements.
    bool ansi_texts = false;
    // How long a connection reuses a procedure's parameter list before it
    // reads it from the database again.
    std::chrono::milliseconds params_lifetime{60000};
  };

  // `running` must outlive this object; every statement is registered there
  // while it runs.
  TProcedureCall(const Settings& settings, TRunningStatements& running) : settings_(settings), running_(running) {}

  // Calls `proc` ("name" or "schema.name") on `conn`. A call that fails with
  // a list read earlier reads the list again and, if the procedure's
  // parameters changed, calls once more. False with `error` filled.
  bool Call(Connection& conn, std::string_view proc, const TDBParams& params, const ProcedureResult& out, Error& error);

 private:
  // False when the lookup itself failed; `exists` tells whether the procedure
  // was found. On PostgreSQL read from pg_proc, elsewhere through the
  // driver's catalog call (db/procedure_params.h).
  bool ReadParams(Connection& conn, const std::string& schema, const std::string& name, ProcParamList& list,
                  bool& exists, Error& error);
  bool Execute(Connection& conn, const std::string& schema, const std::string& name, const TDBParams& params,
               ProcParamList& list, const ProcedureResult& out, Error& error);
  bool RetryWithFreshList(Connection& conn, std::string_view proc, const std::string& schema, const std::string& name,
                          const TDBParams& params, const ProcedureResult& out, Error& error);

  Settings settings_;
  TRunningStatements& running_;
};

}  // namespace kirv::odbc
