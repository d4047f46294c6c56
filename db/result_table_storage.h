// The storage of TResultTable's columns and indexes, and the conversions its
// cells and its index searches share. Used by result_table.cpp and
// result_table_index.cpp only.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "db/result_table.h"

namespace kirv {

// Numbers of a column live in one vector, texts in one heap with an offset
// per row, NULLs in a bit per row: about the raw size of the data plus four
// bytes per text cell and one bit per cell.
struct TResultTable::Column {
  std::string name;
  TFieldType type = TFieldType::ftInteger;
  std::vector<int64_t> ints;      // ftInteger, ftBoolean, ftMoney
  std::vector<double> floats;     // ftFloat, ftDateTime
  std::string heap;               // ftString, ftBytes
  std::vector<uint32_t> offsets;  // rows + 1 entries for texts
  std::vector<uint64_t> nulls;    // one bit per row, set when NULL

  bool IsText() const { return type == TFieldType::ftString || type == TFieldType::ftBytes; }
  bool IsFloat() const { return type == TFieldType::ftFloat || type == TFieldType::ftDateTime; }
  bool Null(int row) const { return (nulls[static_cast<size_t>(row) >> 6] >> (row & 63)) & 1U; }
  void SetNullBit(int row, bool value) {
    uint64_t& word = nulls[static_cast<size_t>(row) >> 6];
    const uint64_t bit = uint64_t{1} << (row & 63);
    word = value ? (word | bit) : (word & ~bit);
  }
  std::string_view Text(int row) const {
    const uint32_t b = offsets[static_cast<size_t>(row)];
    const uint32_t e = offsets[static_cast<size_t>(row) + 1];
    return std::string_view(heap).substr(b, e - b);
  }
};

struct TResultTable::Index {
  std::string fields;
  std::vector<int> cols;
  std::vector<uint32_t> order;  // physical rows in key order (stable)
};

namespace result_table_internal {

inline const std::string kEmpty;

// Reads a decimal text as the database would hand a number over (blanks
// around it and a leading "+" allowed); False when it is not one.
template <typename Number>
bool ParseNumber(std::string_view text, Number& out) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}
inline bool ParseDouble(std::string_view text, double& out) { return ParseNumber(text, out); }
inline bool ParseInt(std::string_view text, int64_t& out) { return ParseNumber(text, out); }

inline int64_t RoundMoney(double value) {
  if (!std::isfinite(value)) return 0;
  const double units = std::nearbyint(value * 10000.0);
  if (units >= 9.2e18 || units <= -9.2e18) return 0;
  return static_cast<int64_t>(units);
}

inline std::string FormatMoney(int64_t units) {
  // The shortest decimal of the fixed-point value, as a float field prints it.
  const bool negative = units < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  std::string out = std::to_string(u / 10000);
  uint64_t frac = u % 10000;
  if (frac != 0) {
    char digits[5];
    std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(frac));
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return negative ? "-" + out : out;
}

inline std::string FormatFloat(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  return std::string(buf, r.ptr);
}

template <typename T>
int Cmp(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace result_table_internal

}  // namespace kirv
