// The cache loaders' four result tables: fetching, indexing and copying
// rows into records.
#include "cache/load_tables.h"

#include "cache/purse_codes.h"
#include "common/clock.h"
#include "common/date_time.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "db/sql_conn_pool.h"

namespace kirv {

namespace {

constexpr std::string_view kAccountStatement =
    " SELECT E.*, ISNULL(T.fCons_Group, 255) AS fConsGroup  FROM  (  select fAccountID, fName, fIDCard, fEmployeeCode, "
    "fCard_State, fDept,           fId_TypeId, fMobilePhoneCode, fPassword, fHaveKhWater, rver       from T_B_Employee "
    "WITH (NOLOCK) where %s fCard_State not in (3,4)) E   LEFT JOIN T_B_ManType T WITH (NOLOCK) ON "
    "T.fId_TypeId=E.fId_TypeId  order by e.fAccountID ";
constexpr std::string_view kCardStatement =
    " select P.*, C.fIsMainCard, C.fState from  (SELECT * FROM T_B_Cards WITH (NOLOCK)    where fAccountID in (select "
    "fAccountID                           from T_B_Employee WITH (NOLOCK)                           where %s "
    "fCard_State not in (3,4))) P  LEFT JOIN T_B_CardType C WITH (NOLOCK) ON C.fCardTypeID=P.fCardTypeID  order by "
    "P.fAccountID, c.fIsMainCard desc ";
constexpr std::string_view kPurseStatement =
    "  SELECT * FROM T_B_Purses WITH (NOLOCK)     where %s fAccountID in (select fAccountID                            "
    "  from T_B_Employee WITH (NOLOCK)                              where fCard_State not in (3,4))   order by "
    "fAccountID, fPurseCode ";
constexpr std::string_view kVersionStatement =
    " select fAccountID, rver from T_B_Employee WITH (NOLOCK) where fCard_State not in (3,4) order by fAccountID ";
// The text with `filter` in place of its one "%s".
std::string WithFilter(std::string_view text, std::string_view filter) {
  // The text must contain "%s": without it find returns npos, and slot + 2 would wrap round to 1.
  // Splicing by position instead of formatting means a percent sign inside the filter is copied as
  // it stands.
  const size_t slot = text.find("%s");
  std::string out;
  out.reserve(text.size() + filter.size());
  out.append(text.substr(0, slot)).append(filter).append(text.substr(slot + 2));
  return out;
}

}  // namespace

std::string AccountStatement(std::string_view filter) { return WithFilter(kAccountStatement, filter); }
std::string CardStatement(std::string_view filter) { return WithFilter(kCardStatement, filter); }
std::string PurseStatement(std::string_view filter) { return WithFilter(kPurseStatement, filter); }

std::string VersionStatement() { return std::string(kVersionStatement); }

std::string AccountsFilter(const std::vector<std::string>& ids) {
  std::string out = " fAccountID in (";
  for (size_t i = 0; i < ids.size(); ++i) out.append(i == 0 ? "'" : ",'").append(SqlQuoted(ids[i])).append("'");
  return out + ") and ";
}

std::string TotalsCall(std::string_view account_id) { return TotalsCallFor(NowDateTime(), account_id); }

// Taking the day as a parameter lets FetchTotals use one clock reading for both the call and
// TotalsDay. The account id is quoted here, so callers pass it raw; quoting it beforehand would
// double its quotes twice.
std::string TotalsCallFor(TDateTime day, std::string_view account_id) {
  const std::string today = FormatDateYMD(day);
  return StrFmt("EXEC SP_GetEmpSumInfo_Backstage '%s','%s', %d", today.c_str(), SqlQuoted(account_id).c_str(), 0);
}

std::string SqlQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    out += ch;
    // The second quote follows the one just copied, so A'1 becomes A''1, which SQL reads back as
    // A'1.
    if (ch == '\'') out += '\'';
  }
  return out;
}

std::string RverText(std::string_view bytes) {
  // The fallback has the same 16 digits as a real version, so the texts always have equal length
  // and compare digit by digit.
  if (bytes.size() != 8) return "0000000000000000";
  return BytesToHexStr(bytes);
}

