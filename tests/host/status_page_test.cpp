// The status page drawn from snapshots: silent stations marked on the
// snapshot's own clock, every outside text escaped, nothing fetched from
// elsewhere, and no secret of the running service on it.
#include "host/status_page.h"

#include <gtest/gtest.h>

#include <string>

#include "db/sql_conn_pool.h"
#include "tests/support/process_objects.h"

namespace kirv {
namespace {

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The table row of a station, from its "<tr" to its "</tr>".
std::string RowOf(const std::string& page, const std::string& id) {
  const size_t cell = page.find("<td>" + id + "</td>");
  if (cell == std::string::npos) return {};
  const size_t start = page.rfind("<tr", cell);
  return page.substr(start, page.find("</tr>", cell) - start);
}

TEST(StatusPage, StationsSilentForMoreThanTwoMinutesAreMarked) {
  TStatusSnapshot s;
  s.now_ms = 1'800'000'000'000;
  struct Case {
    const char* id;
    int64_t silent_ms;
    bool marked;
  } cases[] = {
      {"01", 0, false},
      {"02", kStationSilentMs, false},  // exactly two minutes: not yet
      {"03", kStationSilentMs + 1, true},
      {"04", 3 * 3600 * 1000, true},
  };
  for (const Case& c : cases)
    s.stations.push_back({c.id, "127.0.0.1", s.now_ms - 86400000, s.now_ms - c.silent_ms, 5, 2});
  const std::string page = RenderStatusPage(s);
  for (const Case& c : cases) {
    const std::string row = RowOf(page, c.id);
    ASSERT_FALSE(row.empty()) << c.id;
    EXPECT_EQ(row.find("class=\"silent\"") != std::string::npos, c.marked) << row;
    EXPECT_EQ(row.find("silent for") != std::string::npos, c.marked) << row;
    EXPECT_NE(row.find("<td>127.0.0.1</td>"), std::string::npos) << row;
    EXPECT_NE(row.find("<td>5</td><td>2</td>"), std::string::npos) << row;
  }
  EXPECT_NE(RowOf(page, "04").find("silent for 03:00:00"), std::string::npos);
  // Drawn by identifier.
  EXPECT_LT(page.find("<td>01</td>"), page.find("<td>04</td>"));
}

TEST(StatusPage, OutsideTextsAreEscapedAndNothingIsFetched) {
  TStatusSnapshot s;
  s.health_status = 503;
  s.health_text = "endpoint not bound: PUB port 5556 waits";
  s.stations.push_back({"<script>x</script>", "\"&'", 1, 1, 1, 0});
  s.warnings = {"2027-01-01 00:00:00.000 | [WARN] 配置 [ZEROMQ] PortPull=<5> 不是数字"};
  s.database_last_error = "password authentication failed for user \"sa\"";
  s.threads = {{"FZeroMQThread", "stopped moving", 7}};
  const std::string page = RenderStatusPage(s);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("&quot;&amp;&#39;"), std::string::npos);
  EXPECT_NE(page.find("PortPull=&lt;5&gt; 不是数字"), std::string::npos);
  EXPECT_NE(page.find("503 endpoint not bound: PUB port 5556 waits"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"bad\">stopped moving</td>"), std::string::npos);
  // Self-contained, and asks for itself again.
  for (const char* outside : {"http:", "https:", "src=", "href=", "@import", "url("})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  EXPECT_EQ(Occurrences(page, "<meta http-equiv=\"refresh\" content=\"10\">"), 1u);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
}

// The running service's snapshot, with a pool whose settings hold a
// password: none of it reaches the page.
TEST(StatusPage, TheServicesSnapshotHoldsNoSecret) {
  TDBConfig config;
  config.DriverID = "PG";
  config.Server = "127.0.0.1";
  config.Port = 1;
  config.User_Name = "kirv_user";
  config.Password = "TopSecret-Pw";
  TSQLConnPool pool(config, TSQLConnPool::Timing{});
  TResultTable rows;
  EXPECT_FALSE(pool.SQLQuery("SELECT 1", rows, false));
  testing::TestProcessObjects objects;
  objects.Install(GSQLPool, &pool);
  const std::string page = RenderStatusPage(TakeStatusSnapshot());
  EXPECT_NE(page.find("out of reach"), std::string::npos);
  EXPECT_EQ(page.find("TopSecret-Pw"), std::string::npos);
  EXPECT_NE(page.find("FZeroMQThread"), std::string::npos);
}

}  // namespace
}  // namespace kirv
