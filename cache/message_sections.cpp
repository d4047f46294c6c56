// Section builders with the change selection, member by member in the order
// stations read them.
#include "cache/message_sections.h"

#include "common/text.h"
#include "messaging/message_json_writer.h"

namespace kirv {
namespace {

// The four keys of each period: meals 1 to 8, then day, week, month, year.
constexpr std::string_view kSumKeys[12][4] = {{"fcount1", "famount1", "fcountlimit1", "famountlimit1"},
                                              {"fcount2", "famount2", "fcountlimit2", "famountlimit2"},
                                              {"fcount3", "famount3", "fcountlimit3", "famountlimit3"},
                                              {"fcount4", "famount4", "fcountlimit4", "famountlimit4"},
                                              {"fcount5", "famount5", "fcountlimit5", "famountlimit5"},
                                              {"fcount6", "famount6", "fcountlimit6", "famountlimit6"},
                                              {"fcount7", "famount7", "fcountlimit7", "famountlimit7"},
                                              {"fcount8", "famount8", "fcountlimit8", "famountlimit8"},
                                              {"fcount_d", "famount_d", "fcountlimit_d", "famountlimit_d"},
                                              {"fcount_w", "famount_w", "fcountlimit_w", "famountlimit_w"},
                                              {"fcount_m", "famount_m", "fcountlimit_m", "famountlimit_m"},
                                              {"fcount_y", "famount_y", "fcountlimit_y", "famountlimit_y"}};

// Writes a member when there is no previous record or its value changed.
// Amounts compare as stored fixed-point values, dates as stored doubles.
class ChangeWriter {
 public:
  // Only whether a previous record exists is kept, not the record, so each call below has to bring
  // its own pointer to the old value.
  template <class Data>
  ChangeWriter(const Data* prev) : full_(prev == nullptr) {}

  template <class V>
  static bool Differs(const V* prev, const V& cur) {
    // A null pointer counts as a difference, which is how a record without a predecessor gets
    // written in full by the same code that writes changes.
    return prev == nullptr || !(*prev == cur);
  }
  void String(std::string_view key, const std::string* prev, const std::string& cur) {
    if (Differs(prev, cur)) w_.AddString(key, cur);
  }
  template <class I>
  void Int(std::string_view key, const I* prev, const I& cur) {
    // Widening to 64 bits lets one method serve every integer member, including the 8-bit ones
    // such as State, which go out as numbers and not as characters.
    if (Differs(prev, cur)) w_.AddInt(key, static_cast<int64_t>(cur));
  }
  void Amount(std::string_view key, const TMoney* prev, const TMoney& cur) {
    if (Differs(prev, cur)) w_.AddAmount(key, cur);
  }
  void Date(std::string_view key, const TDateTime* prev, const TDateTime& cur) {
    if (Differs(prev, cur)) w_.AddDouble(key, cur);
  }
  void Bool(std::string_view key, const bool* prev, const bool& cur) {
    if (Differs(prev, cur)) w_.AddBool(key, cur);
  }
  // The four values are compared one by one, so a period can be sent in part. If meal 1 goes from
  // count 2 to 3 with a new amount and the same limits, only fcount1 and famount1 are written.
  void Sum(int period, const RPurseSum* prev, const RPurseSum& cur) {
    const auto& keys = kSumKeys[period];
    Int(keys[0], prev ? &prev->Count : nullptr, cur.Count);
    Amount(keys[1], prev ? &prev->Amount : nullptr, cur.Amount);
    Int(keys[2], prev ? &prev->CountLimit : nullptr, cur.CountLimit);
    Amount(keys[3], prev ? &prev->AmountLimit : nullptr, cur.AmountLimit);
  }

  // Reflects changes only as long as nothing but compared members has been written, so the
  // builders ask before adding their identifying keys.
  bool Empty() const { return w_.Empty(); }
  TJsonObjectWriter& Writer() { return w_; }
  bool Full() const { return full_; }

