// The process-wide objects: created in their fixed order at program start,
// each global set while it lives and emptied when the objects are freed; the
// run-time owner holds the serial POS port for its lifetime.
#include <gtest/gtest.h>

#include <string>

#include "comm/com_pos.h"
#include "comm/memory_rings.h"
#include "common/app_paths.h"
#include "common/job_pool.h"
#include "common/log.h"
#include "db/sql_conn_pool.h"
#include "host/app_run.h"
#include "host/process_units.h"
#include "messaging/messaging_globals.h"
#include "tests/support/temp_folder.h"

namespace kirv {
namespace {

class ProcessUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override { TAppPara::SetAppPathForTests(dir.Path()); }
  void TearDown() override { TAppPara::SetAppPathForTests(""); }

  testing::TempFolder dir;
};

TEST_F(ProcessUnitsTest, GlobalsLiveFromInitUntilTheUnitsAreFreed) {
  {
    ProcessUnits units;
    std::string error;
    ASSERT_TRUE(units.Init(error)) << error;
    for (const THSLog* log : {GSysLog, GDbgLog, GZmqLog, GSqlLog}) EXPECT_NE(log, nullptr);
    EXPECT_NE(GWorkers, nullptr);
    EXPECT_NE(GSQLPool, nullptr);
    EXPECT_NE(GStations, nullptr);
    ASSERT_NE(GPullServer, nullptr);
    ASSERT_NE(GPubServer, nullptr);
    // The endpoints exist but listen only after the first cache load.
    EXPECT_FALSE(GPullServer->Active());
    EXPECT_FALSE(GPubServer->Active());
    ASSERT_NE(GRBuf, nullptr);
    EXPECT_EQ(GRBuf->Count(), 0);

    {
      TAppRunClass run;
      ASSERT_NE(run.COMPos(), nullptr);
      // Created, not opened: nothing talks to a serial port by default.
      EXPECT_FALSE(run.COMPos()->Connected());
    }
  }
  for (const THSLog* log : {GSysLog, GDbgLog, GZmqLog, GSqlLog}) EXPECT_EQ(log, nullptr);
  EXPECT_EQ(GWorkers, nullptr);
  EXPECT_EQ(GSQLPool, nullptr);
  EXPECT_EQ(GStations, nullptr);
  EXPECT_EQ(GPullServer, nullptr);
  EXPECT_EQ(GPubServer, nullptr);
  EXPECT_EQ(GRBuf, nullptr);
}

}  // namespace
}  // namespace kirv
