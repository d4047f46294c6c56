// The monitoring endpoint through a real HTTP client: the exposition text,
// figures moving by what was counted, the health check's answers, unknown
// paths, and a port that cannot be bound.
#include "host/metrics_endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "common/figures.h"
#include "common/text.h"
#include "messaging/messaging_globals.h"
#include "messaging/zmq_endpoints.h"
#include "tests/support/process_objects.h"
#include "tests/support/zmq_station.h"
#include "threads/base_thread.h"

namespace kirv {
namespace {

// The family name of a sample line `name{label="value"} number`, or empty
// when the line is not of that shape.
std::string SampleFamily(const std::string& line) {
  // The scan accepts only lower-case letters and underscores, so a digit in a family name ends it
  // early and the line is refused at the space check. For `kirv_x_total{reason="a"} 7` it stops at
  // index 12, on the brace.
  size_t at = 0;
  while (at < line.size() && (std::islower(static_cast<unsigned char>(line[at])) || line[at] == '_')) ++at;
  const std::string name = line.substr(0, at);
  if (at < line.size() && line[at] == '{') {
    // The label part ends at the first quote followed by a brace, and an equals sign with its
    // opening quote must come before it. The scan then resumes just past the brace, where the
    // single space must stand.
    const size_t close = line.find("\"}", at);
    const size_t eq = line.find("=\"", at);
    if (close == std::string::npos || eq == std::string::npos || eq > close) return {};
    at = close + 2;
  }
  if (name.empty() || at >= line.size() || line[at] != ' ') return {};
  const std::string value = line.substr(at + 1);
  char* end = nullptr;
  std::strtod(value.c_str(), &end);
  // strtod leaves end at the terminating null only when the whole rest was a number, so `7 x` is
  // refused. An empty value would pass that test too, hence the separate check.
  return !value.empty() && *end == '\0' ? name : std::string();
}

httplib::Result Get(const TMetricsEndpoint& endpoint, const std::string& path) {
  // The endpoints here are started with port 0, so the port to call is known only from BoundPort
  // after Start.
  httplib::Client cli("127.0.0.1", endpoint.BoundPort());
  cli.set_read_timeout(5, 0);
  return cli.Get(path);
}

// A worker thread in the relay's progress slot, idle between passes.
class IdleRelaySlot : public TBaseThread {
 public:
  IdleRelaySlot() : TBaseThread(false) { WatchAs(TWatchedThread::Relay); }
  // The body is stopped here, while the object is still an IdleRelaySlot, because Execute belongs
  // to this class and must not run on once its part is destroyed.
  ~IdleRelaySlot() override { StopBody(); }

 protected:
  void Execute() override {
    while (!Terminated()) Sleep(3600000);
  }
};

class MetricsEndpoint : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so no test talks to an
  // endpoint that did not start.
  void SetUp() override { ASSERT_TRUE(endpoint_.Start()); }
  TMetricsEndpoint endpoint_{"127.0.0.1", 0};
};

TEST_F(MetricsEndpoint, ServesTheExpositionFormatWithEveryFamilyDescribedOnce) {
  auto res = Get(endpoint_, "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, int> helps;
  std::map<std::string, std::string> types;
  std::istringstream lines(res->body);
  int samples = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# HELP ", 0) == 0) {
      // The prefix is 7 characters long, so the name runs from index 7 to the next space. In `#
      // HELP kirv_x_total Things.` that space is at 19, which gives 12 characters.
      ++helps[line.substr(7, line.find(' ', 7) - 7)];
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const size_t space = line.find(' ', 7);
      types[line.substr(7, space - 7)] = line.substr(space + 1);
    } else {
      // The counts are filled while reading, so a sample placed before its HELP line finds 0 and
      // fails, even if the description comes later.
      const std::string family = SampleFamily(line);
      ASSERT_FALSE(family.empty()) << line;
      // A sample follows its family's description.
      EXPECT_EQ(helps[family], 1) << line;
      ++samples;
    }
  }
  EXPECT_GT(samples, 40);
  for (const auto& [name, type] : types) {
    EXPECT_EQ(helps[name], 1) << name;
    // The length test comes first because size() - 6 would wrap around for a shorter name and
    // compare would throw. The check below works both ways: a counter must end in _total, and
    // nothing else may.
    const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
    EXPECT_EQ(total, type == "counter") << name << " is a " << type;
  }
  // The logs' families appear with the logs (the end-to-end test sees them).
  for (const char* family :
       {"kirv_relay_frames_dropped_total", "kirv_process_resident_memory_bytes", "kirv_process_uptime_seconds",
        "kirv_db_connections_lent", "kirv_station_applications_waiting"}) {
    EXPECT_EQ(types.count(family), 1u) << family;
  }
}

