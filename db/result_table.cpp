// The detached result table: building it, its cells and their conversions,
// and the cursor. The indexes are in result_table_index.cpp.
#include "db/result_table.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/text.h"
#include "db/result_table_storage.h"

namespace kirv {

using namespace result_table_internal;

// ---------------------------------------------------------------- TField

const std::string& TField::FieldName() const { return table_->FieldName(col_); }
// Unlike FieldName, this throws std::out_of_range for a column number outside the table.
TFieldType TField::DataType() const { return table_->FieldType(col_); }

// Every value read goes through the cursor, so one TField serves a whole loop over the rows. With
// no current row (empty table or past the end) it returns the given empty value.
#define KIRV_FIELD_READ(expr, empty)    \
  const int row = table_->CurrentRow(); \
  if (row < 0) return empty;            \
  return expr;

bool TField::IsNull() const {KIRV_FIELD_READ(table_->IsNull(row, col_), true)} int64_t TField::AsInt64() const {
    KIRV_FIELD_READ(table_->AsInt64(row, col_), 0)} int32_t TField::AsInteger() const {
  KIRV_FIELD_READ(table_->AsInteger(row, col_), 0)
}
bool TField::AsBoolean() const { KIRV_FIELD_READ(table_->AsBoolean(row, col_), false) }
double TField::AsFloat() const {KIRV_FIELD_READ(table_->AsFloat(row, col_), 0.0)} int64_t TField::AsMoney() const {
    KIRV_FIELD_READ(table_->AsMoney(row, col_), 0)} TDateTime TField::AsDateTime() const {
    KIRV_FIELD_READ(table_->AsDateTime(row, col_), 0.0)} std::string TField::AsString() const {
    KIRV_FIELD_READ(table_->AsString(row, col_), std::string())} std::string_view TField::AsBytes() const {
  KIRV_FIELD_READ(table_->TextView(row, col_), std::string_view())
}

#undef KIRV_FIELD_READ

// ---------------------------------------------------------------- building

TResultTable::TResultTable() = default;
TResultTable::~TResultTable() = default;
// A TField stores the address of the table it came from, so fields taken earlier do not follow the
// contents into the new object.
TResultTable::TResultTable(TResultTable&&) noexcept = default;
TResultTable& TResultTable::operator=(TResultTable&&) noexcept = default;

// Drops the columns too, so AddColumn is allowed again. The portion sink is left as it is.
void TResultTable::Clear() {
  columns_.clear();
  names_.clear();
  indexes_.clear();
  active_ = -1;
  rows_ = 0;
  pos_ = 0;
  bof_ = true;
}

// Hands the rows collected so far to the sink, then empties the cells but keeps columns and names,
// so filling can go on with the same layout. The sink must take what it needs before it returns.
// Without a sink the rows simply keep accumulating.
void TResultTable::FlushPortion() {
  if (rows_ == 0 || portion_sink_ == nullptr) return;
  portion_sink_(*this);
  for (Column& c : columns_) {
    c.ints.clear();
    c.floats.clear();
    c.heap.clear();
    c.nulls.clear();
    // Back to the state AddColumn leaves: text columns hold one more offset than rows, starting
    // with 0.
    if (c.IsText()) c.offsets.assign(1, 0);
  }
  indexes_.clear();
  active_ = -1;
  rows_ = 0;
  pos_ = 0;
  bof_ = true;
}

int TResultTable::AddColumn(std::string name, TFieldType type) {
  // A column added later would have no cells for the rows already there.
  if (rows_ != 0) throw std::logic_error("TResultTable: columns are added before the rows");
  Column c;
  c.name = std::move(name);
  c.type = type;
  if (c.IsText()) c.offsets.push_back(0);
  const int col = static_cast<int>(columns_.size());
  // With duplicate names the first column keeps the name for lookups; later ones are reachable by
  // number only.
  names_.try_emplace(c.name, col);
  columns_.push_back(std::move(c));
  return col;
}

// Appends a row whose cells are all NULL; the setters then fill it. They write to the last row
// only, so AddRow must come before them.
int TResultTable::AddRow() {
  const int row = rows_;
  // Null flags are packed 64 rows to a word, so rows 0, 64, 128 and so on each start a new one.
  if ((row & 63) == 0) {
    for (Column& c : columns_) c.nulls.push_back(0);
  }
  for (Column& c : columns_) {
    if (c.IsText()) {
      // Equal start and end offsets make the cell empty. After the texts "ab" and "c" the offsets
      // are 0, 2, 3, and a new row appends another 3.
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
    // Cuts off a text set earlier in this row. That works because the last row's text is at the
    // end of the heap.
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
    // Money is kept as an integer count of 1/10000: the value 12 is stored as 120000.
    case TFieldType::ftMoney: c.ints[static_cast<size_t>(row)] = value * 10000; break;
    case TFieldType::ftFloat:
    case TFieldType::ftDateTime: c.floats[static_cast<size_t>(row)] = static_cast<double>(value); break;
    // SetText clears the null flag itself, so this path returns early.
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
    // Rounds halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
    case TFieldType::ftInteger: c.ints[static_cast<size_t>(row)] = static_cast<int64_t>(std::llround(value)); break;
    case TFieldType::ftBoolean: c.ints[static_cast<size_t>(row)] = value != 0.0; break;
    default: SetText(col, FormatFloat(value)); return;
  }
  c.SetNullBit(row, false);
}

void TResultTable::SetMoney(int col, int64_t units) {
  Column& c = columns_.at(static_cast<size_t>(col));
  if (c.type != TFieldType::ftMoney) {
    // Other column types get the plain amount: 12500 units become 1.25, which an integer column
    // then rounds to 1. Money columns skip the detour through double and stay exact.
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
      // Whole numbers are tried first because a double cannot hold every 64-bit integer exactly.
      // Text that neither parser accepts becomes NULL, not an error.
      if (ParseInt(value, i)) return SetInt(col, i);
      if (ParseDouble(value, d)) return SetFloat(col, d);
    } else if (ParseDouble(value, d)) {
      return SetFloat(col, d);
    }
    return SetNull(col);
  }
  const size_t begin = c.offsets[static_cast<size_t>(row)];
  // Offsets are 32 bits wide, so the limit applies to the column's whole text, not to one cell.
  // The check precedes any change, so the row keeps its former value when this throws.
  if (begin + value.size() > UINT32_MAX) throw std::length_error("TResultTable: column text exceeds 4 GiB");
  // Setting the same cell twice replaces the first text instead of appending to it.
  c.heap.resize(begin);
  c.heap.append(value);
  c.offsets[static_cast<size_t>(row) + 1] = static_cast<uint32_t>(c.heap.size());
  c.SetNullBit(row, false);
}

// Sets capacity only; no rows are added. text_bytes is the expected text per row and applies to
// each text column, so 1000 rows at 20 bytes reserve 20000 bytes in each.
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
  // With capacity 300, a size of 150 leaves 150 spare and shrinks; a size of 210 leaves 90, under
  // the limit of 100, and stays.
  if (v.capacity() - v.size() > v.capacity() / 3) v.shrink_to_fit();
}
}  // namespace

