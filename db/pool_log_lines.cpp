/*
 * Formats the SQL log's text for a pool operation, choosing the prefix by operation kind, and
 * flattens driver messages so that they fit on one line.
 */
#include "db/pool_log_lines.h"

#include "common/text.h"

namespace kirv::odbc {

std::string SubjectLine(OpKind kind, std::string_view subject) {
  // The view need not end in a zero byte, which %s requires, hence the copy.
  const std::string s(subject);
  switch (kind) {
    case OpKind::Query: return StrFmt("SQLQuery(ClientDataSet) Result %s", s.c_str());
    case OpKind::Exec: return StrFmt("SQLExec - %s", s.c_str());
    case OpKind::ExecPro: break;
  }
  return StrFmt("SQLExecPro - %s", s.c_str());
}

std::string ErrorLine(OpKind kind, std::string_view message, std::string_view subject) {
  const std::string m(message);
  const std::string s(subject);
  switch (kind) {
    case OpKind::Query: return StrFmt("SQLQuery(ClientDataSet) Err %s - %s", m.c_str(), s.c_str());
    case OpKind::Exec: return StrFmt("SQLExec Err %s - %s", m.c_str(), s.c_str());
    case OpKind::ExecPro: break;
  }
  return StrFmt("SQLExecPro Err %s - %s", m.c_str(), s.c_str());
}

std::string OneLine(std::string text) {
  for (char& c : text) {
    // Each character is replaced singly, so "a\r\nb\n" becomes "a", two spaces and "b".
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace kirv::odbc
