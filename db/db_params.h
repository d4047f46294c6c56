// What callers hand the database besides statement texts: the values of a
// stored procedure's parameters, and quoting for texts placed in a statement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kirv {

// A procedure argument: NULL, an integer, a floating number or a text
// (dates go as "YYYY-MM-DD" texts).
using TSQLValue = std::variant<std::monostate, int64_t, double, std::string>;

struct TDBParam {
  std::string Name;  // as the caller writes it, "@KeyID"; matched without "@" and case
  TSQLValue Value;
};

// The input parameter list of SQLExecPro, in the caller's order.
class TDBParams {
 public:
  TDBParam& Add(std::string name, TSQLValue value) {
    items_.push_back({std::move(name), std::move(value)});
    return items_.back();
  }
  TDBParam& Add(std::string name, int value) { return Add(std::move(name), TSQLValue(int64_t{value})); }
  TDBParam& Add(std::string name, const char* value) { return Add(std::move(name), TSQLValue(std::string(value))); }
  void Clear() { items_.clear(); }
  size_t Count() const { return items_.size(); }
  const TDBParam& operator[](size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<TDBParam> items_;
};

// A text to place between single quotes in a statement: every quote is
// doubled, so outside input (a serial number, an account id) stays a
// literal whatever it holds. Both MS SQL Server and PostgreSQL (with its
// standard strings) read it back unchanged.
std::string EscapeSQLText(std::string_view text);

}  // namespace kirv
