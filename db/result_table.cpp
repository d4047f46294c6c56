// The detached result table: column storage, cell conversions, cursor and
// the sorted in-memory indexes.
#include "db/result_table.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/text.h"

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

namespace {

const std::string kEmpty;

// Reads a decimal text as the database would hand a number over; nullopt-like
// false when it is not one.
bool ParseDouble(std::string_view text, double& out) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

bool ParseInt(std::string_view text, int64_t& out) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = b + t.size();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

int64_t RoundMoney(double value) {
  if (!std::isfinite(value)) return 0;
  const double units = std::nearbyint(value * 10000.0);
  if (units >= 9.2e18 || units <= -9.2e18) return 0;
  return static_cast<int64_t>(units);
}

std::string FormatMoney(int64_t units) {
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

std::string FormatFloat(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  return std::string(buf, r.ptr);
}

template <typename T>
int Cmp(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------- TField

const std::string& TField::FieldName() const { return table_->FieldName(col_); }
TFieldType TField::DataType() const { return table_->FieldType(col_); }

#define KIRV_FIELD_READ(expr, empty)     \
  const int row = table_->CurrentRow(); \
  if (row < 0) return empty;            \
  return expr;

bool TField::IsNull() const { KIRV_FIELD_READ(table_->IsNull(row, col_), true) }
int64_t TField::AsInt64() const { KIRV_FIELD_READ(table_->AsInt64(row, col_), 0) }
int32_t TField::AsInteger() const { KIRV_FIELD_READ(table_->AsInteger(row, col_), 0) }
bool TField::AsBoolean() const { KIRV_FIELD_READ(table_->AsBoolean(row, col_), false) }
double TField::AsFloat() const { KIRV_FIELD_READ(table_->AsFloat(row, col_), 0.0) }
int64_t TField::AsMoney() const { KIRV_FIELD_READ(table_->AsMoney(row, col_), 0) }
TDateTime TField::AsDateTime() const { KIRV_FIELD_READ(table_->AsDateTime(row, col_), 0.0) }
std::string TField::AsString() const { KIRV_FIELD_READ(table_->AsString(row, col_), std::string()) }
std::string_view TField::AsBytes() const { KIRV_FIELD_READ(table_->TextView(row, col_), std::string_view()) }

#undef KIRV_FIELD_READ

// ---------------------------------------------------------------- building

TResultTable::TResultTable() = default;
TResultTable::~TResultTable() = default;
TResultTable::TResultTable(TResultTable&&) noexcept = default;
TResultTable& TResultTable::operator=(TResultTable&&) noexcept = default;

void TResultTable::Clear() {
  columns_.clear();
  names_.clear();
  indexes_.clear();
  active_ = -1;
  rows_ = 0;
  pos_ = 0;
  bof_ = true;
}

void TResultTable::FlushPortion() {
  if (rows_ == 0 || portion_sink_ == nullptr) return;
  portion_sink_(*this);
  for (Column& c : columns_) {
    c.ints.clear();
    c.floats.clear();
    c.heap.clear();
    c.nulls.clear();
    if (c.IsText()) c.offsets.assign(1, 0);
  }
  indexes_.clear();
  active_ = -1;
  rows_ = 0;
  pos_ = 0;
  bof_ = true;
}

int TResultTable::AddColumn(std::string name, TFieldType type) {
  if (rows_ != 0) throw std::logic_error("TResultTable: columns are added before the rows");
  Column c;
  c.name = std::move(name);
  c.type = type;
  if (c.IsText()) c.offsets.push_back(0);
  const int col = static_cast<int>(columns_.size());
  names_.try_emplace(c.name, col);
  columns_.push_back(std::move(c));
  return col;
}

int TResultTable::AddRow() {
  const int row = rows_;
  if ((row & 63) == 0) {
    for (Column& c : columns_) c.nulls.push_back(0);
  }
  for (Column& c : columns_) {
    if (c.IsText()) {
      c.offsets.push_back(static_cast<uint32_t>(c.heap.size()));
    } else if (c.IsFloat()) {
      c.floats.push_back(0.0);
    } else {
      c.ints.push_back(0);
    }
    c.SetNullBit(row, true);
  }
  ++rows_;
  // A new row invalidates every index built before it.
  indexes_.clear();
  active_ = -1;
  return row;
}

void TResultTable::SetNull(int col) {
  Column& c = columns_.at(static_cast<size_t>(col));
  const int row = rows_ - 1;
  if (c.IsText()) {
    c.heap.resize(c.offsets[static_cast<size_t>(row)]);
    c.offsets[static_cast<size_t>(row) + 1] = static_cast<uint32_t>(c.heap.size());
  } else if (c.IsFloat()) {
    c.floats[static_cast<size_t>(row)] = 0.0;
  } else {
    c.ints[static_cast<size_t>(row)] = 0;
  }
  c.SetNullBit(row, true);
}

void TResultTable::SetInt(int col, int64_t value) {
  Column& c = columns_.at(static_cast<size_t>(col));
  const int row = rows_ - 1;
  switch (c.type) {
    case TFieldType::ftInteger: c.ints[static_cast<size_t>(row)] = value; break;
    case TFieldType::ftBoolean: c.ints[static_cast<size_t>(row)] = value != 0; break;
    case TFieldType::ftMoney: c.ints[static_cast<size_t>(row)] = value * 10000; break;
    case TFieldType::ftFloat:
    case TFieldType::ftDateTime: c.floats[static_cast<size_t>(row)] = static_cast<double>(value); break;
    default: SetText(col, std::to_string(value)); return;
  }
  c.SetNullBit(row, false);
}

void TResultTable::SetBool(int col, bool value) { SetInt(col, value ? 1 : 0); }

void TResultTable::SetFloat(int col, double value) {
  Column& c = columns_.at(static_cast<size_t>(col));
  const int row = rows_ - 1;
  switch (c.type) {
    case TFieldType::ftFloat:
    case TFieldType::ftDateTime: c.floats[static_cast<size_t>(row)] = value; break;
    case TFieldType::ftMoney: c.ints[static_cast<size_t>(row)] = RoundMoney(value); break;
    case TFieldType::ftInteger: c.ints[static_cast<size_t>(row)] = static_cast<int64_t>(std::llround(value)); break;
    case TFieldType::ftBoolean: c.ints[static_cast<size_t>(row)] = value != 0.0; break;
    default: SetText(col, FormatFloat(value)); return;
  }
  c.SetNullBit(row, false);
}

void TResultTable::SetMoney(int col, int64_t units) {
  Column& c = columns_.at(static_cast<size_t>(col));
  if (c.type != TFieldType::ftMoney) {
    SetFloat(col, static_cast<double>(units) / 10000.0);
    return;
  }
  const int row = rows_ - 1;
  c.ints[static_cast<size_t>(row)] = units;
  c.SetNullBit(row, false);
}

void TResultTable::SetDateTime(int col, TDateTime value) { SetFloat(col, value); }

void TResultTable::SetText(int col, std::string_view value) {
  Column& c = columns_.at(static_cast<size_t>(col));
  const int row = rows_ - 1;
  if (!c.IsText()) {
    // A text into a numeric column is read as the number it spells.
    double d = 0;
    int64_t i = 0;
    if (c.type == TFieldType::ftInteger || c.type == TFieldType::ftBoolean) {
      if (ParseInt(value, i)) return SetInt(col, i);
      if (ParseDouble(value, d)) return SetFloat(col, d);
    } else if (ParseDouble(value, d)) {
      return SetFloat(col, d);
    }
    return SetNull(col);
  }
  const size_t begin = c.offsets[static_cast<size_t>(row)];
  if (begin + value.size() > UINT32_MAX) throw std::length_error("TResultTable: column text exceeds 4 GiB");
  c.heap.resize(begin);
  c.heap.append(value);
  c.offsets[static_cast<size_t>(row) + 1] = static_cast<uint32_t>(c.heap.size());
  c.SetNullBit(row, false);
}

void TResultTable::Reserve(int rows, size_t text_bytes) {
  if (rows <= 0) return;
  const auto n = static_cast<size_t>(rows);
  for (Column& c : columns_) {
    c.nulls.reserve(n / 64 + 1);
    if (c.IsText()) {
      c.offsets.reserve(n + 1);
      c.heap.reserve(n * text_bytes);
    } else if (c.IsFloat()) {
      c.floats.reserve(n);
    } else {
      c.ints.reserve(n);
    }
  }
}

namespace {
// Gives spare capacity back when it is worth a copy (more than a third).
template <typename T>
void ShrinkIfWasteful(T& v) {
  if (v.capacity() - v.size() > v.capacity() / 3) v.shrink_to_fit();
}
}  // namespace

void TResultTable::Shrink() {
  for (Column& c : columns_) {
    ShrinkIfWasteful(c.ints);
    ShrinkIfWasteful(c.floats);
    ShrinkIfWasteful(c.heap);
    ShrinkIfWasteful(c.offsets);
    ShrinkIfWasteful(c.nulls);
  }
  pos_ = 0;
  bof_ = true;
}

// ---------------------------------------------------------------- columns and cells

int TResultTable::FieldCount() const { return static_cast<int>(columns_.size()); }

int TResultTable::FieldIndex(std::string_view name) const {
  const auto it = names_.find(name);
  return it == names_.end() ? -1 : it->second;
}

const std::string& TResultTable::FieldName(int col) const {
  return col >= 0 && col < FieldCount() ? columns_[static_cast<size_t>(col)].name : kEmpty;
}

TFieldType TResultTable::FieldType(int col) const { return columns_.at(static_cast<size_t>(col)).type; }

bool TResultTable::IsNull(int row, int col) const {
  assert(row >= 0 && row < rows_);
  return columns_[static_cast<size_t>(col)].Null(row);
}

int64_t TResultTable::AsInt64(int row, int col) const {
  const Column& c = columns_[static_cast<size_t>(col)];
  if (c.Null(row)) return 0;
  switch (c.type) {
    case TFieldType::ftInteger:
    case TFieldType::ftBoolean: return c.ints[static_cast<size_t>(row)];
    case TFieldType::ftMoney: return c.ints[static_cast<size_t>(row)] / 10000;
    case TFieldType::ftFloat:
    case TFieldType::ftDateTime: {
      const double d = c.floats[static_cast<size_t>(row)];
      return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(std::trunc(d)) : 0;
    }
    default: {
      int64_t i = 0;
      double d = 0;
      if (ParseInt(c.Text(row), i)) return i;
      if (ParseDouble(c.Text(row), d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(std::trunc(d));
      return 0;
    }
  }
}

bool TResultTable::AsBoolean(int row, int col) const {
  const Column& c = columns_[static_cast<size_t>(col)];
  if (c.Null(row)) return false;
  if (c.IsText()) {
    const std::string_view t = c.Text(row);
    return SameText(t, "true") || SameText(t, "t") || AsInt64(row, col) != 0;
  }
  if (c.IsFloat()) return c.floats[static_cast<size_t>(row)] != 0.0;
  return c.ints[static_cast<size_t>(row)] != 0;
}

double TResultTable::AsFloat(int row, int col) const {
  const Column& c = columns_[static_cast<size_t>(col)];
  if (c.Null(row)) return 0.0;
  switch (c.type) {
    case TFieldType::ftFloat:
    case TFieldType::ftDateTime: return c.floats[static_cast<size_t>(row)];
    case TFieldType::ftMoney: return static_cast<double>(c.ints[static_cast<size_t>(row)]) / 10000.0;
    case TFieldType::ftInteger:
    case TFieldType::ftBoolean: return static_cast<double>(c.ints[static_cast<size_t>(row)]);
    default: {
      double d = 0;
      return ParseDouble(c.Text(row), d) ? d : 0.0;
    }
  }
}

int64_t TResultTable::AsMoney(int row, int col) const {
  const Column& c = columns_[static_cast<size_t>(col)];
  if (c.Null(row)) return 0;
  if (c.type == TFieldType::ftMoney) return c.ints[static_cast<size_t>(row)];
  if (c.type == TFieldType::ftInteger || c.type == TFieldType::ftBoolean) {
    return c.ints[static_cast<size_t>(row)] * 10000;
  }
  return RoundMoney(AsFloat(row, col));
}

std::string TResultTable::AsString(int row, int col) const {
  const Column& c = columns_[static_cast<size_t>(col)];
  if (c.Null(row)) return std::string();
  switch (c.type) {
    case TFieldType::ftInteger: return std::to_string(c.ints[static_cast<size_t>(row)]);
    case TFieldType::ftBoolean: return c.ints[static_cast<size_t>(row)] ? "True" : "False";
    case TFieldType::ftMoney: return FormatMoney(c.ints[static_cast<size_t>(row)]);
    case TFieldType::ftFloat: return FormatFloat(c.floats[static_cast<size_t>(row)]);
    case TFieldType::ftDateTime: {
      const LocalTime t = DecodeDateTime(c.floats[static_cast<size_t>(row)]);
      return t.hour == 0 && t.minute == 0 && t.second == 0 && t.millisecond == 0
                 ? FormatDateTimeSec(t).substr(0, 10)
                 : FormatDateTimeSec(t);
    }
    default: return std::string(c.Text(row));
  }
}

std::string_view TResultTable::TextView(int row, int col) const {
  const Column& c = columns_[static_cast<size_t>(col)];
  if (!c.IsText() || c.Null(row)) return std::string_view();
  return c.Text(row);
}

// ---------------------------------------------------------------- cursor

void TResultTable::First() {
  pos_ = 0;
  bof_ = true;
}

void TResultTable::Last() {
  pos_ = rows_ > 0 ? rows_ - 1 : 0;
  bof_ = false;
}

void TResultTable::Next() {
  if (pos_ < rows_) ++pos_;
  bof_ = false;
}

void TResultTable::Prior() {
  if (pos_ > 0) {
    --pos_;
    bof_ = false;
  } else {
    bof_ = true;
  }
}

bool TResultTable::Eof() const { return pos_ >= rows_; }

bool TResultTable::MoveBy(int position) {
  if (position < 0 || position >= rows_) return false;
  pos_ = position;
  bof_ = false;
  return true;
}

int TResultTable::CurrentRow() const {
  if (pos_ < 0 || pos_ >= rows_) return -1;
  if (active_ < 0) return pos_;
  return static_cast<int>(indexes_[static_cast<size_t>(active_)].order[static_cast<size_t>(pos_)]);
}

TField TResultTable::FieldByName(std::string_view name) const {
  const int col = FieldIndex(name);
  if (col < 0) throw std::out_of_range("Field '" + std::string(name) + "' not found");
  return TField(this, col);
}

TField TResultTable::FindField(std::string_view name) const {
  const int col = FieldIndex(name);
  return col < 0 ? TField() : TField(this, col);
}

// ---------------------------------------------------------------- indexes

bool TResultTable::ResolveFields(std::string_view fields, std::vector<int>& cols) const {
  cols.clear();
  size_t start = 0;
  while (start <= fields.size()) {
    size_t end = fields.find(';', start);
    if (end == std::string_view::npos) end = fields.size();
    const std::string name = Trim(fields.substr(start, end - start));
    if (!name.empty()) {
      const int col = FieldIndex(name);
      if (col < 0) return false;
      cols.push_back(col);
    }
    start = end + 1;
  }
  return !cols.empty();
}

int TResultTable::CompareRows(int a, int b, const std::vector<int>& cols) const {
  for (int col : cols) {
    const Column& c = columns_[static_cast<size_t>(col)];
    const bool na = c.Null(a);
    const bool nb = c.Null(b);
    if (na || nb) {
      if (na != nb) return na ? -1 : 1;
      continue;
    }
    int r = 0;
    if (c.IsText()) {
      r = c.Text(a).compare(c.Text(b));
      r = r < 0 ? -1 : (r > 0 ? 1 : 0);
    } else if (c.IsFloat()) {
      r = Cmp(c.floats[static_cast<size_t>(a)], c.floats[static_cast<size_t>(b)]);
    } else {
      r = Cmp(c.ints[static_cast<size_t>(a)], c.ints[static_cast<size_t>(b)]);
    }
    if (r != 0) return r;
  }
  return 0;
}

// Compares the cell with the key; sets *comparable to false when the key
// cannot equal any cell of the column (a text that is no number, searched in
// a numeric column), in which case the search finds nothing.
int TResultTable::Compare(int row, int col, const TKeyValue& key, bool* comparable) const {
  const Column& c = columns_[static_cast<size_t>(col)];
  if (c.Null(row)) return -1;
  const auto& v = key.Value();
  if (c.IsText()) {
    std::string number;
    std::string_view k;
    if (const auto* s = std::get_if<std::string_view>(&v)) {
      k = *s;
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      number = std::to_string(*i);
      k = number;
    } else {
      number = FormatFloat(std::get<double>(v));
      k = number;
    }
    const int r = c.Text(row).compare(k);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
  // Numeric column: bring the key to the column's representation.
  int64_t ki = 0;
  double kd = 0;
  bool key_is_int = false;
  if (const auto* s = std::get_if<std::string_view>(&v)) {
    if (ParseInt(*s, ki)) {
      key_is_int = true;
    } else if (!ParseDouble(*s, kd)) {
      *comparable = false;
      return 0;
    }
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    ki = *i;
    key_is_int = true;
  } else {
    kd = std::get<double>(v);
  }
  if (c.IsFloat()) return Cmp(c.floats[static_cast<size_t>(row)], key_is_int ? static_cast<double>(ki) : kd);
  if (c.type == TFieldType::ftMoney) {
    const int64_t units = key_is_int ? ki * 10000 : RoundMoney(kd);
    return Cmp(c.ints[static_cast<size_t>(row)], units);
  }
  if (key_is_int) return Cmp(c.ints[static_cast<size_t>(row)], ki);
  return Cmp(static_cast<double>(c.ints[static_cast<size_t>(row)]), kd);
}

const TResultTable::Index* TResultTable::FindIndex(const std::vector<int>& cols) const {
  for (const Index& index : indexes_) {
    if (index.cols == cols) return &index;
  }
  return nullptr;
}

bool TResultTable::AddIndex(std::string_view fields) {
  std::vector<int> cols;
  if (!ResolveFields(fields, cols)) return false;
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (indexes_[i].cols == cols) {
      active_ = static_cast<int>(i);
      First();
      return true;
    }
  }
  Index index;
  index.fields = std::string(fields);
  index.cols = cols;
  index.order.resize(static_cast<size_t>(rows_));
  bool sorted = true;
  for (int i = 0; i < rows_; ++i) {
    index.order[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
    if (i > 0 && sorted && CompareRows(i - 1, i, cols) > 0) sorted = false;
  }
  // Results often come ordered by the key already ("order by fAccountID").
  if (!sorted) {
    std::stable_sort(index.order.begin(), index.order.end(), [&](uint32_t a, uint32_t b) {
      return CompareRows(static_cast<int>(a), static_cast<int>(b), cols) < 0;
    });
  }
  indexes_.push_back(std::move(index));
  active_ = static_cast<int>(indexes_.size()) - 1;
  First();
  return true;
}

void TResultTable::ClearActiveIndex() {
  active_ = -1;
  First();
}

const std::string& TResultTable::ActiveIndexFields() const {
  return active_ < 0 ? kEmpty : indexes_[static_cast<size_t>(active_)].fields;
}

int TResultTable::LowerBound(const Index& index, const std::vector<TKeyValue>& values, bool* found) const {
  *found = false;
  if (values.empty() || values.size() > index.cols.size()) return -1;
  bool comparable = true;
  size_t lo = 0;
  size_t hi = index.order.size();
  auto cmp_row = [&](uint32_t row) {
    for (size_t k = 0; k < values.size(); ++k) {
      const int r = Compare(static_cast<int>(row), index.cols[k], values[k], &comparable);
      if (r != 0) return r;
    }
    return 0;
  };
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (cmp_row(index.order[mid]) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (!comparable) return -1;
  if (lo < index.order.size() && cmp_row(index.order[lo]) == 0 && comparable) *found = true;
  return static_cast<int>(lo);
}

bool TResultTable::FindKey(std::initializer_list<TKeyValue> values) {
  return FindKey(std::vector<TKeyValue>(values));
}

bool TResultTable::FindKey(const std::vector<TKeyValue>& values) {
  if (active_ < 0) return false;
  bool found = false;
  const int pos = LowerBound(indexes_[static_cast<size_t>(active_)], values, &found);
  if (!found) return false;
  pos_ = pos;
  bof_ = false;
  return true;
}

bool TResultTable::Locate(std::string_view fields, std::initializer_list<TKeyValue> values) {
  return Locate(fields, std::vector<TKeyValue>(values));
}

bool TResultTable::Locate(std::string_view fields, const std::vector<TKeyValue>& values) {
  std::vector<int> cols;
  if (!ResolveFields(fields, cols) || cols.size() != values.size()) return false;
  if (const Index* index = FindIndex(cols)) {
    bool found = false;
    const int pos = LowerBound(*index, values, &found);
    if (!found) return false;
    const int row = static_cast<int>(index->order[static_cast<size_t>(pos)]);
    // Put the cursor on that row in the current walking order.
    if (active_ >= 0 && &indexes_[static_cast<size_t>(active_)] == index) {
      pos_ = pos;
    } else if (active_ < 0) {
      pos_ = row;
    } else {
      const auto& order = indexes_[static_cast<size_t>(active_)].order;
      pos_ = static_cast<int>(std::find(order.begin(), order.end(), static_cast<uint32_t>(row)) - order.begin());
    }
    bof_ = false;
    return true;
  }
  for (int p = 0; p < rows_; ++p) {
    const int row = active_ < 0 ? p : static_cast<int>(indexes_[static_cast<size_t>(active_)].order[static_cast<size_t>(p)]);
    bool all = true;
    bool comparable = true;
    for (size_t k = 0; k < cols.size() && all; ++k) {
      all = Compare(row, cols[k], values[k], &comparable) == 0 && comparable && !IsNull(row, cols[k]);
    }
    if (all) {
      pos_ = p;
      bof_ = false;
      return true;
    }
  }
  return false;
}

size_t TResultTable::MemoryUsed() const {
  size_t bytes = sizeof(*this) + columns_.capacity() * sizeof(Column);
  for (const Column& c : columns_) {
    bytes += c.name.capacity() + c.ints.capacity() * sizeof(int64_t) + c.floats.capacity() * sizeof(double) +
             c.heap.capacity() + c.offsets.capacity() * sizeof(uint32_t) + c.nulls.capacity() * sizeof(uint64_t);
  }
  for (const Index& i : indexes_) bytes += sizeof(Index) + i.fields.capacity() + i.order.capacity() * sizeof(uint32_t);
  return bytes;
}

}  // namespace kirv
