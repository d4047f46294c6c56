// Station account messages that send the cache to the database: an update
// for an account or purse the cache does not hold, and "ACC_ADD" /
// "ACC_ADDFK", which always reload. Against the shared development database,
// which these tests only read.
#include <gtest/gtest.h>

#include <string>

#include "cache/business.h"
#include "cache/purse_codes.h"
#include "common/text.h"
#include "db/sql_conn_pool.h"
#include "messaging/messaging_globals.h"
#include "tests/support/devdb.h"
#include "tests/support/process_objects.h"

namespace kirv {
namespace {

std::string Message(const std::string& cmd, const std::string& account, const std::string& serial,
                    const std::string& sections = "") {
  return StrFmt(
      R"({%s"cmd":"%s","stationid":"03","timestamp":1,"AccountID":"%s","SerialNo":"%s","LastUpdateTimestamp":9000000000000,"Rver":"FFFFFFFFFFFFFFFF"})",
      sections.c_str(), cmd.c_str(), account.c_str(), serial.c_str());
}

class StationReloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One account with a card and a purse, found by a full load.
    TSQLConnPool pool(testing::DevDb::Config(), TSQLConnPool::Timing{});
    testing::ScopedGlobal sql_pool(GSQLPool, &pool);
    TBusiness loaded;
    ASSERT_TRUE(loaded.PurseCodes().LoadFromDB());
    ASSERT_TRUE(loaded.LoadCacheListFromDB());
    for (int i = 0; i < loaded.GetPurseCount() && serial_.empty(); ++i) {
      TPursePtr purse = loaded.GetPurseByIndex(i);
      TTransCachePtr account = loaded.GetEmpCache(purse->Get(&TPurseData::AccountID));
      // The lists are read without FCS_Emp: no other thread uses this cache.
      if (account == nullptr || account->CardList().Count() == 0) continue;
      account_ = account->Get(&TTransCacheData::AccountID);
      serial_ = account->CardList()[0].record->Get(&TCardData::SerialNo);
      purse_id_ = purse->Get(&TPurseData::PurseID);
    }
    ASSERT_FALSE(serial_.empty());
  }

  void SetUp() override {
    pool_ = std::make_unique<TSQLConnPool>(testing::DevDb::Config(), TSQLConnPool::Timing{});
    // A reload that finds a change publishes it; nobody listens here.
    objects_.Install(GSQLPool, pool_.get()).Install(GPubServer, &pub_);
    ASSERT_TRUE(business_.PurseCodes().LoadFromDB());
  }
  void TearDown() override {
    objects_.Restore();
    pool_.reset();
  }

  static inline std::string account_, serial_, purse_id_;
  std::unique_ptr<TSQLConnPool> pool_;
  TPubServer pub_;
  TBusiness business_;
  testing::TestProcessObjects objects_;
};

TEST_F(StationReloadTest, UpdateOfAnUncachedAccountReloadsIt) {
  EXPECT_TRUE(business_.UpdateTransCacheFromZMQ(Message("ACC_UPDATE", account_, serial_)));
  TTransCachePtr account = business_.GetEmpCache(account_);
  ASSERT_NE(account, nullptr);
  EXPECT_NE(business_.GetCardCache(serial_), nullptr);
  EXPECT_NE(business_.GetPurseCache(purse_id_), nullptr);
  // The reload took the database's state, not the message's.
  EXPECT_NE(account->Get(&TTransCacheData::Rver), "FFFFFFFFFFFFFFFF");
}

TEST_F(StationReloadTest, AddCommandsAlwaysGoToTheDatabase) {
  for (const char* cmd : {"ACC_ADD", "ACC_ADDFK"}) {
    SCOPED_TRACE(cmd);
    // Even with sections that would fail if they were applied.
    EXPECT_TRUE(business_.UpdateTransCacheFromZMQ(
        Message(cmd, account_, serial_, R"("Acc":{"Name":"x","AccountID":"someone else"},)")));
    ASSERT_NE(business_.GetEmpCache(account_), nullptr);
    EXPECT_NE(business_.GetEmpCache(account_)->Get(&TTransCacheData::Name), "x");
  }
  EXPECT_EQ(business_.GetEmpCount(), 1);
}

TEST_F(StationReloadTest, UncachedPurseReloadsTheAccount) {
  ASSERT_TRUE(business_.UpdateTransCacheFromZMQ(Message("ACC_ADD", account_, serial_)));
  const int code = business_.GetPurseCache(purse_id_)->Get(&TPurseData::PurseCode);
  ASSERT_TRUE(business_.DelEmpPurse(account_, PurseCodeText(code)));
  ASSERT_TRUE(business_.DelPurseCache(purse_id_));
  const std::string section = StrFmt(R"("Purse01":{"Balance":1,"PurseCode":"1","PurseID":"%s"},)", purse_id_.c_str());
  EXPECT_TRUE(business_.UpdateTransCacheFromZMQ(Message("ACC_UPDATE", account_, serial_, section)));
  EXPECT_NE(business_.GetPurseCache(purse_id_), nullptr);
}

TEST_F(StationReloadTest, CardUnknownToTheDatabaseChangesNothing) {
  EXPECT_FALSE(business_.UpdateTransCacheFromZMQ(Message("ACC_UPDATE", "NO-SUCH-ACCOUNT", "NOSUCHSERIAL")));
  EXPECT_FALSE(business_.UpdateTransCacheFromZMQ(Message("ACC_ADD", account_, "NOSUCHSERIAL")));
  EXPECT_EQ(business_.GetEmpCount(), 0);
  EXPECT_EQ(business_.GetCardCount(), 0);
  EXPECT_EQ(business_.GetPurseCount(), 0);
}

}  // namespace
}  // namespace kirv
