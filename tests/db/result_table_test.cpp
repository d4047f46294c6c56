// The detached result table: typed cells and NULL, column lookup, cursor,
// indexes on one and two fields, exact-match search.
#include "db/result_table.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kirv {
namespace {

// Five card rows shaped like the card statement's result.
TResultTable Cards() {
  // The rows are chosen for the searches below: C3 occurs twice, A1 and a1 differ only in case,
  // and accounts 00000001 and 00000003 need the purse code to tell their rows apart. Money is held
  // in ten-thousandths, so 100000 is 10 and 12345 is 1.2345.
  TResultTable t;
  const int acc = t.AddColumn("fAccountID", TFieldType::ftString);
  const int serial = t.AddColumn("fSerialNo", TFieldType::ftString);
  const int code = t.AddColumn("fPurseCode", TFieldType::ftInteger);
  const int dep = t.AddColumn("fCardDeposit", TFieldType::ftMoney);
  const int main = t.AddColumn("fIsMainCard", TFieldType::ftBoolean);
  const int created = t.AddColumn("fCreateDate", TFieldType::ftDateTime);
  const struct {
    const char* acc;
    const char* serial;
    int code;
    int64_t deposit;
    bool main;
  } rows[] = {
      {"00000003", "C3", 2, 100000, true}, {"00000001", "A1", 1, 0, true},  {"00000001", "B2", 5, 12345, false},
      {"00000002", "a1", 1, 5, true},      {"00000003", "C3", 1, 0, false},
  };
  for (const auto& r : rows) {
    // The setters take a column but no row: they write to the row added last, so AddRow must come
    // before them.
    t.AddRow();
    t.SetText(acc, r.acc);
    t.SetText(serial, r.serial);
    t.SetInt(code, r.code);
    t.SetMoney(dep, r.deposit);
    t.SetBool(main, r.main);
    t.SetDateTime(created, EncodeDate(2026, 3, 5));
  }
  // Cells start as NULL and stay so until set, which makes this sixth row, number 5, the NULL case
  // for the reads and the sorting.
  t.AddRow();  // a row of NULLs
  t.Shrink();
  return t;
}

TEST(ResultTable, TypedCellsAndNullReads) {
  TResultTable t = Cards();
  ASSERT_EQ(t.RecordCount(), 6);
  // Money as text drops the zeros at its end: 100000 reads as 10, not 10.0000.
  EXPECT_EQ(t.AsString(0, t.FieldIndex("fCardDeposit")), "10");
  EXPECT_EQ(t.AsString(2, t.FieldIndex("fCardDeposit")), "1.2345");
  EXPECT_DOUBLE_EQ(t.AsFloat(2, t.FieldIndex("fCardDeposit")), 1.2345);
  EXPECT_EQ(t.AsMoney(2, t.FieldIndex("fCardDeposit")), 12345);
  EXPECT_TRUE(t.AsBoolean(0, t.FieldIndex("fIsMainCard")));
  // A date without a time of day prints as the date alone.
  EXPECT_EQ(t.AsString(0, t.FieldIndex("fCreateDate")), "2026-03-05");
  EXPECT_EQ(t.AsInteger(1, t.FieldIndex("fPurseCode")), 1);
  // The NULL row reads as 0, False, "" and the zero date.
  for (int col = 0; col < t.FieldCount(); ++col) {
    EXPECT_TRUE(t.IsNull(5, col));
    EXPECT_EQ(t.AsInt64(5, col), 0);
    EXPECT_EQ(t.AsString(5, col), "");
    EXPECT_FALSE(t.AsBoolean(5, col));
    EXPECT_EQ(t.AsDateTime(5, col), 0.0);
  }
}

// Text is converted when it is read, and text that is no number gives 0 instead of an exception.
// "3.75" is cut to 3 as an integer, not rounded, yet keeps its fraction as money, 37500
// ten-thousandths.
TEST(ResultTable, TextCellsConvertLikeTheDatasetDoes) {
  TResultTable t;
  const int c = t.AddColumn("v", TFieldType::ftString);
  const char* texts[] = {"42", "-7", "3.75", "abc", "", "1e3"};
  for (const char* s : texts) {
    t.AddRow();
    t.SetText(c, s);
  }
  EXPECT_EQ(t.AsInt64(0, c), 42);
  EXPECT_EQ(t.AsInt64(1, c), -7);
  EXPECT_EQ(t.AsInt64(2, c), 3);
  EXPECT_EQ(t.AsMoney(2, c), 37500);
  EXPECT_EQ(t.AsInt64(3, c), 0);
  EXPECT_FALSE(t.IsNull(4, c));  // an empty text is not NULL
  EXPECT_EQ(t.AsFloat(5, c), 1000.0);
}

TEST(ResultTable, ColumnLookupIgnoresCaseAndMissingColumnThrows) {
  TResultTable t = Cards();
  EXPECT_EQ(t.FieldIndex("FACCOUNTID"), 0);
  EXPECT_EQ(t.FieldIndex("faccountid"), 0);
  // A missing column is reported in three ways: -1 from FieldIndex, an invalid field from
  // FindField and an exception from FieldByName. Callers that treat a column as optional need one
  // of the first two.
  EXPECT_EQ(t.FieldIndex("fNoSuch"), -1);
  EXPECT_FALSE(t.FindField("fNoSuch").IsValid());
  EXPECT_THROW(t.FieldByName("fNoSuch"), std::out_of_range);
  TResultTable twice;
  twice.AddColumn("fState", TFieldType::ftInteger);
  twice.AddColumn("FSTATE", TFieldType::ftString);
  EXPECT_EQ(twice.FieldIndex("fstate"), 0);  // the first of two equal names
  // FieldByName reads the row under the cursor, so the cursor is placed on the first row before
  // the value is checked.
  t.First();
  EXPECT_EQ(t.FieldByName("FSERIALNO").AsString(), "C3");
}

TEST(ResultTable, IndexOrdersTheCursorAndFindsExactKeys) {
  TResultTable t = Cards();
  // Adding the index also makes it the active order: First and Next follow it from here on, and
  // FindKey searches it.
  ASSERT_TRUE(t.AddIndex("fSerialNo"));
  std::vector<std::string> walked;
  for (t.First(); !t.Eof(); t.Next()) walked.push_back(t.FieldByName("fSerialNo").AsString());
  // NULL first, then byte order: upper case before lower case.
  EXPECT_EQ(walked, (std::vector<std::string>{"", "A1", "B2", "C3", "C3", "a1"}));

  ASSERT_TRUE(t.FindKey({"a1"}));
  EXPECT_EQ(t.FieldByName("fAccountID").AsString(), "00000002");  // case-sensitive: not A1
  ASSERT_TRUE(t.FindKey({"C3"}));
  EXPECT_EQ(t.CurrentRow(), 0);  // of two equal keys, the row that came first
  // The position is noted after a successful search, so the failed one has a known place from
  // which it must not move.
  const int before = t.RecNo();
  EXPECT_FALSE(t.FindKey({"Z9"}));
  EXPECT_EQ(t.RecNo(), before);  // a failed search leaves the cursor
}

TEST(ResultTable, TwoFieldIndexAndLocate) {
  TResultTable t = Cards();
  ASSERT_TRUE(t.AddIndex("fAccountID;fPurseCode"));
  // Keys are converted to the column's type before they are compared, so "5" and 5.0 both find
  // code 5. "x" cannot be converted and finds nothing, rather than passing as 0. The pair 00000001
  // and 2 shows that both fields must match, since that account has only codes 1 and 5.
  struct Case {
    const char* acc;
    TKeyValue code;
    bool found;
    const char* serial;
  } cases[] = {
      {"00000001", 5, true, "B2"},  {"00000001", 1, true, "A1"},   {"00000003", 1, true, "C3"},
      {"00000001", 2, false, ""},   {"00000001", "5", true, "B2"},  // a text key in a numeric column
      {"00000001", "x", false, ""}, {"00000001", 5.0, true, "B2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.FindKey({c.acc, c.code}), c.found) << c.acc;
    if (c.found) {
      EXPECT_EQ(t.FieldByName("fSerialNo").AsString(), c.serial);
    }
  }
  // Locate through the index and by walking give the same row.
  ASSERT_TRUE(t.Locate("faccountid;fpursecode", {"00000003", 2}));
  const int via_index = t.CurrentRow();
  t.ClearActiveIndex();
  // A second table with the same rows but no index makes Locate walk them, which gives an
  // independent answer to compare with.
  TResultTable plain = Cards();
  ASSERT_TRUE(plain.Locate("fAccountID;fPurseCode", {"00000003", 2}));
  EXPECT_EQ(plain.CurrentRow(), via_index);
  // An unknown field name makes Locate and AddIndex return false, where FieldByName would throw.
  EXPECT_FALSE(plain.Locate("fAccountID;fNoSuch", {"00000003", 2}));
  EXPECT_FALSE(t.AddIndex("fNoSuch"));
}

TEST(ResultTable, MoneyKeyAndNumberInTextColumn) {
  TResultTable t = Cards();
  // The key is given in whole units and must match the stored ten-thousandths: 1.2345 meets 12345
  // in the third row, and the integer 10 meets 100000 in the first.
  EXPECT_TRUE(t.Locate("fCardDeposit", {1.2345}));
  EXPECT_EQ(t.FieldByName("fSerialNo").AsString(), "B2");
  EXPECT_TRUE(t.Locate("fCardDeposit", {10}));
  EXPECT_EQ(t.FieldByName("fSerialNo").AsString(), "C3");
  TResultTable n;
  const int c = n.AddColumn("id", TFieldType::ftString);
  n.AddRow();
  n.SetText(c, "15");
  // Here the conversion goes the other way: the number 15 must match the text "15" held in a
  // string column.
  EXPECT_TRUE(n.Locate("id", {15}));
}

TEST(ResultTable, CursorMovesAndStopsAtTheEnds) {
  TResultTable t = Cards();
  t.First();
  EXPECT_TRUE(t.Bof());
  // Moving back from the first row stays there, whereas moving on from the last one leaves the
  // rows: Eof becomes true and CurrentRow gives -1.
  t.Prior();
  EXPECT_EQ(t.RecNo(), 0);
  t.Last();
  EXPECT_EQ(t.CurrentRow(), 5);
  t.Next();
  EXPECT_TRUE(t.Eof());
  EXPECT_EQ(t.CurrentRow(), -1);
  EXPECT_TRUE(t.FieldByName("fSerialNo").IsNull());  // no row under the cursor
  TResultTable empty;
  empty.AddColumn("a", TFieldType::ftInteger);
  empty.First();
  EXPECT_TRUE(empty.Eof());
  // Either outcome is accepted for an empty table: the index may be refused, or it may be made and
  // then hold no key. What must not happen is that a key is found.
  EXPECT_FALSE(empty.AddIndex("a") && empty.FindKey({1}));
}

TEST(ResultTable, ClearAndRefill) {
  TResultTable t = Cards();
  t.AddIndex("fSerialNo");
  // Clear removes the columns and the active index along with the rows, so a refill has to add its
  // columns again before its first row.
  t.Clear();
  EXPECT_EQ(t.FieldCount(), 0);
  EXPECT_EQ(t.RecordCount(), 0);
  EXPECT_EQ(t.ActiveIndexFields(), "");
  t.AddColumn("x", TFieldType::ftBytes);
  t.AddRow();
  // The explicit length keeps the zero byte at the front, and the view must return all three bytes
  // instead of stopping at it.
  t.SetText(0, std::string("\x00\x01\xFF", 3));
  EXPECT_EQ(t.TextView(0, 0), std::string_view("\x00\x01\xFF", 3));
}

}  // namespace
}  // namespace kirv