// Meant for after filling: it may move the cell storage, which invalidates views from TextView,
// and it puts the cursor back on the first position.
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
  // Returns a reference, so a bad column number needs a lasting empty string to refer to.
  return col >= 0 && col < FieldCount() ? columns_[static_cast<size_t>(col)].name : kEmpty;
}

TFieldType TResultTable::FieldType(int col) const { return columns_.at(static_cast<size_t>(col)).type; }

bool TResultTable::IsNull(int row, int col) const {
  // The row must exist. The assert checks this in debug builds only, and the column number is not
  // checked at all.
  assert(row >= 0 && row < rows_);
  return columns_[static_cast<size_t>(col)].Null(row);
}

int64_t TResultTable::AsInt64(int row, int col) const {
  const Column& c = columns_[static_cast<size_t>(col)];
  if (c.Null(row)) return 0;
  switch (c.type) {
    case TFieldType::ftInteger:
    case TFieldType::ftBoolean: return c.ints[static_cast<size_t>(row)];
    // Integer division drops the fraction toward zero: 19999 units read as 1 and -19999 as -1.
    case TFieldType::ftMoney: return c.ints[static_cast<size_t>(row)] / 10000;
    case TFieldType::ftFloat:
    case TFieldType::ftDateTime: {
      const double d = c.floats[static_cast<size_t>(row)];
      // Reading truncates, whereas SetFloat rounds when storing. The bound lies just under 2^63,
      // beyond which the cast would be undefined; larger values, infinities and NaN read as 0.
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
    // Text that is neither word is judged by its integer value, so "2" is true and unreadable text
    // is false.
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
    // 12345 units read as 1.2345.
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
  // Floats, dates and texts are rounded to the nearest unit by RoundMoney; text that is no number
  // counts as 0.0.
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
      // An exact midnight is shown as the date alone, the first 10 characters. A time of half a
      // second past midnight is not exact and keeps the full form.
      return t.hour == 0 && t.minute == 0 && t.second == 0 && t.millisecond == 0 ? FormatDateTimeSec(t).substr(0, 10)
                                                                                 : FormatDateTimeSec(t);
    }
    default: return std::string(c.Text(row));
  }
}

