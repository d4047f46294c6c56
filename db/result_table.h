// The detached in-memory result table that every query of the pool hands
// back: all rows of a result, held column by column with typed cells and NULL,
// readable without a connection. The cache loaders look columns up by name
// without regard to case, put in-memory indexes on one field ("fAccountID") or
// two ("fAccountID;fpurseID"), find rows by exact key and walk them with a row
// cursor, the way the card system's client datasets are used.
//
// Reading, by cursor (the loaders' style):
//
//   TResultTable t;                       // filled by GSQLPool->SQLQuery(...)
//   t.AddIndex("fSerialNo");              // builds the index and makes it the order
//   for (t.First(); !t.Eof(); t.Next())
//     Use(t.FieldByName("fSerialNo").AsString());
//   if (t.FindKey({"A0001"})) ...         // exact match on the active index
//   if (t.Locate("fAccountID;fPurseCode", {"000123", 2})) ...
//
// or by position, for tight loops: resolve the column once with FieldIndex and
// read AsString(row, col). Row positions are physical (the order of the
// result); RecNo() and the cursor follow the active index.
//
// Cells convert as the card system reads them: a NULL reads as 0, False, ""
// or the zero date; a text that is not a number reads as 0; money columns
// (fixed-point, 4 decimals) keep their exact value in units of 1/10000.
//
// FieldByName of a column the result lacks throws std::out_of_range, like the
// platform's dataset: the loaders rely on that to stop at a missing column.
// A table is not locked: one thread fills it, then any number may read it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/date_time.h"
#include "common/text.h"

namespace kirv {

enum class TFieldType : uint8_t {
  ftInteger,   // 64-bit signed integers
  ftBoolean,   // stored as 0 / 1
  ftFloat,     // 64-bit floating
  ftMoney,     // fixed-point, 4 decimals, in units of 1/10000
  ftDateTime,  // days since 1899-12-30, local time, time of day as fraction
  ftString,    // UTF-8 text
  ftBytes,     // raw bytes (row versions, binary columns)
};

// A value to search for: an integer, a floating number or a text. A text
// searched in a numeric column is read as a number; a number searched in a
// text column is written in decimal first.
class TKeyValue {
 public:
  TKeyValue(int v) : value_(static_cast<int64_t>(v)) {}             // NOLINT: implicit on purpose
  TKeyValue(int64_t v) : value_(v) {}                               // NOLINT
  TKeyValue(double v) : value_(v) {}                                // NOLINT
  TKeyValue(std::string_view v) : value_(v) {}                      // NOLINT
  TKeyValue(const char* v) : value_(std::string_view(v)) {}         // NOLINT
  TKeyValue(const std::string& v) : value_(std::string_view(v)) {}  // NOLINT
  const std::variant<int64_t, double, std::string_view>& Value() const { return value_; }

 private:
  std::variant<int64_t, double, std::string_view> value_;
};

class TResultTable;

// One column read at the table's cursor row (the platform's TField). Cheap to
// copy; valid as long as the table keeps its columns.
class TField {
 public:
  TField() = default;
  TField(const TResultTable* table, int col) : table_(table), col_(col) {}
  bool IsValid() const { return table_ != nullptr && col_ >= 0; }
  int Index() const { return col_; }
  const std::string& FieldName() const;
  TFieldType DataType() const;

  bool IsNull() const;
  int64_t AsInt64() const;
  int32_t AsInteger() const;
  bool AsBoolean() const;
  double AsFloat() const;
  int64_t AsMoney() const;  // 1/10000 units
  TDateTime AsDateTime() const;
  std::string AsString() const;
  std::string_view AsBytes() const;  // texts and bytes only, else empty

 private:
  const TResultTable* table_ = nullptr;
  int col_ = -1;
};

class TResultTable {
 public:
  TResultTable();
  ~TResultTable();
  TResultTable(TResultTable&&) noexcept;
  TResultTable& operator=(TResultTable&&) noexcept;
  TResultTable(const TResultTable&) = delete;
  TResultTable& operator=(const TResultTable&) = delete;

  // ---- Shape and building (the pool fills tables this way; tests may too).
  // Drops every column, row and index.
  void Clear();
  // Adds a column; only while the table has no rows. Returns its position.
  int AddColumn(std::string name, TFieldType type);
  // Appends a row of NULLs and returns its position; the Set calls then fill
  // the new last row. Texts and bytes can only be set on the last row.
  int AddRow();
  void SetNull(int col);
  void SetInt(int col, int64_t value);
  void SetBool(int col, bool value);
  void SetFloat(int col, double value);
  void SetMoney(int col, int64_t units);
  void SetDateTime(int col, TDateTime value);
  void SetText(int col, std::string_view value);  // also for bytes columns
  // Makes room for `rows` rows (and about `text_bytes` bytes per text cell)
  // when the count is known before the fetch.
  void Reserve(int rows, size_t text_bytes = 16);
  // The number of rows the filler may expect when the driver cannot say
  // (it reads the result in portions); kept across Clear. 0: no idea.
  void SetRowHint(int rows) { row_hint_ = rows; }
  int RowHint() const { return row_hint_; }

