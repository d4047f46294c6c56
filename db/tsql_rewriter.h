// Turns the T-SQL the service sends into PostgreSQL, for the development and
// test database: table hints "WITH (NOLOCK)" removed, "TOP n" moved to a
// "LIMIT n" at the end of the same query level, "ISNULL(" to "COALESCE(",
// "EXEC name args" to "SELECT * FROM name(args)" (named arguments "@p = v"
// become "p => v"), "[x]" to "x". String literals and comments stay as they
// are. Anything else passes unchanged.
#pragma once

#include <string>
#include <string_view>

namespace kirv {

std::string RewriteTSqlForPostgres(std::string_view sql);

}  // namespace kirv
