// A statement text executed on one of the pool's connections, its first
// result with columns fetched into a TResultTable.
#pragma once

#include <string>
#include <vector>

#include "db/odbc_connection.h"
#include "db/result_table.h"
#include "db/running_statements.h"

namespace kirv::odbc {

// Executes `text` on `conn`, registered in `running` while it runs so a stop
// can cancel it. With a table, the first result that has columns is fetched
// into it (cleared first) and later results are skipped; without one, every
// result is skipped. A statement that changes no row succeeds. False with
// `error` filled otherwise, or when the statements are closing.
// `args` are bound in order to the text's "?" markers as input texts: a
// value never becomes part of the statement, whatever it holds.
bool ExecuteInto(Connection& conn, TRunningStatements& running, const std::string& text, TResultTable* table,
                 Error& error, const std::vector<std::string>& args = {});

}  // namespace kirv::odbc
