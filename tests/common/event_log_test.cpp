// The event log: which entries the limiter lets through, and that the
// platform's log opens under the service's name where there is one.
#include "common/event_log.h"

#include <gtest/gtest.h>

#include "common/platform/event_log.h"

namespace kirv {
namespace {

TEST(EventLimiter, OneEntryPerTopicPerIntervalStartAndStopAlways) {
  TEventLimiter limiter(600000);
  struct Case {
    TEventTopic topic;
    int64_t now_ms;
    bool allowed;
  } cases[] = {
      {TEventTopic::DatabaseLost, 1000, true},
      {TEventTopic::DatabaseLost, 1000 + 599999, false},
      {TEventTopic::PortNotBound, 2000, true},  // each topic counts apart
      {TEventTopic::DatabaseLost, 1000 + 600000, true},
      {TEventTopic::DatabaseLost, 1000 + 600001, false},
      {TEventTopic::DatabaseLost, 500, true},  // the clock set back holds nothing back
      {TEventTopic::ServiceStart, 501, true},
      {TEventTopic::ServiceStart, 502, true},
      {TEventTopic::ServiceStop, 503, true},
      {TEventTopic::ServiceStop, 504, true},
      {TEventTopic::Count, 505, false},  // not a topic
  };
  int k = 0;
  for (const Case& c : cases) EXPECT_EQ(limiter.Allow(c.topic, c.now_ms), c.allowed) << k++;
}

TEST(PlatformEventLog, OpensUnderTheSourceWhereThereIsALog) {
  platform::OpenServiceEventLog("KirvOnlineServiceTest");
#ifdef _WIN32
  EXPECT_TRUE(platform::ServiceEventLogOpen());
#else
  EXPECT_FALSE(platform::ServiceEventLogOpen());
#endif
  // Written, or dropped, without a failure either way.
  platform::WriteEventLogEntry(platform::EventLogKind::Warning, "事件日志测试 - 警告");
  ReportToEventLog(TEventTopic::ThreadStuck, platform::EventLogKind::Error, "事件日志测试 - 错误");
  platform::CloseServiceEventLog();
  EXPECT_FALSE(platform::ServiceEventLogOpen());
  platform::CloseServiceEventLog();
  platform::WriteEventLogEntry(platform::EventLogKind::Information, "dropped");
}

}  // namespace
}  // namespace kirv