namespace {

int Col(const TResultTable& t, std::string_view name) { return t.FieldByName(name).Index(); }

// The position in this list is the period number used throughout: 0 to 7 are the meals, 8 day, 9
// week, 10 month and 11 year. ReadTotals indexes Sum by the same numbers, so reordering the list
// would put sums into the wrong periods.
constexpr std::string_view kSumSuffix[12] = {"1", "2", "3", "4", "5", "6", "7", "8", "_d", "_w", "_m", "_y"};

}  // namespace

void TAccountColumns::Resolve(const TResultTable& t) {
  AccountID = Col(t, "fAccountID");
  Name = Col(t, "fName");
  IDCard = Col(t, "fIDCard");
  State = Col(t, "fCard_State");
  EmpCode = Col(t, "fEmployeeCode");
  DeptCode = Col(t, "fDept");
  ManTypeID = Col(t, "fId_TypeId");
  PhoneNo = Col(t, "fMobilePhoneCode");
  ConsGroup = Col(t, "fConsGroup");
  ActPwd = Col(t, "fPassword");
  HaveKhWater = Col(t, "fHaveKhWater");
  Rver = Col(t, "rver");
}

void TCardColumns::Resolve(const TResultTable& t) {
  AccountID = Col(t, "fAccountID");
  CardTypeID = Col(t, "fCardTypeID");
  SerialID = Col(t, "fSerialID");
  SerialNo = Col(t, "fSerialNo");
  CardTransNo = Col(t, "fCardTransNo");
  CardState = Col(t, "fCardState");
  CardBatchID = Col(t, "fCardBatchID");
  CreateDate = Col(t, "fCreateDate");
  LimitDate = Col(t, "fLimitDate");
  DeleteDate = Col(t, "fDeleteDate");
  CardDeposit = Col(t, "fCardDeposit");
  IsMainCard = Col(t, "fIsMainCard");
}

void TPurseColumns::Resolve(const TResultTable& t) {
  PurseID = Col(t, "fPurseID");
  PurseCode = Col(t, "fPurseCode");
  AccountID = Col(t, "fAccountID");
  CreateDate = Col(t, "fCreateDate");
  LimitDate = Col(t, "fLimitDate");
  Enabled = Col(t, "fEnabled");
  Balance = Col(t, "fBalance");
  TransNo = Col(t, "fTransNo");
}

void TTotalsColumns::Resolve(const TResultTable& t) {
  // Each period's four names come from one suffix: p = 0 gives fcount1, famount1, fcountlimit1 and
  // famountlimit1, and p = 8 gives fcount_d and its companions.
  for (int p = 0; p < 12; ++p) {
    const std::string s(kSumSuffix[p]);
    Sum[p][0] = Col(t, "fcount" + s);
    Sum[p][1] = Col(t, "famount" + s);
    Sum[p][2] = Col(t, "fcountlimit" + s);
    Sum[p][3] = Col(t, "famountlimit" + s);
  }
  PutRightCount = Col(t, "fputrightcount_d");
  PutRightMoney = Col(t, "fputrightamount_d");
}

// Runs the statements one after another and stops at the first failure, leaving the tables read
// before it filled. A false result therefore means the set is incomplete and should not be indexed
// as a whole.
bool TBusiness::TLoadTables::Fetch(TSQLConnPool& pool, std::string_view card_filter, std::string_view account_filter,
                                   std::string_view account_id, std::string_view log_prefix, bool with_cards,
                                   bool with_totals) {
  auto announce = [&](const char* what) {
    if (!log_prefix.empty()) LogTo(GSysLog, std::string(log_prefix) + " " + what, llDebug);
  };
  announce("载入人员资料...");
  if (!pool.SQLQuery(AccountStatement(account_filter), Accounts, false)) return false;
  announce("载入卡号...");
  if (with_cards && !pool.SQLQuery(CardStatement(card_filter), Cards, false)) return false;
  announce("载入钱包...");
  if (!pool.SQLQuery(PurseStatement(account_filter), Purses, false)) return false;
  return !with_totals || FetchTotals(pool, account_id, log_prefix);
}

bool TBusiness::TLoadTables::FetchTotals(TSQLConnPool& pool, std::string_view account_id, std::string_view log_prefix) {
  if (!log_prefix.empty()) LogTo(GSysLog, std::string(log_prefix) + " 载入钱包汇总...", llDebug);
  // The clock is read once, so the date sent to the procedure and TotalsDay agree even when
  // midnight passes between the two lines. The cast drops the time of day: 45000.75 becomes 45000.
  const TDateTime now = NowDateTime();
  TotalsDay = static_cast<int>(now);
  return pool.SQLExec(TotalsCallFor(now, account_id), Totals, false);
}

