// The one-collection primitives of TBusiness and their exact results.
#include "cache/business.h"

#include <gtest/gtest.h>

#include "cache_test_util.h"

namespace kirv {
namespace {

using testing::Account;
using testing::Card;
using testing::Purse;
using testing::TestBusiness;

TEST(CardCache, LookupIgnoresCaseAndFirstAddedWins) {
  TestBusiness b;
  TCardItem first(Card("5E3A9C17", "20315"));
  ASSERT_NE(b.SetCardCache("5E3A9C17", &first), nullptr);
  // Stored under 5E3A9C17 and found by 5e3a9c17: the lookup folds case, which is why the update
  // further down meets this same entry.
  EXPECT_EQ(b.GetCardCache("5e3a9c17")->Get(&TCardData::AccountID), "20315");
  EXPECT_EQ(b.GetCardCache(""), nullptr);
  EXPECT_EQ(b.GetCardCache("nope"), nullptr);

  // A second card of another case is an update of the first, not a new entry.
  TCardItem other(Card("5e3a9c17", "99999"));
  TCardPtr stored = b.SetCardCache("5e3a9c17", &other);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(b.GetCardCount(), 1);
  EXPECT_EQ(stored->Get(&TCardData::AccountID), "99999");
  // The update takes over the serial as well, so the entry now shows the lower-case spelling
  // although it was first stored in upper case.
  EXPECT_EQ(stored->Get(&TCardData::SerialNo), "5e3a9c17");
}

TEST(CardCache, SetCardCacheRefusesDisagreeingArguments) {
  TestBusiness b;
  TCardItem card(Card("A1", "20315"));
  TCardItem no_account(Card("A1", ""));
  EXPECT_EQ(b.SetCardCache("B2", &card), nullptr);  // serial differs from the card's
  EXPECT_EQ(b.SetCardCache("a1", &card), nullptr);  // compared exactly
  EXPECT_EQ(b.SetCardCache("", &card), nullptr);
  EXPECT_EQ(b.SetCardCache("A1", nullptr), nullptr);
  EXPECT_EQ(b.SetCardCache("A1", &no_account), nullptr);
  // All five calls were refused before anything was stored. The a1 was turned down although a
  // lookup of a1 would find a stored A1, so callers must pass the serial exactly as the card
  // spells it.
  EXPECT_EQ(b.GetCardCount(), 0);
  // The stored record is a copy: the caller's card stays the caller's.
  TCardPtr stored = b.SetCardCache("A1", &card);
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored.get(), &card);
  card.Set(&TCardData::CardState, 9);
  EXPECT_EQ(b.GetCardCache("A1")->Get(&TCardData::CardState), 0);
}

TEST(CardCache, DeletionResults) {
  TestBusiness b;
  TCardItem card(Card("A1", "20315"));
  b.SetCardCache("A1", &card);
  // Shares ownership of the record, so the delete below drops the cache's reference and the object
  // lives on until held goes.
  TCardPtr held = b.GetCardCache("A1");
  EXPECT_TRUE(b.DelCardCache("absent"));  // True also when absent
  // Among these calls the empty serial is the one failure. DelPurseCache and DelEmpCache differ:
  // they also return false for an id that isn't cached.
  EXPECT_FALSE(b.DelCardCache(""));
  EXPECT_TRUE(b.DelCardCache("a1"));
  EXPECT_EQ(b.GetCardCache("A1"), nullptr);
  // A caller still holding the record keeps using it after the delete.
  EXPECT_EQ(held->Get(&TCardData::SerialNo), "A1");
}

TEST(PurseCache, StoreFindByIndexAndDelete) {
  TestBusiness b;
  TPurseSingleItem p1(Purse("20315", 1));
  TPurseSingleItem p10(Purse("20315", 10));
  // A purse id is the account id followed by a two-digit code, so code 1 is stored under 2031501
  // and code 10 under 2031510.
  ASSERT_NE(b.SetPurseCache("2031501", &p1), nullptr);
  ASSERT_NE(b.SetPurseCache("2031510", &p10), nullptr);
  EXPECT_EQ(b.SetPurseCache("2031502", &p1), nullptr);  // id differs from the purse's
  EXPECT_EQ(b.GetPurseCount(), 2);
  EXPECT_EQ(b.GetPurseByIndex(0)->Get(&TPurseData::PurseCode), 1);
  EXPECT_EQ(b.GetPurseByIndex(1)->Get(&TPurseData::PurseCode), 10);
  EXPECT_EQ(b.GetPurseByIndex(2), nullptr);  // position equal to the count
  EXPECT_EQ(b.GetPurseByIndex(-1), nullptr);
  EXPECT_FALSE(b.DelPurseCache("2031599"));
  EXPECT_FALSE(b.DelPurseCache(""));
  // Purse 10 moves from position 1 to 0, so a position must not be kept across a delete, and a
  // loop that deletes while counting up would skip an entry.
  EXPECT_TRUE(b.DelPurseCache("2031501"));
  EXPECT_EQ(b.GetPurseByIndex(0)->Get(&TPurseData::PurseCode), 10);  // later entries move down

  // An update copies every field, the period sums included.
  TPurseData changed = Purse("20315", 10);
  changed.Balance = 855000;
  // The last of the eight meals and the year are changed, so that a copy covering just the plain
  // fields or the first totals would be noticed.
  changed.SumMeals[7].AmountLimit = 5;
  changed.SumYear.Count = 9;
  TPurseSingleItem update(changed);
  TPursePtr stored = b.SetPurseCache("2031510", &update);
  EXPECT_EQ(stored, b.GetPurseCache("2031510"));
  TPurseData now = stored->Snapshot();
  EXPECT_EQ(now.Balance, 855000);
  EXPECT_EQ(now.SumMeals[7].AmountLimit, 5);
  EXPECT_EQ(now.SumYear.Count, 9);
}

TEST(EmpCache, LookupByIndexAndDeleteKeepsCardsAndPurses) {
  TestBusiness b;
  b.AddAccount(Account("20315"));
  b.AddAccount(Account("20316"));
  EXPECT_EQ(b.GetEmpCount(), 2);
  EXPECT_EQ(b.GetEmpCache(""), nullptr);
  EXPECT_EQ(b.GetEmpByIndex(1)->Get(&TTransCacheData::AccountID), "20316");
  EXPECT_EQ(b.GetEmpByIndex(2), nullptr);
  EXPECT_EQ(b.GetEmpByIndex(-1), nullptr);

  TCardItem card(Card("A1", "20315"));
  TPurseSingleItem purse(Purse("20315", 1));
  TCardPtr c = b.SetCardCache("A1", &card);
  TPursePtr p = b.SetPurseCache("2031501", &purse);
  // These calls link the records to the account; its lists refer to the same objects as the
  // collections, not to copies.
  EXPECT_TRUE(b.SetEmpCard("20315", "A1", c, false));
  EXPECT_TRUE(b.SetEmpPurse("20315", "1", p, false));

  EXPECT_FALSE(b.DelEmpCache("99999"));
  EXPECT_FALSE(b.DelEmpCache(""));
  EXPECT_TRUE(b.DelEmpCache("20315"));
  EXPECT_EQ(b.GetEmpCache("20315"), nullptr);
  EXPECT_EQ(b.GetEmpCount(), 1);
  // The account's card and purse stay in their collections.
  EXPECT_EQ(b.GetCardCache("A1"), c);
  EXPECT_EQ(b.GetPurseCache("2031501"), p);
}

TEST(EmpLists, SetEmpCardSearchesOrAppends) {
  TestBusiness b;
  TTransCachePtr account = b.AddAccount(Account("20315"));
  TCardItem card(Card("A1", "20315"));
  TCardPtr c = b.SetCardCache("A1", &card);

  EXPECT_FALSE(b.SetEmpCard("", "A1", c, false));
  EXPECT_FALSE(b.SetEmpCard("20315", "", c, false));
  EXPECT_FALSE(b.SetEmpCard("20315", "A1", nullptr, false));
  EXPECT_FALSE(b.SetEmpCard("20315", "B2", c, false));  // serial differs from the card's
  EXPECT_FALSE(b.SetEmpCard("99999", "A1", c, false));  // account not cached

  EXPECT_TRUE(b.SetEmpCard("20315", "A1", c, false));
  EXPECT_TRUE(b.SetEmpCard("20315", "A1", c, false));  // found: not added again
  EXPECT_EQ(account->CardList().Count(), 1);
  EXPECT_EQ(account->CardList()[0].record, c);
  // With AAppend the search is skipped, so the same card can be listed twice; it suits a first
  // fill, where the list is known to be empty.
  EXPECT_TRUE(b.SetEmpCard("20315", "A1", c, true));  // AAppend: a second entry
  EXPECT_EQ(account->CardList().Count(), 2);

  // Found with another record: the card is copied into the listed record.
  TCardPtr other = std::make_shared<TCardItem>(Card("A1", "20315"));
  other->Set(&TCardData::CardTransNo, 7);
  // The serial given must equal that of the card passed, and other spells it A1, so a1 is refused.
  EXPECT_FALSE(b.SetEmpCard("20315", "a1", other, false));  // serial compared exactly with the card's
  EXPECT_TRUE(b.SetEmpCard("20315", "A1", other, false));
  EXPECT_EQ(account->CardList()[0].record, c);
  // The record c is also the one in the card collection, so copying into it updates lookups by
  // serial at the same time; swapping the pointer in the list would have split the two.
  EXPECT_EQ(c->Get(&TCardData::CardTransNo), 7);

  // Found without a record: the entry is replaced at the end.
  account->CardList()[0].record = nullptr;
  EXPECT_TRUE(b.SetEmpCard("20315", "A1", c, false));
  // The search stopped at the first entry, the one without a record; that one went and one with c
  // was added at the end, which keeps the count at 2.
  EXPECT_EQ(account->CardList().Count(), 2);
  EXPECT_EQ(account->CardList()[1].record, c);
}

TEST(EmpLists, SetEmpPurseNeedsThePlainCodeText) {
  TestBusiness b;
  TTransCachePtr account = b.AddAccount(Account("20315"));
  TPurseSingleItem purse(Purse("20315", 1));
  TPursePtr p = b.SetPurseCache("2031501", &purse);
  // The code text is compared with the plain decimal form: purse 1 is "1", not "01", although its
  // id ends in 01.
  EXPECT_FALSE(b.SetEmpPurse("20315", "01", p, false));
  EXPECT_FALSE(b.SetEmpPurse("20315", "2", p, false));
  EXPECT_FALSE(b.SetEmpPurse("99999", "1", p, false));
  EXPECT_TRUE(b.SetEmpPurse("20315", "1", p, false));
  EXPECT_TRUE(b.SetEmpPurse("20315", "1", p, false));
  EXPECT_EQ(account->PurseList().Count(), 1);
  EXPECT_TRUE(b.SetEmpPurse("20315", "1", p, true));
  EXPECT_EQ(account->PurseList().Count(), 2);
}

TEST(EmpLists, DelEmpCardAndPurse) {
  TestBusiness b;
  TTransCachePtr account = b.AddAccount(Account("20315"));
  TCardItem card(Card("A1", "20315"));
  TCardPtr c = b.SetCardCache("A1", &card);
  TPurseSingleItem purse(Purse("20315", 2));
  TPursePtr p = b.SetPurseCache("2031502", &purse);
  b.SetEmpCard("20315", "A1", c, false);
  b.SetEmpPurse("20315", "2", p, false);

  EXPECT_TRUE(b.DelEmpCard("99999", "A1"));  // absent account: True, nothing changes
  EXPECT_TRUE(b.DelEmpCard("20315", "B2"));  // absent entry: True
  EXPECT_EQ(account->CardList().Count(), 1);
  EXPECT_FALSE(b.DelEmpCard("", "A1"));
  EXPECT_FALSE(b.DelEmpCard("20315", ""));
  // Removal ignores case, so a1 takes out the entry A1, while SetEmpCard insists on the card's own
  // spelling.
  EXPECT_TRUE(b.DelEmpCard("20315", "a1"));
  EXPECT_EQ(account->CardList().Count(), 0);
  EXPECT_EQ(b.GetCardCache("A1"), c);  // the card itself stays

  EXPECT_FALSE(b.DelEmpPurse("20315", ""));
  EXPECT_TRUE(b.DelEmpPurse("20315", "2"));
  EXPECT_EQ(account->PurseList().Count(), 0);
  EXPECT_EQ(b.GetPurseCache("2031502"), p);
}

TEST(Records, AssignCopiesFieldsButNotLists) {
  TTransCacheData data = testing::Account("20315");
  data.Rver = "00000000000A3F21";
  data.LastUpdateTimestamp = 5;
  data.State = 2;
  TTransCacheItem source(data);
  source.CardList().Add("A1", nullptr);
  TTransCacheItem target;
  target.AssignBase(&source);
  // Assigning null leaves the target as it was: the checks below run after it and still find the
  // values from source.
  target.AssignBase(nullptr);
  EXPECT_EQ(target.Get(&TTransCacheData::Rver), "00000000000A3F21");
  EXPECT_EQ(target.Get(&TTransCacheData::LastUpdateTimestamp), 5);
  EXPECT_EQ(target.Get(&TTransCacheData::State), 2);
  // The source lists one card and the target still none, so whoever needs the links after an
  // assignment must build them separately.
  EXPECT_EQ(target.CardList().Count(), 0);

  TCardData cd = testing::Card("A1", "20315");
  cd.IsMainCard = true;
  cd.DeleteDate = 45352.5;
  TCardItem cs(cd), ct;
  ct.Assign(&cs);
  ct.Assign(nullptr);
  EXPECT_TRUE(ct.Get(&TCardData::IsMainCard));
  EXPECT_EQ(ct.Get(&TCardData::DeleteDate), 45352.5);
  EXPECT_EQ(MakePurseID("20315", 1), "2031501");
  EXPECT_EQ(MakePurseID("20315", 10), "2031510");
}

}  // namespace
}  // namespace kirv