std::string_view TResultTable::TextView(int row, int col) const {
  const Column& c = columns_[static_cast<size_t>(col)];
  // NULL and non-text columns both give an empty view, so IsNull is needed to tell NULL from empty
  // text. The view points into the table and must not be used after the table is changed or
  // destroyed.
  if (!c.IsText() || c.Null(row)) return std::string_view();
  return c.Text(row);
}

// ---------------------------------------------------------------- cursor

void TResultTable::First() {
  pos_ = 0;
  bof_ = true;
}

void TResultTable::Last() {
  // In an empty table the position stays 0, which Eof already reports as the end.
  pos_ = rows_ > 0 ? rows_ - 1 : 0;
  bof_ = false;
}

void TResultTable::Next() {
  // The position runs from 0 to rows_, where rows_ means past the last row; further calls stay
  // there.
  if (pos_ < rows_) ++pos_;
  bof_ = false;
}

void TResultTable::Prior() {
  // From past the end this lands on the last row. Only a call made at position 0 sets bof_.
  if (pos_ > 0) {
    --pos_;
    bof_ = false;
  } else {
    bof_ = true;
  }
}

bool TResultTable::Eof() const { return pos_ >= rows_; }

// Takes an absolute position, not a distance. A position outside the rows returns false and leaves
// the cursor where it was.
bool TResultTable::MoveBy(int position) {
  if (position < 0 || position >= rows_) return false;
  pos_ = position;
  bof_ = false;
  return true;
}

// Turns the cursor position into a stored row number. With an active index the position counts in
// its order: if order is 2, 0, 1, position 0 gives row 2. Cell reads by row number need this
// result, not pos_.
int TResultTable::CurrentRow() const {
  if (pos_ < 0 || pos_ >= rows_) return -1;
  if (active_ < 0) return pos_;
  return static_cast<int>(indexes_[static_cast<size_t>(active_)].order[static_cast<size_t>(pos_)]);
}

TField TResultTable::FieldByName(std::string_view name) const {
  const int col = FieldIndex(name);
  // For columns that must exist; FindField returns a default TField instead of throwing.
  if (col < 0) throw std::out_of_range("Field '" + std::string(name) + "' not found");
  return TField(this, col);
}

TField TResultTable::FindField(std::string_view name) const {
  const int col = FieldIndex(name);
  return col < 0 ? TField() : TField(this, col);
}

// An estimate based on reserved capacity, not on used size, so Shrink can lower it. The name
// lookup's own storage is not counted.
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
