// The SQL log's lines for the pool's operations.
#pragma once

#include <string>
#include <string_view>

namespace kirv::odbc {

enum class OpKind { Query, Exec, ExecPro };

// The statement line an operation writes before it runs, when asked to
// ("SQLQuery(ClientDataSet) Result %s", "SQLExec - %s", "SQLExecPro - %s").
std::string SubjectLine(OpKind kind, std::string_view subject);
// The line a failed operation writes ("SQLExec Err %s - %s", ...).
std::string ErrorLine(OpKind kind, std::string_view message, std::string_view subject);
// A diagnostic on one line: line breaks and tabs become spaces, trailing
// spaces go.
std::string OneLine(std::string text);

}  // namespace kirv::odbc