 private:
  TJsonObjectWriter w_;
  bool full_;
};

// The member of the previous record, or nullptr without one.
template <class Data, class M>
const M* Field(const Data* prev, M Data::*field) {
  // Taking a member's address through a null record is undefined, hence the test. The result
  // points into the previous record and is valid only as long as that record is.
  return prev != nullptr ? &(prev->*field) : nullptr;
}

}  // namespace

// Returns an empty text when nothing differs, which callers must tell apart from a JSON object.
// Without a previous record every member is written, so the result is never empty then.
std::string GetAccJson(const TTransCacheData* p, const TTransCacheData& n) {
  ChangeWriter c(p);
  c.String("EmpCode", Field(p, &TTransCacheData::EmpCode), n.EmpCode);
  c.String("Name", Field(p, &TTransCacheData::Name), n.Name);
  c.String("IDCard", Field(p, &TTransCacheData::IDCard), n.IDCard);
  c.String("DeptCode", Field(p, &TTransCacheData::DeptCode), n.DeptCode);
  c.Int("ManTypeID", Field(p, &TTransCacheData::ManTypeID), n.ManTypeID);
  c.String("PhoneNo", Field(p, &TTransCacheData::PhoneNo), n.PhoneNo);
  c.Int("ConsGroup", Field(p, &TTransCacheData::ConsGroup), n.ConsGroup);
  c.String("ActPwd", Field(p, &TTransCacheData::ActPwd), n.ActPwd);
  c.Int("State", Field(p, &TTransCacheData::State), n.State);
  c.Int("HaveKhWater", Field(p, &TTransCacheData::HaveKhWater), n.HaveKhWater);
  c.String("Rver", Field(p, &TTransCacheData::Rver), n.Rver);
  // The timestamp is compared like any other member, so a new one alone is enough to produce a
  // section.
  c.Int("LastUpdateTimestamp", Field(p, &TTransCacheData::LastUpdateTimestamp), n.LastUpdateTimestamp);
  if (c.Empty()) return {};
  // The account id is added after the check for changes; added earlier, it would make every
  // unchanged record look changed. It is written even when it did not change, so the receiver
  // knows whose members these are.
  c.Writer().AddString("AccountID", n.AccountID);
  return c.Writer().Finish();
}

// Works as GetAccJson does, with the serial number as the identifying key. IsMainCard is not
// compared, so a difference in that member alone yields an empty text.
std::string GetCardJson(const TCardData* p, const TCardData& n, std::string_view AMainSerialNo) {
  ChangeWriter c(p);
  c.String("AccountID", Field(p, &TCardData::AccountID), n.AccountID);
  c.Int("CardTypeID", Field(p, &TCardData::CardTypeID), n.CardTypeID);
  c.String("SerialID", Field(p, &TCardData::SerialID), n.SerialID);
  c.Int("CardTransNo", Field(p, &TCardData::CardTransNo), n.CardTransNo);
  c.Int("CardState", Field(p, &TCardData::CardState), n.CardState);
  c.Int("CardBatchID", Field(p, &TCardData::CardBatchID), n.CardBatchID);
  c.Date("CreateDate", Field(p, &TCardData::CreateDate), n.CreateDate);
  c.Date("LimitDate", Field(p, &TCardData::LimitDate), n.LimitDate);
  c.Date("DeleteDate", Field(p, &TCardData::DeleteDate), n.DeleteDate);
  c.Amount("CardDeposit", Field(p, &TCardData::CardDeposit), n.CardDeposit);
  if (c.Empty()) return {};
  c.Writer().AddString("SerialNo", n.SerialNo);
  // The main card's serial number only accompanies a section that already has changes; it never
  // causes one. An empty argument leaves the key out, as in BuildAccAddJson.
  if (!AMainSerialNo.empty()) c.Writer().AddString("MainSerialNo", AMainSerialNo);
  return c.Writer().Finish();
}

// Compares the purse's own members first and then all twelve periods, so a purse whose balance
// alone moved yields just Balance, PurseCode and PurseID.
std::string GetPurseJson(const TPurseData* p, const TPurseData& n) {
  ChangeWriter c(p);
  c.String("AccountID", Field(p, &TPurseData::AccountID), n.AccountID);
  c.Date("LimitDate", Field(p, &TPurseData::LimitDate), n.LimitDate);
  c.Bool("Enabled", Field(p, &TPurseData::Enabled), n.Enabled);
  c.Amount("Balance", Field(p, &TPurseData::Balance), n.Balance);
  c.Int("TransNo", Field(p, &TPurseData::TransNo), n.TransNo);
  c.Date("CreateDate", Field(p, &TPurseData::CreateDate), n.CreateDate);
  c.Amount("PutRightMoney", Field(p, &TPurseData::PutRightMoney), n.PutRightMoney);
  c.Int("PutRightCount", Field(p, &TPurseData::PutRightCount), n.PutRightCount);
  for (int meal = 0; meal < 8; ++meal) {
    // Field takes a pointer to a whole member and cannot name one array element, so the null test
    // is repeated here for each meal.
    const RPurseSum* prev = p != nullptr ? &p->SumMeals[static_cast<size_t>(meal)] : nullptr;
    c.Sum(meal, prev, n.SumMeals[static_cast<size_t>(meal)]);
  }
  // The numbers 8 to 11 select the rows of kSumKeys and must keep to its order of day, week, month
  // and year.
  c.Sum(8, Field(p, &TPurseData::SumDay), n.SumDay);
  c.Sum(9, Field(p, &TPurseData::SumWeek), n.SumWeek);
  c.Sum(10, Field(p, &TPurseData::SumMonth), n.SumMonth);
  c.Sum(11, Field(p, &TPurseData::SumYear), n.SumYear);
  if (c.Empty()) return {};
  c.Writer().AddString("PurseCode", PurseCodeText(n.PurseCode));
  c.Writer().AddString("PurseID", n.PurseID);
  return c.Writer().Finish();
}

// The code is padded to two digits: 3 gives Purse03 and 10 gives Purse10.
std::string PurseSectionName(int purse_code) { return StrFmt("Purse%.2d", purse_code); }

// Passes no previous record to the section builders, so each section carries all of its members.
// The sections go in the order account, card, then purses by rising code.
std::string BuildAccAddJson(const TTransCacheData& account, const TCardData& card,
                            const std::array<const TPurseData*, 10>& purses, std::string_view serial_no,
                            int64_t timestamp, int64_t last_update_timestamp) {
  std::vector<TMessageSection> sections;
  sections.push_back({"Acc", GetAccJson(nullptr, account)});
  sections.push_back({"Card", GetCardJson(nullptr, card)});
  for (int code = 1; code <= 10; ++code) {
    // The array counts from 0 and the codes from 1, so code 1 is in purses[0] and code 10 in
    // purses[9]. A null entry gives no section at all, not an empty one.
    if (const TPurseData* purse = purses[static_cast<size_t>(code - 1)])
      sections.push_back({PurseSectionName(code), GetPurseJson(nullptr, *purse)});
  }
  // The account id and row version are taken from the account record, so the trailer agrees with
  // the Acc section, while the serial number and both timestamps are the caller's.
  TAccountTrailer trailer{"ACC_ADD", timestamp, account.AccountID, serial_no, last_update_timestamp, account.Rver};
  return BuildAccountMessageJson(sections, trailer);
}

}  // namespace kirv
