// Reading a stored procedure's parameter list from the database, the two
// ways the pool knows: the driver's catalog call (SQLProcedureColumns), and on
// PostgreSQL a query of pg_proc of the service's own, which gives the same
// list. psqlODBC's catalog call reads freed memory when the server ends the
// session while the call runs (an administrator, a restart); the query is an
// ordinary statement that simply fails then.
//
// Both readers run on a connection lent to one operation; nothing here is
// shared between threads. Each registers its statement in `running` while it
// runs, so a stop cancels it; both are refused once the pool is closing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/odbc_connection.h"
#include "db/result_table.h"
#include "db/running_statements.h"

namespace kirv::odbc {

// The parameters (names without "@"; the driver's result columns left out)
// of procedure `name` in `schema` (empty: any schema), in their order.
// `exists` tells whether the procedure was found: one without parameters
// exists too. False, with `error` filled, when the read itself failed.
bool ReadParamsByOdbcCatalog(Connection& conn, TRunningStatements& running, const std::string& schema,
                             const std::string& name, std::vector<ProcParamList::Param>& params, bool& exists,
                             Error& error);

// The same answer on PostgreSQL from pg_proc, through ExecuteInto: the names
// are matched as psqlODBC matches them for SQLProcedureColumns with
// SQL_ATTR_METADATA_ID (as written, and if that lists nothing, in lower
// case), and the types described as psqlODBC describes them with its default
// settings.
bool ReadParamsFromPgCatalog(Connection& conn, TRunningStatements& running, const std::string& schema,
                             const std::string& name, std::vector<ProcParamList::Param>& params, bool& exists,
                             Error& error);

// A parameter's name as the procedure declares it: without a leading "@".
std::string StripAt(std::string_view name);

// The two halves of ReadParamsFromPgCatalog: the catalog query for a
// procedure, and the list its rows stand for.
std::string PgProcParamsQuery(const std::string& schema, const std::string& name);
void PgProcParamsFromRows(const TResultTable& rows, std::vector<ProcParamList::Param>& params, bool& exists);

}  // namespace kirv::odbc
