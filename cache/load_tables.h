// The four result tables every cache loader reads (accounts, cards, purses
// and purse totals), the statements that fill them, and the copying of their
// rows into cache records. The full load, the single card load and the
// minute refresh share them, so the three read the database the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cache/business.h"
#include "cache/cache_records.h"
#include "common/date_time.h"
#include "db/result_table.h"

namespace kirv {

class TSQLConnPool;

// The statements with a filter in their slot (empty for all active
// accounts; a filter begins and ends with a blank and is already quoted).
std::string AccountStatement(std::string_view filter);
std::string CardStatement(std::string_view filter);
std::string PurseStatement(std::string_view filter);
// The ids and row versions of the active accounts (the account
// statement's conditions), for the refresh to find what changed.
std::string VersionStatement();
// The filter for the slots that keeps the accounts of `ids` (each quoted).
std::string AccountsFilter(const std::vector<std::string>& ids);
// The totals call for today, one account (empty: all) and 0.
std::string TotalsCall(std::string_view account_id);
// The same for the day of `day`.
std::string TotalsCallFor(TDateTime day, std::string_view account_id);

// A text placed between single quotes of a statement: embedded quotes
// doubled, so station input cannot end the literal.
std::string SqlQuoted(std::string_view text);

// A row version as 16 upper-case hexadecimal digits; a value that is not
// eight bytes (NULL included) reads as "0000000000000000".
std::string RverText(std::string_view bytes);

// Column positions, resolved once per table. Resolving throws
// std::out_of_range for a column the result lacks.
struct TAccountColumns {
  int AccountID, Name, IDCard, State, EmpCode, DeptCode, ManTypeID, PhoneNo, ConsGroup, ActPwd, HaveKhWater, Rver;
  void Resolve(const TResultTable& t);
};
struct TCardColumns {
  int AccountID, CardTypeID, SerialID, SerialNo, CardTransNo, CardState, CardBatchID, CreateDate, LimitDate, DeleteDate,
      CardDeposit, IsMainCard;
  void Resolve(const TResultTable& t);
};
struct TPurseColumns {
  int PurseID, PurseCode, AccountID, CreateDate, LimitDate, Enabled, Balance, TransNo;
  void Resolve(const TResultTable& t);
};
struct TTotalsColumns {
  // Count, Amount, CountLimit, AmountLimit of meals 1-8, day, week, month, year.
  int Sum[12][4];
  int PutRightCount, PutRightMoney;
  void Resolve(const TResultTable& t);
};

struct TBusiness::TLoadTables {
  TResultTable Accounts;
  TResultTable Cards;
  TResultTable Purses;
  TResultTable Totals;
  TAccountColumns AccountCols{};
  TCardColumns CardCols{};
  TPurseColumns PurseCols{};
  TTotalsColumns TotalsCols{};
  // The day (whole days of TDateTime) the totals were read for; 0 until
  // they are.
  int TotalsDay = 0;

  // Runs the three statements and the totals call. `card_filter` and
  // `account_filter` go into the slots (already quoted); `account_id` is the
  // totals call's account. Each statement is announced on the system log at
  // debug level as "<prefix> 载入人员资料..." and so on (nothing when the
  // prefix is empty). Without `with_cards` the cards table is left as it
  // is (filled before); without `with_totals` the totals are left for
  // FetchTotals. False as soon as one fails.
  bool Fetch(TSQLConnPool& pool, std::string_view card_filter, std::string_view account_filter,
             std::string_view account_id, std::string_view log_prefix, bool with_cards = true, bool with_totals = true);
  // The totals call alone, announced as "<prefix> 载入钱包汇总...".
  bool FetchTotals(TSQLConnPool& pool, std::string_view account_id, std::string_view log_prefix);
  // Indexes the tables by their keys and resolves the columns (the totals
  // only once they are read).
  void Index();
  void IndexTotals();

  // Copy one row (physical position) into a record.
  void ReadAccount(int row, TTransCacheData& a) const;
  void ReadCard(int row, TCardData& c) const;
  void ReadPurse(int row, TPurseData& p) const;
  // With `step`, the step number follows the period being read.
  void ReadTotals(int row, TPurseData& p, int* step = nullptr) const;

  // The purses of an account for codes 1 to 10: a code the purse code table
  // defines, a purse row under the account's purse id that belongs to the
  // account, and its totals row when there is one. `step`, when given,
  // follows the stages of each code for the caller's error line.
  void GatherPurses(TPurseCodes& codes, const std::string& account_id, TPurseArr& purses, int* step = nullptr);

  // The refresh also finds the card rows of an account: an index on the
  // cards' account id (the serial number index stays the active order).
  void IndexCardAccounts();
  // The serial numbers of the account's card rows (the card statement
  // returns them next to each other). Needs IndexCardAccounts.
  std::vector<std::string> CardSerialsOfAccount(std::string_view account_id);

  // Physical row of a key on the table's index; -1 when absent.
  int FindAccount(std::string_view account_id);
  int FindCard(std::string_view serial_no);
};

}  // namespace kirv