  // A reader of a result too large to hold whole: the filler hands it the
  // table each time `rows` rows are in (and once more for the rest), then
  // drops those rows and goes on with the same columns. The sink reads the
  // rows by position; the table holds no index meanwhile. Kept across Clear.
  using TPortionSink = std::function<void(const TResultTable&)>;
  void SetPortionSink(int rows, TPortionSink sink) {
    portion_rows_ = rows;
    portion_sink_ = std::move(sink);
  }
  bool HasPortionSink() const { return portion_sink_ != nullptr; }
  int PortionRows() const { return portion_rows_; }
  // Hands the rows in to the sink and drops them (columns stay).
  void FlushPortion();
  // Gives back the spare capacity once the last row is in.
  void Shrink();

  // ---- Columns
  int FieldCount() const;
  int RecordCount() const { return rows_; }
  bool IsEmpty() const { return rows_ == 0; }
  // Position of a column by name without regard to case; -1 if absent.
  int FieldIndex(std::string_view name) const;
  const std::string& FieldName(int col) const;
  TFieldType FieldType(int col) const;

  // ---- Cells by physical row and column position. No range checks beyond
  // assertions: resolve positions with FieldIndex first.
  bool IsNull(int row, int col) const;
  int64_t AsInt64(int row, int col) const;
  int32_t AsInteger(int row, int col) const { return static_cast<int32_t>(AsInt64(row, col)); }
  bool AsBoolean(int row, int col) const;
  double AsFloat(int row, int col) const;
  int64_t AsMoney(int row, int col) const;
  TDateTime AsDateTime(int row, int col) const { return AsFloat(row, col); }
  std::string AsString(int row, int col) const;
  // The stored bytes of a text or bytes cell, without a copy.
  std::string_view TextView(int row, int col) const;

  // ---- Cursor. Walks the rows in the order of the active index, or in
  // physical order without one. After a fill the cursor is on the first row.
  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const;
  bool Bof() const { return bof_; }
  // Position of the cursor in the walking order, 0-based.
  int RecNo() const { return pos_; }
  // Moves to a position in the walking order; false when out of range.
  bool MoveBy(int position);
  // The physical row under the cursor; -1 when the table is empty or at Eof.
  int CurrentRow() const;

  TField FieldByName(std::string_view name) const;  // throws std::out_of_range
  TField FindField(std::string_view name) const;    // invalid TField if absent
  TField Fields(int col) const { return TField(this, col); }

  // ---- Indexes and searching (exact match, texts compared case-sensitively,
  // numbers by value, NULL lower than every value).
  // Builds an index on one field or on several separated by ";" and makes it
  // the active order (kept: setting the same fields again costs nothing).
  // False, with the order unchanged, when a field is missing.
  bool AddIndex(std::string_view fields);
  // Back to physical order (the built indexes are kept).
  void ClearActiveIndex();
  const std::string& ActiveIndexFields() const;
  // Moves the cursor to the first row of the active index whose key equals
  // the values; false (cursor unchanged) when none does or no index is active.
  bool FindKey(std::initializer_list<TKeyValue> values);
  bool FindKey(const std::vector<TKeyValue>& values);
  // Finds the first row whose fields equal the values, through an index on
  // the same fields when one was built, otherwise by walking the rows in the
  // current order. Moves the cursor there; false (cursor unchanged) if none.
  bool Locate(std::string_view fields, std::initializer_list<TKeyValue> values);
  bool Locate(std::string_view fields, const std::vector<TKeyValue>& values);

  // ---- Memory: bytes held by the cells and indexes (capacity, not size).
  size_t MemoryUsed() const;

 private:
  struct Column;
  struct Index;
  int Compare(int row, int col, const TKeyValue& key, bool* comparable) const;
  int CompareRows(int a, int b, const std::vector<int>& cols) const;
  bool ResolveFields(std::string_view fields, std::vector<int>& cols) const;
  const Index* FindIndex(const std::vector<int>& cols) const;
  int LowerBound(const Index& index, const std::vector<TKeyValue>& values, bool* found) const;

  std::vector<Column> columns_;
  // Column positions by name without regard to case; the first of equal names wins.
  std::unordered_map<std::string, int, CaseInsensitiveHash, CaseInsensitiveEqual> names_;
  std::vector<Index> indexes_;
  int active_ = -1;  // position in indexes_, -1 for physical order
  int row_hint_ = 0;
  int portion_rows_ = 0;
  TPortionSink portion_sink_;
  int rows_ = 0;
  int pos_ = 0;
  bool bof_ = true;
};

}  // namespace kirv
