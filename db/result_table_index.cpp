// TResultTable's sorted in-memory indexes: building them, and the searches
// FindKey and Locate.
#include <algorithm>
#include <numeric>

#include "db/result_table_storage.h"

namespace kirv {

using namespace result_table_internal;

// ---------------------------------------------------------------- indexes

bool TResultTable::ResolveFields(std::string_view fields, std::vector<int>& cols) const {
  // Turns a list such as "fAccountID;fpurseID" into column positions in the order written, since
  // that order sets the sort priority. On a missing name it returns False with cols partly filled,
  // so callers must not use cols after a failure.
  cols.clear();
  size_t start = 0;
  // The bound includes fields.size() so that an empty last piece, as after a trailing ";", is
  // still a valid substr. Once the last piece is read, start becomes size + 1 and the loop ends.
  while (start <= fields.size()) {
    size_t end = fields.find(';', start);
    if (end == std::string_view::npos) end = fields.size();
    const std::string name = Trim(fields.substr(start, end - start));
    // Blank pieces are skipped, so "a;;b" gives two columns; a list of nothing but blanks and ";"
    // fails at the end.
    if (!name.empty()) {
      const int col = FieldIndex(name);
      if (col < 0) return false;
      cols.push_back(col);
    }
    start = end + 1;
  }
  return !cols.empty();
}

// Gives the sort order of two physical rows: the first column that differs decides. It must agree
// with Compare, NULL lowest included, because LowerBound does a binary search with Compare over
// the order sorted here.
int TResultTable::CompareRows(int a, int b, const std::vector<int>& cols) const {
  for (int col : cols) {
    const Column& c = columns_[static_cast<size_t>(col)];
    const bool na = c.Null(a);
    const bool nb = c.Null(b);
    if (na || nb) {
      if (na != nb) return na ? -1 : 1;
      // Two NULLs tie, so the next column decides.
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
  // A NULL cell counts as below whatever key is given, which matches its place in the index and
  // means that no search ever lands on it.
  if (c.Null(row)) return -1;
  const auto& v = key.Value();
  if (c.IsText()) {
    // Holds the digits that k points into, so it has to outlive the comparison. Matching is by
    // text: the number 2 becomes "2" and does not equal a cell "02".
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
    // The integer reading comes first so that large whole numbers stay exact; "12.5" fails it,
    // because text is left over, and is then read as a double.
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
    // Money cells hold 1/10000 units, so the key is scaled to match: 5 becomes 50000 and 12.5
    // becomes 125000.
    const int64_t units = key_is_int ? ki * 10000 : RoundMoney(kd);
    return Cmp(c.ints[static_cast<size_t>(row)], units);
  }
  if (key_is_int) return Cmp(c.ints[static_cast<size_t>(row)], ki);
  // The cell is widened instead of the key being cut: 2.5 falls between the cells 2 and 3 and
  // equals neither.
  return Cmp(static_cast<double>(c.ints[static_cast<size_t>(row)]), kd);
}

// Column positions are compared, not the text of the field list, so letter case and blanks make no
// difference but column order does. The pointer goes into indexes_ and is valid only until that
// vector changes.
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
      // The cursor counts in walking order, so it restarts whenever the order is chosen, even when
      // the same index is chosen again.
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
    // Comparing neighbours is enough to prove the whole order; after the first descent no more
    // comparisons are made.
    if (i > 0 && sorted && CompareRows(i - 1, i, cols) > 0) sorted = false;
  }
  // Results often come ordered by the key already ("order by fAccountID").
  if (!sorted) {
    // Stability keeps rows with equal keys in physical order, so a search reaches the earliest of
    // them first.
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
  // Gives the spelling used when the index was built, even if a later AddIndex reused it under
  // another spelling.
  return active_ < 0 ? kEmpty : indexes_[static_cast<size_t>(active_)].fields;
}

// Returns the first position whose key is not below the values; it marks a match only when *found
// is True, and is -1 for an unusable key. Fewer values than index columns are accepted and match
// on the leading columns.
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
  // With keys NULL, 3, 3, 7 and the value 3, the probes at 2 and 1 lower hi to 1, then the NULL at
  // 0 raises lo to 1: the first of the two equal rows.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (cmp_row(index.order[mid]) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (!comparable) return -1;
  // comparable is tested again because the probes may have been decided by an earlier column, so
  // that this call is the first to reach an unreadable value.
  if (lo < index.order.size() && cmp_row(index.order[lo]) == 0 && comparable) *found = true;
  return static_cast<int>(lo);
}

bool TResultTable::FindKey(std::initializer_list<TKeyValue> values) { return FindKey(std::vector<TKeyValue>(values)); }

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
  // Unlike FindKey, the values must match the fields one for one; a shorter key is refused.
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
      // The row's place in another active order is not stored, so it is looked up one by one,
      // which takes time in proportion to the row count.
      pos_ = static_cast<int>(std::find(order.begin(), order.end(), static_cast<uint32_t>(row)) - order.begin());
    }
    bof_ = false;
    return true;
  }
  // p is the walking position and row the physical one; the cursor takes p, the cells are read by
  // row.
  for (int p = 0; p < rows_; ++p) {
    const int row =
        active_ < 0 ? p : static_cast<int>(indexes_[static_cast<size_t>(active_)].order[static_cast<size_t>(p)]);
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

}  // namespace kirv
