// The run-time owner creates the account cache at start-up and frees it,
// emptying the global first, when it is destroyed.
#include <gtest/gtest.h>

#include "cache/business.h"
#include "host/app_run.h"

namespace kirv {
namespace {

TEST(AppRunClass, InitDBOBJCreatesTheCacheOnceAndTheOwnerFreesIt) {
  ASSERT_EQ(GBusiness, nullptr);
  {
    TAppRunClass run;
    EXPECT_EQ(GBusiness, nullptr);
    // Without a database the purse code table stays empty; the cache exists.
    ASSERT_TRUE(run.InitDBOBJ());
    TBusiness* created = GBusiness;
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetEmpCount(), 0);
    // A repeated start-up attempt keeps the cache it made.
    ASSERT_TRUE(run.InitDBOBJ());
    EXPECT_EQ(GBusiness, created);
  }
  EXPECT_EQ(GBusiness, nullptr);
}

}  // namespace
}  // namespace kirv