TEST_F(MetricsEndpoint, FiguresMoveByWhatWasCounted) {
  auto value = [&](const std::string& name) {
    auto res = Get(endpoint_, "/metrics");
    EXPECT_TRUE(res);
    const std::string& body = res->body;
    // The newline ties the match to the start of a line and the space ends the name, so neither a
    // comment line nor a longer name can match. Those two characters are the 2 added when the
    // number is cut out.
    const size_t at = body.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? -1.0 : std::stod(body.substr(at + name.size() + 2));
  };
  // Figures belong to the process, not to the endpoint, so earlier tests may have moved them.
  // Counters are therefore compared with their value before.
  const double expired = value("kirv_relay_frames_dropped_total{reason=\"expired\"}");
  const double booked = value("kirv_postproc_records_booked_total{stage=\"step3\"}");
  FigureAdd(TFigure::DroppedExpired, 3);
  FigureAdd(TFigure::Step3Booked);
  // The figure is kept in milliseconds and shown in seconds, so 1500 reads as 1.5.
  FigureSet(TFigure::LoadLastDurationMs, 1500);
  EXPECT_EQ(value("kirv_relay_frames_dropped_total{reason=\"expired\"}"), expired + 3);
  EXPECT_EQ(value("kirv_postproc_records_booked_total{stage=\"step3\"}"), booked + 1);
  EXPECT_EQ(value("kirv_cache_load_last_duration_seconds"), 1.5);
  // No load yet: its age says so.
  EXPECT_EQ(value("kirv_cache_load_age_seconds"), -1);
}

TEST_F(MetricsEndpoint, AnythingButTheThreePathsIsNotFound) {
  // Paths one letter short, one level deeper or with a trailing slash show that the match is
  // exact, not by prefix.
  for (const char* path : {"/index.html", "/metric", "/metrics/x", "/health/", "/gateway.do"}) {
    auto res = Get(endpoint_, path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

TEST_F(MetricsEndpoint, HealthSaysWhatTheServiceWaitsFor) {
  auto health = [&] {
    auto res = Get(endpoint_, "/health");
    EXPECT_TRUE(res);
    return res ? std::to_string(res->status) + " " + res->body : std::string();
  };
  // This test raises the figure and does not put it back, so it needs a process in which no load
  // has been counted yet.
  ASSERT_EQ(FigureValue(TFigure::LoadsSucceeded), 0);
  EXPECT_EQ(health(), "503 waiting for the database\n");
  // One counted load moves the answer on to the next reason. No servers are installed yet, so no
  // port is named.
  FigureAdd(TFigure::LoadsSucceeded);
  EXPECT_EQ(health(), "503 endpoint not bound\n");

  // Both servers are declared before objects, so they are destroyed after it and the installed
  // pointers stay valid for as long as it lives.
  TPullServer pull;
  TPubServer pub;
  pull.SetPort(testing::FreePort());
  pub.SetPort(testing::FreePort());
  testing::TestProcessObjects objects;
  objects.Install(GPullServer, &pull).Install(GPubServer, &pub);
  // Created, not bound yet: the ports whose bind is tried again are named.
  EXPECT_EQ(health(), StrFmt("503 endpoint not bound: PUB port %d waits, PULL port %d waits\n",
                             static_cast<int>(pub.Port()), static_cast<int>(pull.Port())));
  ASSERT_TRUE(pub.Start());
  EXPECT_EQ(health(), StrFmt("503 endpoint not bound: PULL port %d waits\n", static_cast<int>(pull.Port())));
  ASSERT_TRUE(pull.Start());
  // Bound, but no relay thread to take the frames.
  EXPECT_EQ(health(), "503 endpoint not bound\n");
  {
    // A started thread in the relay's slot is the last thing missing for a 200. The block ends its
    // life before the servers go.
    IdleRelaySlot relay;
    relay.Start();
    EXPECT_EQ(health(), "200 ok\n");
    // Being paused outweighs everything else being ready. The figure is set back to 0 because
    // later tests in the process share it.
    FigureSet(TFigure::ServicePaused, 1);
    EXPECT_EQ(health(), "503 paused\n");
    FigureSet(TFigure::ServicePaused, 0);
    EXPECT_EQ(health(), "200 ok\n");
  }
}

TEST(MetricsEndpointBind, APortInUseIsRefused) {
  TMetricsEndpoint first("127.0.0.1", 0);
  ASSERT_TRUE(first.Start());
  // The second endpoint asks for the very port the system gave the first, so its bind must fail.
  TMetricsEndpoint second("127.0.0.1", first.BoundPort());
  EXPECT_FALSE(second.Start());
  EXPECT_EQ(second.BoundPort(), 0);
  // Stop is also called on the endpoint whose Start failed, which must be harmless.
  second.Stop();
  first.Stop();
  EXPECT_EQ(first.BoundPort(), 0);
}

TEST(FigureText, OneSampleWithItsDescription) {
  std::string out;
  AppendFigureText(out, "kirv_x_total", "Things.", "counter", "reason=\"a\"", 7);
  // The final false leaves out the HELP and TYPE lines, which may appear once per family. The
  // whole value 7 prints without decimals, 0.25 with six.
  AppendFigureText(out, "kirv_x_total", "Things.", "counter", "reason=\"b\"", 0.25, false);
  EXPECT_EQ(out,
            "# HELP kirv_x_total Things.\n# TYPE kirv_x_total counter\n"
            "kirv_x_total{reason=\"a\"} 7\nkirv_x_total{reason=\"b\"} 0.250000\n");
}

}  // namespace
}  // namespace kirv
