// The account message sections and whole account messages, byte for byte as
// stations receive them.
#include "cache/message_sections.h"

#include <gtest/gtest.h>

#include "cache_test_util.h"
#include "messaging/message_json.h"

namespace kirv {
namespace {

// Builds one example account, card and purse and compares the JSON made from them with literal
// texts. The section builders take an optional earlier record: null gives the full section, an
// earlier record gives the changed members followed by the identifying ones, and two equal records
// give an empty text. Finished sections then go into a whole message, which closes with a trailer
// running from cmd to Rver. Amounts are held as integers in ten-thousandths and written as decimal
// numbers, so 855000 appears as 85.5.
constexpr int64_t kNow = 1733973605123;

TTransCacheData ExampleAccount() {
  TTransCacheData a;
  a.EmpCode = "E0315";
  a.Name = "张三";
  a.DeptCode = "0102";
  a.ManTypeID = 1;
  a.ConsGroup = 255;
  a.Rver = "00000000000A3F20";
  a.LastUpdateTimestamp = 1733970000000;
  a.AccountID = "20315";
  return a;
}

TCardData ExampleCard() {
  TCardData c;
  c.AccountID = "20315";
  c.CardTypeID = 1;
  c.SerialID = "00001234";
  // Written as a day number with the time as its fraction: 8:30 is 8.5 / 24 = 0.3541666667, which
  // gives 45352.3541666667 in the full card section.
  c.CreateDate = EncodeDateTime({2024, 3, 1, 8, 30, 0, 0});
  c.LimitDate = 46752;
  c.CardDeposit = 200000;
  c.SerialNo = "5E3A9C17";
  c.IsMainCard = true;  // never written
  return c;
}

TPurseData ExamplePurseBefore() {
  TPurseData p = testing::Purse("20315", 1);
  p.Balance = 1000000;
  p.TransNo = 41;
  p.SumWeek = {.Count = 2, .CountLimit = 0, .Amount = 255000, .AmountLimit = 0};
  p.SumMonth = {.Count = 8, .CountLimit = 0, .Amount = 1120000, .AmountLimit = 0};
  p.SumYear = {.Count = 8, .CountLimit = 0, .Amount = 1120000, .AmountLimit = 0};
  return p;
}

// The purse after one payment of 145000 (14.5): the balance falls from 1000000 to 855000 and
// TransNo moves from 41 to 42. The same amount is added to the second meal and to day, week, month
// and year, for instance 255000 + 145000 = 400000 for the week. The totals must stay in step with
// ExamplePurseBefore, since the update test expects exactly these differences.
TPurseData ExamplePurseAfter() {
  TPurseData p = ExamplePurseBefore();
  p.Balance = 855000;
  p.TransNo = 42;
  p.SumMeals[1] = {.Count = 1, .CountLimit = 0, .Amount = 145000, .AmountLimit = 0};
  p.SumDay = {.Count = 1, .CountLimit = 0, .Amount = 145000, .AmountLimit = 0};
  p.SumWeek = {.Count = 3, .CountLimit = 0, .Amount = 400000, .AmountLimit = 0};
  p.SumMonth = {.Count = 9, .CountLimit = 0, .Amount = 1265000, .AmountLimit = 0};
  p.SumYear = {.Count = 9, .CountLimit = 0, .Amount = 1265000, .AmountLimit = 0};
  return p;
}

// Without an earlier record even empty texts and zeros are written, so a station gets a value for
// each member.
TEST(Sections, FullAccountSection) {
  EXPECT_EQ(
      GetAccJson(nullptr, ExampleAccount()),
      R"({"EmpCode":"E0315","Name":"张三","IDCard":"","DeptCode":"0102","ManTypeID":1,"PhoneNo":"","ConsGroup":255,"ActPwd":"","State":0,"HaveKhWater":0,"Rver":"00000000000A3F20","LastUpdateTimestamp":1733970000000,"AccountID":"20315"})");
}

TEST(Sections, FullCardSection) {
  EXPECT_EQ(
      GetCardJson(nullptr, ExampleCard()),
      R"({"AccountID":"20315","CardTypeID":1,"SerialID":"00001234","CardTransNo":0,"CardState":0,"CardBatchID":0,"CreateDate":45352.3541666667,"LimitDate":46752,"DeleteDate":0,"CardDeposit":20,"SerialNo":"5E3A9C17"})");
  std::string with_main = GetCardJson(nullptr, ExampleCard(), "A1");
  // Only the tail is compared, from SerialNo on: the optional third argument adds MainSerialNo as
  // the last member, and without it the member is absent rather than empty.
  EXPECT_EQ(with_main.substr(with_main.find(R"(,"SerialNo")")), R"(,"SerialNo":"5E3A9C17","MainSerialNo":"A1"})");
}

TEST(Sections, ChangeSelectionWritesOnlyChangedMembersThenIdentity) {
  TTransCacheData before = ExampleAccount();
  EXPECT_EQ(GetAccJson(&before, before), "");  // nothing changed: no section
  TTransCacheData after = before;
  after.Name = "张  三";  // two consecutive spaces travel intact
  after.State = 1;
  // AccountID is equal in both records and still closes the section, because a section holding
  // only changes must say which account it belongs to.
  EXPECT_EQ(GetAccJson(&before, after), R"({"Name":"张  三","State":1,"AccountID":"20315"})");
  after = before;
  after.Name = "zhang san";
  after.Rver = "00000000000a3f20";  // texts compare case-sensitively
  EXPECT_EQ(GetAccJson(&before, after), R"({"Name":"zhang san","Rver":"00000000000a3f20","AccountID":"20315"})");

  TCardData card = ExampleCard();
  EXPECT_EQ(GetCardJson(&card, card), "");
  TCardData changed = card;
  changed.CardState = 4;
  changed.CardDeposit = 200001;
  changed.IsMainCard = false;  // never written
  // The smallest step of an amount survives: 200001 becomes 20.0001. SerialNo is the identifying
  // member here, and the changed IsMainCard leaves no trace.
  EXPECT_EQ(GetCardJson(&card, changed), R"({"CardState":4,"CardDeposit":20.0001,"SerialNo":"5E3A9C17"})");

  TPurseData purse = ExamplePurseAfter();
  EXPECT_EQ(GetPurseJson(&purse, purse), "");
  TPurseData p2 = purse;
  // Meal slots count from 0 but member names from 1, so SumMeals[7] is written as fcountlimit8.
  // Limits are compared and written separately from the counts and amounts beside them.
  p2.SumMeals[7].CountLimit = 3;
  p2.SumYear.AmountLimit = 10000000;
  p2.Enabled = false;
  p2.LimitDate = 46752.5;
  EXPECT_EQ(
      GetPurseJson(&purse, p2),
      R"({"LimitDate":46752.5,"Enabled":false,"fcountlimit8":3,"famountlimit_y":1000,"PurseCode":"1","PurseID":"2031501"})");
}

TEST(Sections, FullPurseSectionHasEveryMemberInOrder) {
  std::string full = GetPurseJson(nullptr, ExamplePurseAfter());
  JsonDocument doc;
  ASSERT_TRUE(ParseJson(full, doc));
  // 8 leading members, 8 meals with 4 members each, 4 periods with 4 each, then PurseCode and
  // PurseID: 58 in all. Hence the meals fill positions 8 to 39, the periods 40 to 55 and the
  // identity 56 and 57.
  ASSERT_EQ(doc.MemberCount(), 8u + 32u + 16u + 2u);
  std::vector<std::string> names;
  for (const auto& member : doc.GetObject()) names.emplace_back(member.name.GetString());
  EXPECT_EQ(names[0], "AccountID");
  EXPECT_EQ(names[7], "PutRightCount");
  EXPECT_EQ(names[8], "fcount1");
  EXPECT_EQ(names[11], "famountlimit1");
  EXPECT_EQ(names[39], "famountlimit8");
  EXPECT_EQ(names[40], "fcount_d");
  EXPECT_EQ(names[55], "famountlimit_y");
  EXPECT_EQ(names[56], "PurseCode");
  EXPECT_EQ(names[57], "PurseID");
  const std::string head =
      R"({"AccountID":"20315","LimitDate":0,"Enabled":true,"Balance":85.5,"TransNo":42,"CreateDate":0,"PutRightMoney":0,"PutRightCount":0,)";
  // Head and tail are compared as raw text because parsing would hide how the numbers are spelled,
  // such as 85.5.
  EXPECT_EQ(full.substr(0, head.size()), head);
  EXPECT_EQ(
      full.substr(full.find(R"(,"fcount_y")")),
      R"(,"fcount_y":9,"famount_y":126.5,"fcountlimit_y":0,"famountlimit_y":0,"PurseCode":"1","PurseID":"2031501"})");
}

TEST(AccountMessages, RefreshUpdateOfOnePurse) {
  TPurseData before = ExamplePurseBefore();
  TPurseData after = ExamplePurseAfter();
  std::vector<TMessageSection> sections;
  sections.push_back({PurseSectionName(1), GetPurseJson(&before, after)});
  // The first kNow becomes timestamp and the second LastUpdateTimestamp. Rver comes from the
  // trailer alone, as the purse section has none. The "00" given to MakePubFrame is the prefix
  // before the space in the frame.
  TAccountTrailer trailer{"ACC_UPDATE", kNow, "20315", "5E3A9C17", kNow, "00000000000A3F21"};
  EXPECT_EQ(
      MakePubFrame("00", BuildAccountMessageJson(sections, trailer)),
      R"(00 {"Purse01":{"Balance":85.5,"TransNo":42,"fcount2":1,"famount2":14.5,"fcount_d":1,"famount_d":14.5,"fcount_w":3,"famount_w":40,"fcount_m":9,"famount_m":126.5,"fcount_y":9,"famount_y":126.5,"PurseCode":"1","PurseID":"2031501"},"cmd":"ACC_UPDATE","stationid":"00","timestamp":1733973605123,"AccountID":"20315","SerialNo":"5E3A9C17","LastUpdateTimestamp":1733973605123,"Rver":"00000000000A3F21"})");
}

TEST(AccountMessages, AccAddCarriesEveryMemberAndPursesInCodeOrder) {
  TPurseData p1 = ExamplePurseAfter();
  TPurseData p10 = testing::Purse("20315", 10);
  // The slot index is the purse code minus one, so code 10 sits in slot 9. Slots left null produce
  // no section. Slot 9 is filled first, yet Purse01 comes out before Purse10, since the order
  // follows the slots.
  std::array<const TPurseData*, 10> purses{};
  purses[9] = &p10;
  purses[0] = &p1;
  std::string json = BuildAccAddJson(ExampleAccount(), ExampleCard(), purses, "5E3A9C17", kNow, kNow);
  JsonDocument doc;
  ASSERT_TRUE(ParseJson(json, doc));
  std::vector<std::string> names;
  for (const auto& member : doc.GetObject()) names.emplace_back(member.name.GetString());
  EXPECT_EQ(names, (std::vector<std::string>{"Acc", "Card", "Purse01", "Purse10", "cmd", "stationid", "timestamp",
                                             "AccountID", "SerialNo", "LastUpdateTimestamp", "Rver"}));
  EXPECT_NE(json.find(R"("Acc":{"EmpCode":"E0315","Name":"张三",)"), std::string::npos);  // UTF-8, not \u escapes
  // The Acc section keeps the account's own LastUpdateTimestamp, 1733970000000, while the trailer
  // carries the one passed in, 1733973605123. The two must not be merged.
  EXPECT_NE(json.find(R"("LastUpdateTimestamp":1733970000000,"AccountID":"20315"},"Card":{)"), std::string::npos);
  EXPECT_EQ(
      json.substr(json.find(R"(,"cmd")")),
      R"(,"cmd":"ACC_ADD","stationid":"00","timestamp":1733973605123,"AccountID":"20315","SerialNo":"5E3A9C17","LastUpdateTimestamp":1733973605123,"Rver":"00000000000A3F20"})");
}

}  // namespace
}  // namespace kirv