void TBusiness::TLoadTables::Index() {
  Accounts.AddIndex("fAccountID");
  Cards.AddIndex("fSerialNo");
  Purses.AddIndex("fPurseID");
  AccountCols.Resolve(Accounts);
  CardCols.Resolve(Cards);
  PurseCols.Resolve(Purses);
  // Totals that were not fetched have no columns, and resolving them would throw. A caller that
  // fetches the totals later has to call IndexTotals itself afterwards.
  if (TotalsDay != 0) IndexTotals();
}

void TBusiness::TLoadTables::IndexTotals() {
  // Despite its name, the second key column is searched with the numeric purse code, not with the
  // text id held in the purses table's fPurseID; see the lookup in GatherPurses.
  Totals.AddIndex("fAccountID;fpurseID");
  TotalsCols.Resolve(Totals);
}

// Overwrites the members that come from the account row and leaves the others, such as
// LastUpdateTimestamp, as the caller had them.
void TBusiness::TLoadTables::ReadAccount(int row, TTransCacheData& a) const {
  const TResultTable& t = Accounts;
  const TAccountColumns& c = AccountCols;
  a.Name = t.AsString(row, c.Name);
  a.IDCard = t.AsString(row, c.IDCard);
  a.State = static_cast<uint8_t>(t.AsInt64(row, c.State));
  a.AccountID = t.AsString(row, c.AccountID);
  a.EmpCode = t.AsString(row, c.EmpCode);
  a.DeptCode = t.AsString(row, c.DeptCode);
  a.ManTypeID = t.AsInteger(row, c.ManTypeID);
  a.PhoneNo = t.AsString(row, c.PhoneNo);
  a.ConsGroup = t.AsInteger(row, c.ConsGroup);
  a.ActPwd = t.AsString(row, c.ActPwd);
  a.HaveKhWater = t.AsInteger(row, c.HaveKhWater);
  // The version is read as raw bytes and turned into hexadecimal, because RverText checks for a
  // length of exactly eight bytes.
  a.Rver = RverText(t.TextView(row, c.Rver));
}

void TBusiness::TLoadTables::ReadCard(int row, TCardData& d) const {
  const TResultTable& t = Cards;
  const TCardColumns& c = CardCols;
  d.AccountID = t.AsString(row, c.AccountID);
  d.CardTypeID = static_cast<uint8_t>(t.AsInt64(row, c.CardTypeID));
  d.SerialID = t.AsString(row, c.SerialID);
  d.SerialNo = t.AsString(row, c.SerialNo);
  d.CardTransNo = t.AsInteger(row, c.CardTransNo);
  d.CardState = t.AsInteger(row, c.CardState);
  d.CardBatchID = t.AsInteger(row, c.CardBatchID);
  d.CreateDate = t.AsDateTime(row, c.CreateDate);
  d.LimitDate = t.AsDateTime(row, c.LimitDate);
  d.DeleteDate = t.AsDateTime(row, c.DeleteDate);
  d.CardDeposit = t.AsMoney(row, c.CardDeposit);
  d.IsMainCard = t.AsBoolean(row, c.IsMainCard);
}

void TBusiness::TLoadTables::ReadPurse(int row, TPurseData& p) const {
  const TResultTable& t = Purses;
  const TPurseColumns& c = PurseCols;
  p.PurseID = t.AsString(row, c.PurseID);
  p.PurseCode = static_cast<uint8_t>(t.AsInt64(row, c.PurseCode));
  p.AccountID = t.AsString(row, c.AccountID);
  p.CreateDate = t.AsDateTime(row, c.CreateDate);
  p.LimitDate = t.AsDateTime(row, c.LimitDate);
  p.Enabled = t.AsBoolean(row, c.Enabled);
  p.Balance = t.AsMoney(row, c.Balance);
  p.TransNo = t.AsInteger(row, c.TransNo);
}

