// A station's account message applied to a small cache held in memory: the
// version and stamp test, the section routines' identity checks and member
// kinds, card removal, the State rule, and what a failure part-way leaves.
// The reloads from the database are in business_station_db_test.cpp.
#include "cache/business.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cache_test_util.h"
#include "common/text.h"

namespace kirv {
namespace {

using testing::Account;
using testing::Card;
using testing::Purse;
using testing::TestBusiness;

// A message built with the defaults is one step newer than the cache: stamp 1001 against 1000,
// version ending in 3F21 against 3F20. Cases that test the guard lower one or both.
constexpr int64_t kCachedStamp = 1000;
// A version is a text of sixteen hexadecimal digits; the same text short of its last digit counts
// as older, and so does an empty one.
const std::string kCachedRver = "00000000000A3F20";

// Account 20315 with card 5E3A9C17 and purses 1 and 2; account 20316, whose
// version is still empty, with card 6F000001.
void LoadSmallCache(TestBusiness& b) {
  TTransCacheData a = Account("20315");
  a.Rver = kCachedRver;
  a.LastUpdateTimestamp = kCachedStamp;
  a.ActPwd = "old";
  b.AddAccount(a);
  TCardData card_data = Card("5E3A9C17", "20315");
  // Not the default 0, so that a card left alone (5), changed (6) and no longer cached (0) can be
  // told apart.
  card_data.CardTransNo = 5;
  TCardItem card(card_data);
  // The result of SetCardCache goes straight into the list; were the card refused, the null record
  // would make SetEmpCard fail and stop the setup here.
  ASSERT_TRUE(b.SetEmpCard("20315", "5E3A9C17", b.SetCardCache("5E3A9C17", &card), true));
  for (int code : {1, 2}) {
    TPurseSingleItem purse(Purse("20315", code));
    TPursePtr stored = b.SetPurseCache(MakePurseID("20315", code), &purse);
    ASSERT_NE(stored, nullptr);
    ASSERT_TRUE(b.SetEmpPurse("20315", PurseCodeText(code), stored, true));
  }
  TTransCacheData other = Account("20316");
  other.LastUpdateTimestamp = kCachedStamp;
  b.AddAccount(other);
  TCardItem other_card(Card("6F000001", "20316"));
  ASSERT_TRUE(b.SetEmpCard("20316", "6F000001", b.SetCardCache("6F000001", &other_card), true));
}

// An account message: the sections (each `"Name":{...},` or empty), then the
// top-level members.
std::string Message(const std::string& sections, const std::string& rver = "00000000000A3F21",
                    int64_t stamp = kCachedStamp + 1, const std::string& account = "20315",
                    const std::string& serial = "5E3A9C17", const std::string& cmd = "ACC_UPDATE") {
  // The sections are pasted directly before "cmd", so each must bring its own trailing comma. The
  // stamp is cast because %lld needs a long long, and int64_t is a plain long on some platforms.
  return StrFmt(
      R"({%s"cmd":"%s","stationid":"03","timestamp":1,"AccountID":"%s","SerialNo":"%s","LastUpdateTimestamp":%lld,"Rver":"%s"})",
      sections.c_str(), cmd.c_str(), account.c_str(), serial.c_str(), static_cast<long long>(stamp), rver.c_str());
}

// Holds copies of the records, since the cached ones are changed in place and pointers would show
// the new values as the old.
struct Snapshot {
  TTransCacheData account;
  TCardData card;
  TPurseData purse1;
  TPurseData purse2;
  int card_list = 0;
  int cards = 0;
};

Snapshot Take(TestBusiness& b, const std::string& account_id = "20315") {
  Snapshot s;
  TTransCachePtr a = b.GetEmpCache(account_id);
  s.account = a->Snapshot();
  // A card that has been removed leaves s.card at its defaults. Account and purses are used
  // without such a check, so they must be cached; the purses are those of 20315 whichever account
  // is asked for.
  if (TCardPtr c = b.GetCardCache("5E3A9C17")) s.card = c->Snapshot();
  s.purse1 = b.GetPurseCache("2031501")->Snapshot();
  s.purse2 = b.GetPurseCache("2031502")->Snapshot();
  s.card_list = a->CardList().Count();
  s.cards = b.GetCardCount();
  return s;
}

TEST(UpdateTransCacheFromZMQ, AppliesOnlyNewerMessagesAndReportsSectionFailures) {
  struct Case {
    std::string name;
    std::string message;
    // Return value and effect are checked apart, because an ignored message also returns true:
    // being too old or having an unknown command is not an error.
    bool result;
    std::function<void(const Snapshot& before, const Snapshot& after)> check;
  };
  // Samples the name, the stamp, a balance and the card count. The stamp matters most, as its move
  // is what marks a message as taken.
  auto unchanged = [](const Snapshot& before, const Snapshot& after) {
    EXPECT_EQ(after.account.Name, before.account.Name);
    EXPECT_EQ(after.account.LastUpdateTimestamp, before.account.LastUpdateTimestamp);
    EXPECT_EQ(after.purse1.Balance, before.purse1.Balance);
    EXPECT_EQ(after.cards, before.cards);
  };
  const std::string acc_name = R"("Acc":{"Name":"李四","AccountID":"20315"},)";
  // Placed behind a section that is refused, it shows that work stops there: the balance would
  // become 855000 and must stay 0.
  const std::string purse_balance = R"("Purse01":{"Balance":85.5,"PurseCode":"1","PurseID":"2031501"},)";
  const Case cases[] = {
      {"smaller version", Message(acc_name, "00000000000A3F1F"), true, unchanged},
      {"equal stamp", Message(acc_name, kCachedRver, kCachedStamp), true, unchanged},
      {"empty version against a cached one", Message(acc_name, ""), true, unchanged},
      {"prefix of the cached version", Message(acc_name, "00000000000A3F2"), true, unchanged},
      {"equal version, later stamp", Message(acc_name, kCachedRver), true,
       [](const Snapshot&, const Snapshot& after) {
         EXPECT_EQ(after.account.Name, "李四");
         EXPECT_EQ(after.account.LastUpdateTimestamp, kCachedStamp + 1);
       }},
      {"no section: only the stamp", Message(""), true,
       [](const Snapshot& before, const Snapshot& after) {
         EXPECT_EQ(after.account.LastUpdateTimestamp, kCachedStamp + 1);
         EXPECT_EQ(after.account.Rver, before.account.Rver);  // the top-level version is not stored
       }},
      {"account members of every kind",
       Message(
           R"("Acc":{"EmpCode":"E9","Name":123,"ManTypeID":"7","ConsGroup":2.9,"ActPwd":"new","State":0,"HaveKhWater":true,"Rver":"00000000000A3F21","LastUpdateTimestamp":5,"AccountID":"20315"},)"),
       true,
       [](const Snapshot&, const Snapshot& after) {
         EXPECT_EQ(after.account.EmpCode, "E9");
         // A member with a value of the wrong kind is passed over and keeps what it had, while the
         // rest of the section is applied and the message still succeeds.
         EXPECT_EQ(after.account.Name, "name");  // a number is no name
         EXPECT_EQ(after.account.ManTypeID, 7);  // numeric text
         EXPECT_EQ(after.account.ConsGroup, 2);  // truncated
         EXPECT_EQ(after.account.ActPwd, "new");
         EXPECT_EQ(after.account.HaveKhWater, 0);  // a Boolean is no integer
         // Stored because the account section itself carries it, unlike the top-level Rver.
         EXPECT_EQ(after.account.Rver, "00000000000A3F21");
         // The section's own stamp, then the message's.
         EXPECT_EQ(after.account.LastUpdateTimestamp, kCachedStamp + 1);
       }},
      {"State 1 empties the card list, cards stay", Message(R"("Acc":{"State":1,"AccountID":"20315"},)"), true,
       [](const Snapshot&, const Snapshot& after) {
         EXPECT_EQ(after.account.State, 1);
         EXPECT_EQ(after.card_list, 0);
         EXPECT_EQ(after.cards, 2);
       }},
      {"account section of another account", Message(R"("Acc":{"Name":"x","AccountID":"20316"},)" + purse_balance),
       false, unchanged},
      {"account section without its identity", Message(R"("Acc":{"Name":"x"},)" + purse_balance), false, unchanged},
      {"card state 2 removes the card only",
       Message(R"("Card":{"CardTransNo":99,"CardState":2,"SerialNo":"5E3A9C17"},)"), true,
       [](const Snapshot&, const Snapshot& after) {
         // The card left is 6F000001 of the other account; 5E3A9C17 has gone from both the
         // collection and the account's list.
         EXPECT_EQ(after.cards, 1);
         EXPECT_EQ(after.card_list, 0);
         EXPECT_EQ(after.card.CardTransNo, 0);  // nothing of it is cached any more
         EXPECT_EQ(after.account.LastUpdateTimestamp, kCachedStamp + 1);
       }},
      {"card members",
       Message(
           R"("Card":{"CardTypeID":258,"CardTransNo":"6","CreateDate":45352.3541666667,"LimitDate":"46752","CardDeposit":20,"IsMainCard":"TRUE","SerialNo":"5E3A9C17"},)"),
       true,
       [](const Snapshot&, const Snapshot& after) {
         // The value sent, 258, is 256 + 2, and the 256 is cut off.
         EXPECT_EQ(after.card.CardTypeID, 2);  // low 8 bits
         EXPECT_EQ(after.card.CardTransNo, 6);
         EXPECT_DOUBLE_EQ(after.card.CreateDate, 45352.3541666667);
         EXPECT_EQ(after.card.LimitDate, 0);  // dates only from numbers
         EXPECT_EQ(after.card.CardDeposit, 200000);
         EXPECT_TRUE(after.card.IsMainCard);
         EXPECT_EQ(after.card_list, 1);
       }},
      {"card section of another card", Message(R"("Card":{"CardTransNo":99,"SerialNo":"5e3a9c17"},)" + purse_balance),
       false,
       [](const Snapshot& before, const Snapshot& after) {
         // The serial differs from the message's by case alone and is refused: lookups ignore
         // case, but this identity check does not.
         EXPECT_EQ(after.card.CardTransNo, before.card.CardTransNo);
         EXPECT_EQ(after.purse1.Balance, 0);
         EXPECT_EQ(after.account.LastUpdateTimestamp, kCachedStamp);
       }},
      {"amounts round half to even on the digits",
       Message(
           R"("Purse01":{"Balance":12.00005,"PutRightMoney":12.00015,"PurseCode":"1","PurseID":"2031501"},"Purse02":{"Balance":"85.5","PurseCode":2,"PurseID":"2031502"},)"),
       true,
       [](const Snapshot&, const Snapshot& after) {
         // 12.00005 is 120000.5 ten-thousandths and goes to the even 120000; 12.00015 is 120001.5
         // and goes to 120002. A double cannot hold either number exactly, so the rounding has to
         // work on the decimal digits.
         EXPECT_EQ(after.purse1.Balance, 120000);
         EXPECT_EQ(after.purse1.PutRightMoney, 120002);
         EXPECT_EQ(after.purse2.Balance, 855000);
       }},
      {"period totals",
       Message(
           R"("Purse01":{"fcount2":1,"famount2":14.5,"fcountlimit8":3,"famountlimit8":30,"fcount_d":1,"famount_d":14.5,"fcount_w":3,"famount_w":40,"famount_m":126.5,"fcountlimit_y":900,"PurseCode":"1","PurseID":"2031501"},)"),
       true,
       [](const Snapshot&, const Snapshot& after) {
         // The digit in the member name counts from 1 and the array from 0, so fcount2 and
         // famount2 land in SumMeals[1]. The four values are count, count limit, amount and amount
         // limit; those the section does not name stay 0.
         EXPECT_EQ(after.purse1.SumMeals[1], (RPurseSum{1, 0, 145000, 0}));
         EXPECT_EQ(after.purse1.SumMeals[7], (RPurseSum{0, 3, 0, 300000}));
         EXPECT_EQ(after.purse1.SumDay, (RPurseSum{1, 0, 145000, 0}));
         EXPECT_EQ(after.purse1.SumWeek, (RPurseSum{3, 0, 400000, 0}));
         EXPECT_EQ(after.purse1.SumMonth, (RPurseSum{0, 0, 1265000, 0}));
         EXPECT_EQ(after.purse1.SumYear, (RPurseSum{0, 900, 0, 0}));
       }},
      {"purse section without PurseID is skipped", Message(R"("Purse01":{"Balance":5,"PurseCode":"1"},)"), true,
       [](const Snapshot&, const Snapshot& after) {
         // Leaving out PurseID skips the section and the message still counts as taken, whereas an
         // account section without its AccountID fails the message.
         EXPECT_EQ(after.purse1.Balance, 0);
         EXPECT_EQ(after.account.LastUpdateTimestamp, kCachedStamp + 1);
       }},
      {"purse code 01 is not 1: earlier sections stay",
       Message(acc_name + R"("Purse01":{"Balance":5,"PurseCode":"01","PurseID":"2031501"},)"), false,
       [](const Snapshot&, const Snapshot& after) {
         // Nothing is rolled back: the name set by the earlier section stays. The stamp remains at
         // 1000, so a corrected message with the same stamp still passes the guard.
         EXPECT_EQ(after.account.Name, "李四");
         EXPECT_EQ(after.purse1.Balance, 0);
         EXPECT_EQ(after.account.LastUpdateTimestamp, kCachedStamp);
       }},
      {"purse section naming another purse's code",
       Message(R"("Purse01":{"Balance":5,"PurseCode":"2","PurseID":"2031501"},)"), false, unchanged},
      {"section that is not an object", Message(R"("Acc":[1,2],)"), false, unchanged},
      {"section as a JSON text in a string", Message(R"("Acc":"{\"Name\":\"王五\",\"AccountID\":\"20315\"}",)"), true,
       [](const Snapshot&, const Snapshot& after) { EXPECT_EQ(after.account.Name, "王五"); }},
      {"unknown command", Message(acc_name, "00000000000A3F21", kCachedStamp + 1, "20315", "5E3A9C17", "ACC_DEL"), true,
       unchanged},
      {"empty AccountID", Message(acc_name, "00000000000A3F21", kCachedStamp + 1, ""), false, unchanged},
      {"empty SerialNo", Message(acc_name, "00000000000A3F21", kCachedStamp + 1, "20315", ""), false, unchanged},
      {"not JSON", "{\"Acc\":", false, unchanged},
      {"empty text", "", false, unchanged},
      {"JSON array", "[]", false, unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, since an applied message moves the stamp and would make the next
    // ones too old.
    TestBusiness b;
    LoadSmallCache(b);
    const Snapshot before = Take(b);
    EXPECT_EQ(b.UpdateTransCacheFromZMQ(c.message), c.result);
    c.check(before, Take(b));
  }
}

TEST(UpdateTransCacheFromZMQ, EmptyVersionsOnBothSidesPassTheTest) {
  TestBusiness b;
  LoadSmallCache(b);
  // An empty version is ignored against a cached one but counts as equal to another empty one, so
  // the later stamp decides.
  ASSERT_TRUE(b.UpdateTransCacheFromZMQ(
      Message(R"("Acc":{"Name":"赵六","AccountID":"20316"},)", "", kCachedStamp + 1, "20316", "6F000001")));
  EXPECT_EQ(b.GetEmpCache("20316")->Get(&TTransCacheData::Name), "赵六");
}

TEST(UpdateTransCacheFromZMQ, FailedMessageIsTakenWhenSentAgain) {
  TestBusiness b;
  LoadSmallCache(b);
  const std::string bad = R"("Purse01":{"Balance":5,"PurseCode":"01","PurseID":"2031501"},)";
  const std::string good = R"("Purse01":{"Balance":5,"PurseCode":"1","PurseID":"2031501"},)";
  EXPECT_FALSE(b.UpdateTransCacheFromZMQ(Message(bad)));
  EXPECT_TRUE(b.UpdateTransCacheFromZMQ(Message(good)));
  // The failed attempt left the stamp at 1000, so the corrected message with stamp 1001 was still
  // newer; 5 is stored as 50000.
  EXPECT_EQ(b.GetPurseCache("2031501")->Get(&TPurseData::Balance), 50000);
  // Applied once, the same stamp is old.
  EXPECT_TRUE(b.UpdateTransCacheFromZMQ(Message(R"("Purse01":{"Balance":7,"PurseCode":"1","PurseID":"2031501"},)")));
  // A balance of 7 would give 70000. The message returned true but was ignored, because its stamp
  // 1001 now equals the cached one; a higher version does not help without a later stamp.
  EXPECT_EQ(b.GetPurseCache("2031501")->Get(&TPurseData::Balance), 50000);
}

}  // namespace
}  // namespace kirv
