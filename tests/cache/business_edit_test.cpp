// Inserting, merging and removing accounts, and what each publishes to a
// station subscribed on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "cache/business.h"
#include "cache_ops_test_util.h"

namespace kirv {
namespace {

using testing::FreezeClock;
using testing::StationSide;

// Runs TBusiness against one fixed account, 20315, and checks what the cache holds, which frames a
// subscribed station received and what the log shows. The helpers build equal records for equal
// arguments, so a test alters a member or two and expects the frame to carry just that difference.
// Tests that compare whole frames freeze the clock first, because its value appears in them.
// Frames hands over what has arrived since it was last read, so a second check in the same test
// sees just the newer frames.
TTransCacheData Account20315() {
  TTransCacheData a;
  a.AccountID = "20315";
  a.EmpCode = "E0315";
  a.Name = "张三";
  a.DeptCode = "0102";
  a.ManTypeID = 1;
  a.ConsGroup = 255;
  a.ActPwd = "pw";
  a.Rver = "00000000000A3F20";
  a.LastUpdateTimestamp = 1733970000000;
  return a;
}

// The main flag also picks the card type, 1 for the main card and 2 for another. Money is held in
// ten-thousandths: the deposit of 200000 appears in a frame as 20.
TCardData CardOf(const std::string& serial, bool main) {
  TCardData c;
  c.AccountID = "20315";
  c.CardTypeID = main ? 1 : 2;
  c.SerialID = "00001234";
  c.SerialNo = serial;
  c.CreateDate = 45352.3541666667;
  c.LimitDate = 46752;
  c.CardDeposit = 200000;
  c.IsMainCard = main;
  return c;
}

// The purse's key is made from the account and the code, so code 1 gives "2031501". Balances are
// in ten-thousandths: 855000 is published as 85.5.
TPursePtr PurseOf(int code, TMoney balance, int trans_no) {
  TPurseData p;
  p.AccountID = "20315";
  p.PurseCode = static_cast<uint8_t>(code);
  p.PurseID = MakePurseID("20315", code);
  p.Enabled = true;
  p.Balance = balance;
  p.TransNo = trans_no;
  return std::make_shared<TPurseSingleItem>(p);
}

// Every period member of a purse section, all zero.
std::string ZeroSums() {
  std::string out;
  // Twelve periods with four members each give 48 members. Their order here must match the
  // published order, since frames are compared as whole strings.
  for (const char* period : {"1", "2", "3", "4", "5", "6", "7", "8", "_d", "_w", "_m", "_y"}) {
    const std::string p(period);
    out += ",\"fcount" + p + "\":0,\"famount" + p + "\":0,\"fcountlimit" + p + "\":0,\"famountlimit" + p + "\":0";
  }
  return out;
}

// The account 20315 with its main card A1, its second card B2 and purses 1
// (balance 80) and 2 (balance 5), inserted without publication.
void Seed(TBusiness& b) {
  TTransCacheItem account(Account20315());
  TCardItem a1(CardOf("A1", true));
  TPurseArr purses;
  purses[1] = PurseOf(1, 800000, 41);
  purses[2] = PurseOf(2, 50000, 3);
  // A failed ASSERT in a helper leaves the helper, not the test that called it; the test then runs
  // on with a partly filled cache.
  ASSERT_TRUE(b.AddTransCache("A1", "20315", &account, &a1, purses, false));
  TCardItem b2(CardOf("B2", false));
  // AddTransCache takes a single card, so the second is stored first and the stored record, not
  // the local one, is then linked to the account.
  TCardPtr stored = b.SetCardCache("B2", &b2);
  ASSERT_TRUE(b.SetEmpCard("20315", "B2", stored, false));
}

// Ends a whole-account or update frame, closing brace included. One time serves as both the
// message's timestamp and the account's stamp, so this suits the first frame after Seed; a later
// one under the frozen clock has a stamp of t + 1 and is spelled out by the test.
std::string Trailer(const std::string& cmd, int64_t t, const std::string& serial, const std::string& rver) {
  return ",\"cmd\":\"" + cmd + "\",\"stationid\":\"00\",\"timestamp\":" + std::to_string(t) +
         ",\"AccountID\":\"20315\",\"SerialNo\":\"" + serial + "\",\"LastUpdateTimestamp\":" + std::to_string(t) +
         ",\"Rver\":\"" + rver + "\"}";
}

TEST(AddTransCache, InsertsCopiesAndPublishesTheWholeAccount) {
  StationSide station;
  const int64_t t = FreezeClock();
  TBusiness b;
  TTransCacheItem account(Account20315());
  TCardItem card(CardOf("5E3A9C17", true));
  TPurseArr purses;
  purses[1] = PurseOf(1, 855000, 42);

  // Records that do not agree with the keys are refused without a trace.
  EXPECT_FALSE(b.AddTransCache("5E3A9C17", "20316", &account, &card, purses, true));
  // The serial differs from the card's own in case alone, which is enough for a refusal: this
  // comparison is exact.
  EXPECT_FALSE(b.AddTransCache("5e3a9c17", "20315", &account, &card, purses, true));
  EXPECT_FALSE(b.AddTransCache("5E3A9C17", "20315", nullptr, &card, purses, true));
  // One sum covers the three collections, as it is zero only when each count is. The refused calls
  // also asked for publication, so the single frame expected below shows that they sent nothing.
  EXPECT_EQ(b.GetEmpCount() + b.GetCardCount() + b.GetPurseCount(), 0);

  ASSERT_TRUE(b.AddTransCache("5E3A9C17", "20315", &account, &card, purses, true));
  // The "Acc" section still carries the time the account came with, 1733970000000, while the
  // trailer and the stored copy have the insertion time t.
  const std::string expected =
      "00 {\"Acc\":{\"EmpCode\":\"E0315\",\"Name\":\"张三\",\"IDCard\":\"\",\"DeptCode\":\"0102\",\"ManTypeID\":1,"
      "\"PhoneNo\":\"\",\"ConsGroup\":255,\"ActPwd\":\"pw\",\"State\":0,\"HaveKhWater\":0,"
      "\"Rver\":\"00000000000A3F20\",\"LastUpdateTimestamp\":1733970000000,\"AccountID\":\"20315\"},"
      "\"Card\":{\"AccountID\":\"20315\",\"CardTypeID\":1,\"SerialID\":\"00001234\",\"CardTransNo\":0,"
      "\"CardState\":0,\"CardBatchID\":0,\"CreateDate\":45352.3541666667,\"LimitDate\":46752,\"DeleteDate\":0,"
      "\"CardDeposit\":20,\"SerialNo\":\"5E3A9C17\"},"
      "\"Purse01\":{\"AccountID\":\"20315\",\"LimitDate\":0,\"Enabled\":true,\"Balance\":85.5,\"TransNo\":42,"
      "\"CreateDate\":0,\"PutRightMoney\":0,\"PutRightCount\":0" +
      ZeroSums() + ",\"PurseCode\":\"1\",\"PurseID\":\"2031501\"}" +
      Trailer("ACC_ADD", t, "5E3A9C17", "00000000000A3F20");
  EXPECT_EQ(station.Frames(), std::vector<std::string>{expected});

  // Stored copies, linked under their keys; the trailer's time is the account's.
  TTransCachePtr stored = b.GetEmpCache("20315");
  ASSERT_NE(stored, nullptr);
  // The cache must not keep the caller's object, which lives on this test's stack.
  EXPECT_NE(stored.get(), &account);
  EXPECT_EQ(stored->Get(&TTransCacheData::LastUpdateTimestamp), t);
  // The account's lists point at the very records the cache finds by key, so a change made through
  // one is seen through the other.
  EXPECT_EQ(stored->CardList()[0].record, b.GetCardCache("5E3A9C17"));
  EXPECT_EQ(stored->PurseList()[0].text, "1");
  EXPECT_EQ(stored->PurseList()[0].record, b.GetPurseCache("2031501"));
  EXPECT_NE(b.GetPurseCache("2031501"), purses[1]);

  // The log shows the frame with the password masked.
  const std::string logged =
      "ZMQ Send OK : " + expected.substr(0, expected.find("\"ActPwd\":\"pw\"")) + "\"ActPwd\":\"***\"";
  EXPECT_TRUE(station.Zmq().HasLineContaining(logged));
  EXPECT_FALSE(station.Zmq().HasLineContaining("\"ActPwd\":\"pw\""));
}

TEST(EditCacheList, AccountNotCachedChangesNothing) {
  StationSide station;
  TBusiness b;
  Seed(b);
  TTransCacheData other = Account20315();
  other.AccountID = "99999";
  TTransCacheItem work(other);
  TCardItem card(CardOf("Z9", true));
  TPurseArr purses;
  // An account that is not cached is no failure: the call returns True but stores neither account
  // nor card. False is kept here for an empty serial and a missing account record.
  EXPECT_TRUE(b.EditCacheList("Z9", &work, &card, purses));
  EXPECT_FALSE(b.EditCacheList("", &work, &card, purses));
  EXPECT_FALSE(b.EditCacheList("Z9", nullptr, &card, purses));
  EXPECT_EQ(b.GetCardCache("Z9"), nullptr);
  EXPECT_EQ(b.GetEmpCount(), 1);
  EXPECT_TRUE(station.Frames().empty());
}

TEST(EditCacheList, EqualDataPublishesNothingAndKeepsTheTime) {
  StationSide station;
  FreezeClock();
  TBusiness b;
  Seed(b);
  TTransCacheItem work(Account20315());
  TCardItem card(CardOf("A1", true));
  TPurseArr purses;
  // Purse 2 and card B2 are left out of this edit. Leaving a record out is not a change, so no
  // section is published for it.
  purses[1] = PurseOf(1, 800000, 41);
  EXPECT_TRUE(b.EditCacheList("A1", &work, &card, purses));
  EXPECT_TRUE(station.Frames().empty());
  // The stamp is still the one Seed stored; an edit that found a difference would have moved it to
  // the frozen time.
  EXPECT_EQ(b.GetEmpCache("20315")->Get(&TTransCacheData::LastUpdateTimestamp), 1733970000000);
}

TEST(EditCacheList, ChangedBalanceGivesOnlyThePurseSectionAndTheNewRowVersion) {
  StationSide station;
  const int64_t t = FreezeClock();
  TBusiness b;
  Seed(b);
  // As the refresh fills it: a newer row version and its own time; neither
  // is a change the stations are told about on its own.
  TTransCacheData loaded = Account20315();
  loaded.Rver = "00000000000A3F21";
  // This earlier time must be ignored: the account ends up stamped t, not t - 5.
  loaded.LastUpdateTimestamp = t - 5;
  TTransCacheItem work(loaded);
  TCardItem card(CardOf("A1", true));
  TPurseArr purses;
  // Balance and number both differ from the seeded 800000 and 41, so "Purse01" carries those two
  // and its keys. Purse 2 below equals its seeded values and gets no section.
  purses[1] = PurseOf(1, 855000, 42);
  purses[2] = PurseOf(2, 50000, 3);
  auto zero = PurseOf(3, 1, 1);
  zero->Set(&TPurseData::PurseCode, uint8_t{0});  // a purse without code is ignored
  purses[3] = zero;
  ASSERT_TRUE(b.EditCacheList("A1", &work, &card, purses));

  // The new row version travels in the "Acc" section, which stations apply
  // (issue 26; before, only in the trailer, which they do not record).
  const std::string expected =
      "00 {\"Acc\":{\"Rver\":\"00000000000A3F21\",\"AccountID\":\"20315\"},"
      "\"Purse01\":{\"Balance\":85.5,\"TransNo\":42,\"PurseCode\":\"1\",\"PurseID\":\"2031501\"}" +
      Trailer("ACC_UPDATE", t, "A1", "00000000000A3F21");
  EXPECT_EQ(station.Frames(), std::vector<std::string>{expected});
  TTransCachePtr cached = b.GetEmpCache("20315");
  EXPECT_EQ(cached->Get(&TTransCacheData::LastUpdateTimestamp), t);
  EXPECT_EQ(cached->Get(&TTransCacheData::Rver), "00000000000A3F21");
  EXPECT_EQ(b.GetPurseCache("2031501")->Get(&TPurseData::Balance), 855000);
  // Still the two seeded purses: the one passed under key 3 was not added.
  EXPECT_EQ(b.GetPurseCount(), 2);
  // Edits are logged with "Succ", while insertions and deletions are logged with "OK"; a search of
  // the log has to allow for both.
  EXPECT_TRUE(station.Zmq().HasLineContaining("ZMQ Send Succ : " + expected));

  // A newer row version alone is recorded and published (issue 26; before,
  // recorded silently), stamped after the account's stamp.
  loaded.Rver = "00000000000A3F22";
  TTransCacheItem again(loaded);
  // The clock still reads t, which is already the account's stamp, so the new stamp becomes t + 1
  // while the message's own timestamp stays t. The purses are as merged before and bring no
  // section.
  ASSERT_TRUE(b.EditCacheList("A1", &again, &card, purses));
  EXPECT_EQ(station.Frames(),
            std::vector<std::string>{"00 {\"Acc\":{\"Rver\":\"00000000000A3F22\",\"AccountID\":\"20315\"}" +
                                     StrFmt(",\"cmd\":\"ACC_UPDATE\",\"stationid\":\"00\",\"timestamp\":%lld,"
                                            "\"AccountID\":\"20315\",\"SerialNo\":\"A1\",\"LastUpdateTimestamp\":"
                                            "%lld,\"Rver\":\"00000000000A3F22\"}",
                                            static_cast<long long>(t), static_cast<long long>(t + 1))});
  // This pointer was taken before the second edit and shows its result: the merge changes the
  // cached account in place instead of replacing it.
  EXPECT_EQ(cached->Get(&TTransCacheData::Rver), "00000000000A3F22");
  EXPECT_EQ(cached->Get(&TTransCacheData::LastUpdateTimestamp), t + 1);
}

TEST(EditCacheList, ChangedAccountMembersTravelWithTheRowVersionAndTheLogHidesThePassword) {
  StationSide station;
  const int64_t t = FreezeClock();
  TBusiness b;
  Seed(b);
  TTransCacheData loaded = Account20315();
  loaded.Name = "李四";
  loaded.ActPwd = "secret9";
  loaded.Rver = "00000000000A3F21";
  TTransCacheItem work(loaded);
  TPurseArr purses;
  // Without a card record and with no purses, only account members are compared. The first
  // argument still supplies the trailer's serial number.
  ASSERT_TRUE(b.EditCacheList("A1", &work, nullptr, purses));
  const std::string expected =
      "00 {\"Acc\":{\"Name\":\"李四\",\"ActPwd\":\"secret9\",\"Rver\":\"00000000000A3F21\",\"AccountID\":\"20315\"}" +
      Trailer("ACC_UPDATE", t, "A1", "00000000000A3F21");
  EXPECT_EQ(station.Frames(), std::vector<std::string>{expected});
  EXPECT_EQ(b.GetEmpCache("20315")->Get(&TTransCacheData::Name), "李四");
  // The text looked for stops at the mask, so this line checks the start of the frame; the next
  // one makes sure the password does not appear further along either.
  EXPECT_TRUE(station.Zmq().HasLineContaining("ZMQ Send Succ : 00 {\"Acc\":{\"Name\":\"李四\",\"ActPwd\":\"***\""));
  EXPECT_FALSE(station.Zmq().HasLineContaining("secret9"));
}

TEST(EditCacheList, NewCardIsStoredLinkedAndPublishedWhole) {
  StationSide station;
  const int64_t t = FreezeClock();
  TBusiness b;
  Seed(b);
  TTransCacheItem work(Account20315());
  TCardItem c3(CardOf("C3", false));
  TPurseArr purses;
  ASSERT_TRUE(b.EditCacheList("C3", &work, &c3, purses));
  // A card new to the cache is sent with its zero members too, unlike a changed card, which sends
  // its differences and its serial. The account itself is unchanged, so there is no "Acc" section.
  const std::string expected =
      "00 {\"Card\":{\"AccountID\":\"20315\",\"CardTypeID\":2,\"SerialID\":\"00001234\",\"CardTransNo\":0,"
      "\"CardState\":0,\"CardBatchID\":0,\"CreateDate\":45352.3541666667,\"LimitDate\":46752,\"DeleteDate\":0,"
      "\"CardDeposit\":20,\"SerialNo\":\"C3\"}" +
      Trailer("ACC_UPDATE", t, "C3", "00000000000A3F20");
  EXPECT_EQ(station.Frames(), std::vector<std::string>{expected});
  TCardPtr stored = b.GetCardCache("C3");
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored.get(), &c3);
  TTransCachePtr account = b.GetEmpCache("20315");
  const int i = account->CardList().IndexOf("C3");
  // Stops the test before a negative index could reach the list below.
  ASSERT_GE(i, 0);
  EXPECT_EQ(account->CardList()[i].record, stored);
}

// One frame per changed card, named after it, each stamped after the one
// before (issue 26; before, one message with two members named "Card",
// both applied by stations to the card of its first "SerialNo").
TEST(EditCacheList, ListFormPublishesEveryChangedCardInAFrameOfItsOwn) {
  StationSide station;
  const int64_t t = FreezeClock();
  TBusiness b;
  Seed(b);
  TTransCacheItem work(Account20315());
  TCardData a1 = CardOf("A1", true);
  TCardData b2 = CardOf("B2", false);
  a1.CardState = 2;
  b2.CardState = 4;
  // The empty pointer in the middle must be passed over without ending the walk: B2 after it still
  // gets its frame.
  std::vector<TCardPtr> cards{std::make_shared<TCardItem>(a1), nullptr, std::make_shared<TCardItem>(b2)};
  TPurseArr purses;
  ASSERT_TRUE(b.EditCacheList("A1", &work, cards, purses));
  const std::vector<std::string> expected{
      "00 {\"Card\":{\"CardState\":2,\"SerialNo\":\"A1\"}" + Trailer("ACC_UPDATE", t, "A1", "00000000000A3F20"),
      "00 {\"Card\":{\"CardState\":4,\"SerialNo\":\"B2\"}" +
          StrFmt(",\"cmd\":\"ACC_UPDATE\",\"stationid\":\"00\",\"timestamp\":%lld,\"AccountID\":\"20315\","
                 "\"SerialNo\":\"B2\",\"LastUpdateTimestamp\":%lld,\"Rver\":\"00000000000A3F20\"}",
                 static_cast<long long>(t), static_cast<long long>(t + 1))};
  EXPECT_EQ(station.Frames(), expected);
  // Two frames used up two stamps, t for A1 and t + 1 for B2, and the account keeps the last.
  EXPECT_EQ(b.GetEmpCache("20315")->Get(&TTransCacheData::LastUpdateTimestamp), t + 1);
  EXPECT_EQ(b.GetCardCache("B2")->Get(&TCardData::CardState), 4);
}

// A send that fails keeps the change in the cache and logs the frame,
// password hidden, as an error; nothing is retried and the merge itself
// succeeded. Without an endpoint at all the result is False.
TEST(EditCacheList, FailedSendIsLoggedAndWithoutPublisherTheResultIsFalse) {
  StationSide station;
  const int64_t t = FreezeClock();
  TBusiness b;
  Seed(b);
  // The endpoint object remains but its socket is closed, so SendString returns False. That
  // differs from the second half of the test, where there is no endpoint object at all.
  station.Pub().Stop();
  TTransCacheData loaded = Account20315();
  loaded.ActPwd = "secret9";
  TTransCacheItem work(loaded);
  TPurseArr purses;
  purses[2] = PurseOf(2, 70000, 4);
  EXPECT_TRUE(b.EditCacheList("A1", &work, nullptr, purses));
  EXPECT_EQ(b.GetPurseCache("2031502")->Get(&TPurseData::Balance), 70000);
  // The stamp moves on with the merge and is not taken back when the send fails.
  EXPECT_EQ(b.GetEmpCache("20315")->Get(&TTransCacheData::LastUpdateTimestamp), t);
  EXPECT_EQ(b.GetEmpCache("20315")->Get(&TTransCacheData::ActPwd), "secret9");
  EXPECT_TRUE(station.Frames().empty());
  EXPECT_TRUE(station.Zmq().HasLineContaining("ZMQ Send Err : 00 {\"Acc\":{\"ActPwd\":\"***\""));
  // The balance of 70000 is written as 7, which ties the logged error to this edit.
  EXPECT_TRUE(station.Zmq().HasLineContaining(",\"Purse02\":{\"Balance\":7,\"TransNo\":4,"));
  EXPECT_FALSE(station.Zmq().HasLineContaining("secret9"));
  EXPECT_FALSE(station.Zmq().HasLineContaining("ZMQ Send Succ"));

  testing::ScopedGlobal no_endpoint(GPubServer, nullptr);
  purses[2] = PurseOf(2, 60000, 5);
  EXPECT_FALSE(b.EditCacheList("A1", &work, nullptr, purses));
  // False reports the missing publisher, not a failed merge: the new balance is in the cache all
  // the same.
  EXPECT_EQ(b.GetPurseCache("2031502")->Get(&TPurseData::Balance), 60000);
  // A balance of 60000 would be logged as 6; its absence shows that no frame was logged for this
  // edit.
  EXPECT_FALSE(station.Zmq().HasLineContaining("\"Balance\":6,"));
}

TEST(FreeCacheByAccountID, RemovesEverythingAndNamesTheMainCard) {
  StationSide station;
  const int64_t t = FreezeClock();
  TBusiness b;
  Seed(b);
  // Holding the account keeps the object alive after its removal, so that its lists can be checked
  // below.
  TTransCachePtr held = b.GetEmpCache("20315");
  EXPECT_FALSE(b.FreeCacheByAccountID("", true));
  EXPECT_FALSE(b.FreeCacheByAccountID("nobody", true));
  EXPECT_TRUE(b.FreeCacheByAccountID("20315", true));
  EXPECT_EQ(b.GetEmpCount() + b.GetCardCount() + b.GetPurseCount(), 0);
  // Removal also empties the lists of the account object itself, so a holder of the old pointer no
  // longer reaches the removed cards and purses.
  EXPECT_EQ(held->CardList().Count() + held->PurseList().Count(), 0);
  // A deletion names the account and its main card and has no stamp or row version, so Trailer
  // does not fit. The two refused calls above add no frame.
  const std::string expected = "00 {\"cmd\":\"ACC_DEL\",\"stationid\":\"00\",\"timestamp\":" + std::to_string(t) +
                               ",\"AccountID\":\"20315\",\"SerialNo\":\"A1\"}";
  EXPECT_EQ(station.Frames(), std::vector<std::string>{expected});
  EXPECT_TRUE(station.Zmq().HasLineContaining("ZMQ Send OK : " + expected));
}

TEST(FreeCacheByAccountID, WithoutMainCardTheSerialIsEmptyAndPublicationIsOptional) {
  StationSide station;
  const int64_t t = FreezeClock();
  TBusiness b;
  Seed(b);
  // Changes the stored record itself through the shared pointer. B2 is still linked, but an
  // ordinary card does not stand in for the main one, and the serial is sent empty.
  b.GetCardCache("A1")->Set(&TCardData::IsMainCard, false);
  EXPECT_TRUE(b.FreeCacheByAccountID("20315", true));
  EXPECT_EQ(station.Frames(),
            std::vector<std::string>{"00 {\"cmd\":\"ACC_DEL\",\"stationid\":\"00\",\"timestamp\":" + std::to_string(t) +
                                     ",\"AccountID\":\"20315\",\"SerialNo\":\"\"}"});
  // Seeding the same keys again succeeds because the first removal left nothing behind.
  Seed(b);
  EXPECT_TRUE(b.FreeCacheByAccountID("20315", false));
  EXPECT_EQ(b.GetEmpCount(), 0);
  EXPECT_TRUE(station.Frames().empty());
}

TEST(FreeInvalidTransCache, RemovesAccountsInStateFour) {
  StationSide station;
  TBusiness b;
  Seed(b);
  TTransCacheData gone = Account20315();
  gone.AccountID = "30001";
  gone.State = 4;
  TTransCacheItem account(gone);
  TCardData card = CardOf("D4", true);
  card.AccountID = "30001";
  TCardItem d4(card);
  // Insertion accepts an account already in state 4, and one without purses.
  ASSERT_TRUE(b.AddTransCache("D4", "30001", &account, &d4, TPurseArr{}, false));
  EXPECT_TRUE(b.FreeInvalidTransCache());
  EXPECT_EQ(b.GetEmpCache("30001"), nullptr);
  EXPECT_EQ(b.GetCardCache("D4"), nullptr);
  EXPECT_NE(b.GetEmpCache("20315"), nullptr);
  const auto frames = station.Frames();
  ASSERT_EQ(frames.size(), 1u);
  // The clock is not frozen in this test, so the frame's timestamp is unknown and only the part
  // after it is compared. Being the sole frame, it also shows that no deletion was sent for 20315,
  // whose state is 0.
  EXPECT_NE(frames[0].find("\"AccountID\":\"30001\",\"SerialNo\":\"D4\""), std::string::npos);
}

TEST(FreeAllTransCache, EmptiesEveryCollectionAndTheListsOfHeldAccounts) {
  StationSide station;
  TBusiness b;
  Seed(b);
  TTransCachePtr held = b.GetEmpCache("20315");
  // Emptying the whole cache is silent: the account goes, yet no deletion is published, unlike
  // removal by account with publication asked for.
  EXPECT_TRUE(b.FreeAllTransCache());
  EXPECT_FALSE(b.CacheUpdateing());
  EXPECT_EQ(b.GetEmpCount() + b.GetCardCount() + b.GetPurseCount(), 0);
  EXPECT_EQ(held->CardList().Count() + held->PurseList().Count(), 0);
  EXPECT_TRUE(station.Frames().empty());
  // The cache fills again afterwards.
  Seed(b);
  // Both seeded cards, A1 and B2, are back.
  EXPECT_EQ(b.GetCardCount(), 2);
}

}  // namespace
}  // namespace kirv