// Fills only the sums and the put-right members, so it can follow ReadPurse on the same record
// without disturbing it.
void TBusiness::TLoadTables::ReadTotals(int row, TPurseData& p, int* step) const {
  // The refresh names the period it was reading when a step fails: meals,
  // then day, week, month and year.
  auto at = [step](int value) {
    if (step != nullptr) *step = value;
  };
  const TResultTable& t = Totals;
  const TTotalsColumns& c = TotalsCols;
  // Amounts beyond the money range read as 0 (the result table's rule).
  auto sum = [&](int period, RPurseSum& s) {
    s.Count = t.AsInteger(row, c.Sum[period][0]);
    s.Amount = t.AsMoney(row, c.Sum[period][1]);
    s.CountLimit = t.AsInteger(row, c.Sum[period][2]);
    s.AmountLimit = t.AsMoney(row, c.Sum[period][3]);
  };
  at(1416070414);
  for (int meal = 0; meal < 8; ++meal) sum(meal, p.SumMeals[static_cast<size_t>(meal)]);
  at(1416070415);
  sum(8, p.SumDay);
  at(1416070416);
  sum(9, p.SumWeek);
  at(1416070417);
  sum(10, p.SumMonth);
  at(1416070418);
  sum(11, p.SumYear);
  // No new step is set here, so an error in these two members is reported under the year's number.
  p.PutRightCount = t.AsInteger(row, c.PutRightCount);
  p.PutRightMoney = t.AsMoney(row, c.PutRightMoney);
}

void TBusiness::TLoadTables::GatherPurses(TPurseCodes& codes, const std::string& account_id, TPurseArr& purses,
                                          int* step) {
  auto at = [step](int value) {
    if (step != nullptr) *step = value;
  };
  // The step numbers start again for each code, so the caller's step shows the stage reached but
  // not which code it was. A code skipped by one of the checks leaves its slot in purses as the
  // caller passed it.
  for (int code = TPurseArr::kLow; code <= TPurseArr::kHigh; ++code) {
    at(1416070409);
    if (codes.LocateByPurseCode(static_cast<uint8_t>(code)) == nullptr) continue;
    at(1416070410);
    if (!Purses.FindKey({MakePurseID(account_id, code)})) continue;
    const int row = Purses.CurrentRow();
    at(1416070411);
    // A matching purse id is not enough: the row must also name this account, otherwise another
    // account's balance could end up in this record.
    if (Purses.TextView(row, PurseCols.AccountID) != account_id) continue;
    at(1416070412);
    TPurseData data;
    ReadPurse(row, data);
    at(1416070413);
    // A purse without a totals row is still added; its sums keep the values the new record started
    // with.
    if (Totals.FindKey({data.AccountID, static_cast<int>(data.PurseCode)})) {
      ReadTotals(Totals.CurrentRow(), data, step);
    }
    purses[code] = std::make_shared<TPurseSingleItem>(std::move(data));
  }
}

void TBusiness::TLoadTables::IndexCardAccounts() {
  // The serial number index is added last because FindCard searches the active order, which has to
  // remain the serial number.
  Cards.AddIndex("fAccountID");
  Cards.AddIndex("fSerialNo");
}

std::vector<std::string> TBusiness::TLoadTables::CardSerialsOfAccount(std::string_view account_id) {
  std::vector<std::string> serials;
  if (!Cards.Locate("fAccountID", {account_id})) return serials;
  const int found = Cards.CurrentRow();
  // Locate may land anywhere in the account's run of rows, so the start is found by stepping back.
  // With rows 5 to 7 and a hit on 6, first becomes 5 and the loop below reads 5, 6 and 7.
  int first = found;
  while (first > 0 && Cards.TextView(first - 1, CardCols.AccountID) == account_id) --first;
  for (int row = first; row < Cards.RecordCount() && Cards.TextView(row, CardCols.AccountID) == account_id; ++row)
    serials.emplace_back(Cards.TextView(row, CardCols.SerialNo));
  return serials;
}

// Searches the active index and also moves the table's current row. The result fits ReadAccount
// directly, but -1 has to be ruled out first.
int TBusiness::TLoadTables::FindAccount(std::string_view account_id) {
  return Accounts.FindKey({account_id}) ? Accounts.CurrentRow() : -1;
}

int TBusiness::TLoadTables::FindCard(std::string_view serial_no) {
  return Cards.FindKey({serial_no}) ? Cards.CurrentRow() : -1;
}

}  // namespace kirv
