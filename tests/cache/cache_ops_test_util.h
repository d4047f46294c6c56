// The surroundings of the cache operation tests: the system and ZeroMQ logs
// in a temporary folder, a real PUB endpoint on 127.0.0.1 with a station's
// SUB socket already joined, a frozen service clock, and (for the database
// tests) a pool on a private clone of the development database installed
// as GSQLPool.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cache/business.h"
#include "common/app_state.h"
#include "common/clock.h"
#include "common/date_time.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "messaging/messaging_globals.h"
#include "messaging/zmq_endpoints.h"
#include "db/sql_conn_pool.h"
#include "tests/support/zmq_station.h"
#include "tests/support/devdb.h"
#include "tests/support/process_objects.h"

namespace kirv::testing {

// The service clock frozen at 10:00 of the generated data's day, moved by
// `offset_ms`: the period totals the database gives are those of the day the
// cache believes it is, whatever the machine's date, and a test's later
// instants (up to hours ahead) stay on one day.
inline int64_t FreezeClock(int64_t offset_ms = 0) {
  static const SysTime base = DevDb::DataDayAt(10);
  ServiceClock::SetFixed(base + std::chrono::milliseconds(offset_ms));
  return GetTimestampMs();
}

// GSysLog and GZmqLog into temporary files, GPubServer on a free port with a
// joined SUB socket; every global back as it was, and the clock running
// again, on destruction.
class StationSide {
 public:
  StationSide() : sys_("System", false), zmq_("ZeroMQ", false) {
    sys_.Log().SetLevel(llDebug);
    zmq_.Log().SetLevel(llDebug);
    objects_.Install(GSysLog, &sys_.Log()).Install(GZmqLog, &zmq_.Log());
    pub_.SetPort(FreePort());
    EXPECT_TRUE(pub_.Start());
    sub_ = std::make_unique<StationSocket>(ZMQ_SUB, pub_.Port());
    EXPECT_TRUE(JoinSubscriber(pub_, *sub_));
    objects_.Install(GPubServer, &pub_);
  }
  ~StationSide() { ServiceClock::Reset(); }

  // Every frame published since the last call (a short wait for the first).
  std::vector<std::string> Frames() {
    std::vector<std::string> out;
    for (std::string f = sub_->Receive(); !f.empty(); f = sub_->Receive()) out.push_back(f);
    return out;
  }
  TestLog& Sys() { return sys_; }
  TestLog& Zmq() { return zmq_; }
  TPubServer& Pub() { return pub_; }

 private:
  TestLog sys_;
  TestLog zmq_;
  TPubServer pub_;
  std::unique_ptr<StationSocket> sub_;
  TestProcessObjects objects_;
};

// A private clone of the development database (named after the running
// test) reached through GSQLPool; dropped afterwards.
class CloneDb {
 public:
  CloneDb() : name_(TestName()) {
    pool_ = std::make_unique<TSQLConnPool>(DevDb::CloneDatabase(name_), TSQLConnPool::Timing{});
    objects_.Install(GSQLPool, pool_.get());
  }
  ~CloneDb() {
    objects_.Restore();
    pool_.reset();
    DevDb::DropDatabase(name_);
  }
  TSQLConnPool& Pool() { return *pool_; }
  void Exec(const std::string& sql) { ASSERT_TRUE(pool_->SQLExec(sql, false)) << sql; }
  // The first column of the first row as text.
  std::string Scalar(const std::string& sql) {
    TResultTable t;
    EXPECT_TRUE(pool_->SQLQuery(sql, t, false)) << sql;
    if (t.IsEmpty()) return {};
    return t.AsString(0, 0);
  }
  // The account's row version as the cache writes it.
  std::string Rver(const std::string& account_id) {
    return Scalar("SELECT upper(encode(rver, 'hex')) FROM T_B_Employee WHERE fAccountID = '" + account_id + "'");
  }

 private:
  static std::string TestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("c_") + info->test_suite_name() + "_" + info->name();
    for (char& ch : name)
      if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
  }
  std::string name_;
  std::unique_ptr<TSQLConnPool> pool_;
  TestProcessObjects objects_;
};

}  // namespace kirv::testing
