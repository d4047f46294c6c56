// The account cache against the development database with N accounts
// (default 100,000): the full load against the bare fetch of its four
// statements through the same pool and driver (target: load at most 1.3x
// the fetch), the resident memory of the loaded cache, and one refresh run
// with nothing changed (target: at most 1.2x the fetch) and with 1% of the
// accounts changed (every change published once, counted on a subscribed
// station socket). Prints medians of several runs.
//
//   scripts/devdb start && build/bin/cache_ops_bench [accounts] [runs] [load]
//
// The database "mensora_bench_<accounts>" is generated on first use. With
// "load" as third argument only the fetch and the load run (for 1,000,000).
#include <malloc.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_devdb.h"
#include "cache/business.h"
#include "common/figures.h"
#include "cache/load_tables.h"
#include "cache/purse_codes.h"
#include "common/clock.h"
#include "common/platform/process.h"
#include "common/text.h"
#include "db/sql_conn_pool.h"
#include "messaging/messaging_globals.h"
#include "messaging/zmq_endpoints.h"
#include "tests/support/process_objects.h"
#include "tests/support/zmq_station.h"

namespace {

using kirv::bench::Clock;
using kirv::bench::Median;
using kirv::bench::Run;
using kirv::bench::Scalar;
using kirv::bench::Seconds;

// Resident memory in MiB, after giving freed heap back to the system.
double ResidentMiB() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Peak resident memory of the process so far, in MiB.
double PeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0.0;
}

// Starts a new peak: the kernel's high-water mark of resident memory is set
// back to the present resident size.
void ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The four statements of the load through the pool into result tables
// (the bare fetch), then indexed as the load indexes them.
struct FetchTimes {
  double bare = 0;
  double indexed = 0;
};

FetchTimes Fetch(kirv::TSQLConnPool& pool) {
  const auto start = Clock::now();
  kirv::TResultTable accounts, cards, purses, totals;
  if (!pool.SQLQuery(kirv::AccountStatement(""), accounts, false) ||
      !pool.SQLQuery(kirv::CardStatement(""), cards, false) ||
      !pool.SQLQuery(kirv::PurseStatement(""), purses, false) || !pool.SQLExec(kirv::TotalsCall(""), totals, false)) {
    std::fprintf(stderr, "fetch failed\n");
    std::exit(1);
  }
  FetchTimes times;
  times.bare = Seconds(start);
  accounts.AddIndex("fAccountID");
  cards.AddIndex("fSerialNo");
  purses.AddIndex("fPurseID");
  totals.AddIndex("fAccountID;fpurseID");
  times.indexed = Seconds(start);
  return times;
}

// Counts the frames a station receives on the PUB endpoint.
class StationCounter {
 public:
  explicit StationCounter(uint16_t port) : ctx_(zmq_ctx_new()), sock_(zmq_socket(ctx_, ZMQ_SUB)) {
    int timeout = 100;
    zmq_setsockopt(sock_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(sock_, ZMQ_SUBSCRIBE, "", 0);
    zmq_connect(sock_, ("tcp://127.0.0.1:" + std::to_string(port)).c_str());
    thread_ = std::thread([this] {
      char buf[16];
      while (!stop_) {
        if (zmq_recv(sock_, buf, sizeof buf, 0) >= 0 && buf[0] != '9') ++frames_;
      }
    });
  }
  ~StationCounter() {
    stop_ = true;
    thread_.join();
    int linger = 0;
    zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(sock_);
    zmq_ctx_term(ctx_);
  }
  int Frames() const { return frames_; }
  void Reset() { frames_ = 0; }

 private:
  void* ctx_;
  void* sock_;
  std::atomic<bool> stop_{false};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  kirv::platform::MapLargeBlocksApart();  // as the service does
  const int accounts = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool load_only = argc > 3 && std::string(argv[3]) == "load";
  kirv::TDBConfig config;
  if (!kirv::bench::DevDbConfig(kirv::bench::ReadEnv(), "mensora_bench_" + std::to_string(accounts), config)) return 1;

  kirv::TSQLConnPool pool(config, kirv::TSQLConnPool::Timing{});
  kirv::testing::TestProcessObjects objects;
  objects.Install(kirv::GSQLPool, &pool);
  kirv::TResultTable probe;
  if (!pool.SQLQuery("SELECT count(*) FROM T_B_Employee", probe, false) || probe.AsInt64(0, 0) != accounts) {
    std::printf("generating %s ...\n", config.Database.c_str());
    const auto start = Clock::now();
    Run(kirv::StrFmt("'" KIRV_DEVDB_SCRIPT "' load %s %d", config.Database.c_str(), accounts));
    if (!pool.SQLQuery("SELECT count(*) FROM T_B_Employee", probe, false) || probe.AsInt64(0, 0) != accounts) {
      // The generator's purse balance formula overflows a 32-bit integer
      // above about 270,000 accounts: the schema is in place, so generate
      // here with that product widened (in this database only).
      std::printf("generator failed; generating with 64-bit balances ...\n");
      std::ifstream in(KIRV_DEVDB_SQL_DIR "/40-generate.sql");
      std::stringstream text;
      text << in.rdbuf();
      std::string sql = text.str();
      auto replace = [&sql](const std::string& from, const std::string& to) {
        const size_t at = sql.find(from);
        if (at != std::string::npos) sql.replace(at, from.size(), to);
      };
      replace("CREATE FUNCTION", "CREATE OR REPLACE FUNCTION");
      replace("(i * 7919 +", "(i::bigint * 7919 +");
      const std::string file = "/tmp/kirv_cache_ops_bench_generate.sql";
      std::ofstream(file) << sql << "\nSELECT kirv_generate(" << accounts << ");\nANALYZE;\n";
      Run(kirv::StrFmt("PGPASSWORD='%s' psql -X -q -v ON_ERROR_STOP=1 -h %s -p %d -U %s -d %s -f %s >/dev/null",
                       config.Password.c_str(), config.Server.c_str(), config.Port, config.User_Name.c_str(),
                       config.Database.c_str(), file.c_str()));
      std::remove(file.c_str());
    }
    std::printf("generated in %.1f s\n", Seconds(start));
  }
  // The generator gives about 1.02 cards and 1.4 cached purses per account;
  // a site's mix is nearer 1.2 cards and 2 purses. A second card of a
  // temporary type for every 5th account and a subsidy purse (code 2) for
  // most of the others bring the benchmark's database there (in this
  // database only; the tests keep the generator's data).
  if (Scalar(pool, "SELECT count(*) FROM T_B_Cards") < static_cast<int64_t>(accounts) * 115 / 100) {
    const auto start = Clock::now();
    const std::string mix = kirv::StrFmt(
        "INSERT INTO T_B_Cards (fSerialID, fSerialNo, fAccountID, fCardTypeID, fCardTransNo, fCardState, "
        "fCardBatchID, fCreateDate, fLimitDate, fDeleteDate, fCardDeposit) "
        "SELECT 'F' || lpad(i::text, 9, '0'), upper(lpad(to_hex(805306368 + i), 8, '0')), lpad(i::text, 8, '0'), "
        "3, 0, 1, 9, timestamp '2025-06-01', timestamp '2030-12-31', NULL, 0 "
        "FROM generate_series(1, %d) AS i WHERE i %% 5 = 0 AND i %% 50 <> 0 AND i %% 113 <> 0; "
        "INSERT INTO T_B_Purses (fPurseID, fAccountID, fPurseCode, fCreateDate, fLimitDate, fEnabled, fBalance, "
        "fTransNo) SELECT lpad(i::text, 8, '0') || '02', lpad(i::text, 8, '0'), 2, timestamp '2024-01-01', "
        "timestamp '2030-12-31', true, round(((i::bigint * 104723) %% 1000000) / 10000.0, 4), i %% 300 "
        "FROM generate_series(1, %d) AS i WHERE i %% 3 <> 0 AND i %% 11 <> 0; ANALYZE",
        accounts, accounts);
    if (!pool.SQLExec(mix, false)) {
      std::fprintf(stderr, "adding the site mix of cards and purses failed\n");
      return 1;
    }
    std::printf("cards and purses brought to a site's mix in %.1f s\n", Seconds(start));
  }

  std::vector<double> fetch_times, indexed_times, load_times;
  double cache_mib = 0;
  int cached_accounts = 0, cached_cards = 0, cached_purses = 0;
  double load_peak_mib = 0;
  std::unique_ptr<kirv::TBusiness> business;
  for (int i = 0; i < runs; ++i) {
    const FetchTimes fetched = Fetch(pool);
    fetch_times.push_back(fetched.bare);
    indexed_times.push_back(fetched.indexed);
    business.reset();
    const double before = ResidentMiB();
    business = std::make_unique<kirv::TBusiness>();
    business->PurseCodes().LoadFromDB();
    ResetPeakResident();
    const auto start = Clock::now();
    if (!business->LoadCacheListFromDB()) {
      std::fprintf(stderr, "load failed\n");
      return 1;
    }
    load_times.push_back(Seconds(start));
    load_peak_mib = PeakResidentMiB() - before;
    cache_mib = ResidentMiB() - before;
    cached_accounts = business->GetEmpCount();
    cached_cards = business->GetCardCount();
    cached_purses = business->GetPurseCount();
  }
  const double fetch = Median(fetch_times);
  const double load = Median(load_times);
  std::printf("%d accounts in the database, %d runs (median)\n", accounts, runs);
  std::printf("  bare fetch of the four statements      : %.3f s\n", fetch);
  std::printf("  the same with the load's indexes       : %.3f s\n", Median(indexed_times));
  std::printf("  full load                              : %.3f s  (%.2fx the bare fetch, target <= 1.3)\n", load,
              load / fetch);
  // The accounts the load takes (active, with a card) and their purses of a
  // defined code; the cache holds each of them once.
  const char* const active =
      "FROM T_B_Employee E WHERE E.fCard_State NOT IN (3,4) AND EXISTS (SELECT 1 FROM T_B_Cards C WHERE "
      "C.fAccountID = E.fAccountID)";
  const int64_t distinct = Scalar(pool, kirv::StrFmt("SELECT count(*) %s", active));
  const int64_t purses = Scalar(pool, kirv::StrFmt("SELECT count(*) FROM T_B_Purses P JOIN T_B_PurseCode D ON "
                                                   "D.fPurseCode = P.fPurseCode WHERE P.fAccountID IN (SELECT "
                                                   "E.fAccountID %s)",
                                                   active));
  const double per = static_cast<double>(std::max<int64_t>(1, distinct));
  std::printf("  %lld accounts loaded: %.2f cards and %.2f purses each\n", static_cast<long long>(distinct),
              static_cast<double>(cached_cards) / per, static_cast<double>(purses) / per);
  std::printf(
      "  cache: %d account records, %d cards, %d purse entries, resident %.1f MiB (%.0f bytes "
      "per account)\n",
      cached_accounts, cached_cards, cached_purses, cache_mib, cache_mib * 1048576.0 / per);
  std::printf(
      "  peak resident during the load, above the process before it: %.1f MiB (%.2fx the loaded cache, "
      "target <= 1.5)\n",
      load_peak_mib, load_peak_mib / cache_mib);
  if (load_only) return 0;

  kirv::TPubServer pub;
  // A port the system just gave out, again while another program takes it
  // between the choice and the bind.
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    pub.SetPort(kirv::testing::FreePort());
    started = pub.Start();
  }
  if (!started) {
    std::fprintf(stderr, "PUB endpoint did not start\n");
    return 1;
  }
  objects.Install(kirv::GPubServer, &pub);
  StationCounter station(pub.Port());
  for (int i = 0; i < 100 && station.Frames() == 0; ++i) {
    pub.SendString("00 probe");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Each run moves the clock on by three minutes, past the station grace.
  int64_t offset_min = 0;
  auto refresh = [&]() {
    offset_min += 3;
    kirv::ServiceClock::SetOffset(std::chrono::minutes(offset_min));
    station.Reset();
    const auto start = Clock::now();
    business->UpdateCacheListFromDB();
    return Seconds(start);
  };
  struct TModeRuns {
    std::vector<double> unchanged_times, changed_times;
    std::vector<int64_t> unchanged_rows, changed_rows;
    std::vector<int> published, changed;
  };
  TModeRuns modes[2];
  std::vector<double> loaded_fetch_times;
  for (int mode = 0; mode < 2; ++mode) {
    business->SetRefreshMode(mode == 0 ? kirv::TBusiness::TRefreshMode::kFullSweep
                                       : kirv::TBusiness::TRefreshMode::kChangedOnly);
    auto& unchanged_times = modes[mode].unchanged_times;
    auto& changed_times = modes[mode].changed_times;
    auto& published = modes[mode].published;
    auto& changed = modes[mode].changed;
    for (int i = mode * runs; i < (mode + 1) * runs; ++i) {
      // The same fetch with the cache in memory, as the refresh meets it.
      if (mode == 0) loaded_fetch_times.push_back(Fetch(pool).bare);
      unchanged_times.push_back(refresh());
      modes[mode].unchanged_rows.push_back(kirv::FigureValue(kirv::TFigure::RefreshLastRowsRead));
      const int stray = station.Frames();
      if (stray != 0) std::printf("  (unchanged run published %d frames)\n", stray);
      // 1% of the accounts: a meal payment on purse 1 (the row version moves).
      const std::string update = kirv::StrFmt(
          "UPDATE T_B_Purses SET fBalance = fBalance + 1, fTransNo = fTransNo + 1 WHERE fPurseCode = 1 AND "
          "CAST(fAccountID AS integer) %% 100 = %d",
          i % 100);
      const std::string touch =
          kirv::StrFmt("UPDATE T_B_Employee SET fName = fName WHERE CAST(fAccountID AS integer) %% 100 = %d", i % 100);
      kirv::TResultTable count;
      pool.SQLQuery(kirv::StrFmt("SELECT count(DISTINCT E.fAccountID) FROM T_B_Employee E JOIN T_B_Cards C ON "
                                 "C.fAccountID = E.fAccountID JOIN T_B_Purses P ON P.fAccountID = E.fAccountID AND "
                                 "P.fPurseCode = 1 WHERE E.fCard_State NOT IN (3,4) AND "
                                 "CAST(E.fAccountID AS integer) %% 100 = %d",
                                 i % 100),
                    count, false);
      changed.push_back(count.AsInteger(0, 0));
      if (!pool.SQLExec(update, false) || !pool.SQLExec(touch, false)) {
        std::fprintf(stderr, "update failed\n");
        return 1;
      }
      changed_times.push_back(refresh());
      modes[mode].changed_rows.push_back(kirv::FigureValue(kirv::TFigure::RefreshLastRowsRead));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      published.push_back(station.Frames());
    }
  }
  const auto& unchanged_times = modes[0].unchanged_times;
  const auto& changed_times = modes[0].changed_times;
  const auto& published = modes[0].published;
  const auto& changed = modes[0].changed;
  const double unchanged = Median(unchanged_times);
  const double changed_time = Median(changed_times);
  const double loaded_fetch = Median(loaded_fetch_times);
  std::printf("  bare fetch with the cache loaded       : %.3f s\n", loaded_fetch);
  std::printf("  refresh, nothing changed               : %.3f s  (%.2fx that fetch, target <= 1.2)\n", unchanged,
              unchanged / loaded_fetch);
  std::printf(
      "  refresh, 1%% of the accounts changed   : %.3f s  (%.2fx that fetch); frames published / accounts "
      "changed per run:",
      changed_time, changed_time / loaded_fetch);
  for (size_t i = 0; i < published.size(); ++i) std::printf(" %d/%d", published[i], changed[i]);
  std::printf("\n");
  // The changed-accounts read against the full sweep of the same run.
  const TModeRuns& full = modes[0];
  const TModeRuns& narrow = modes[1];
  const double narrow_unchanged = Median(narrow.unchanged_times);
  const double narrow_changed = Median(narrow.changed_times);
  std::printf("  rows read, nothing changed: full sweep %lld, changed-accounts read %lld (%.3fx, target <= 0.2)\n",
              static_cast<long long>(full.unchanged_rows.back()), static_cast<long long>(narrow.unchanged_rows.back()),
              static_cast<double>(narrow.unchanged_rows.back()) / static_cast<double>(full.unchanged_rows.back()));
  std::printf("  changed-accounts read, nothing changed : %.3f s  (%.3fx the full sweep, target <= 0.1)\n",
              narrow_unchanged, narrow_unchanged / unchanged);
  std::printf(
      "  changed-accounts read, 1%% changed      : %.3f s  (%.3fx the full sweep, target <= 0.25); rows %lld; "
      "frames published / accounts changed per run:",
      narrow_changed, narrow_changed / changed_time, static_cast<long long>(narrow.changed_rows.back()));
  for (size_t i = 0; i < narrow.published.size(); ++i) std::printf(" %d/%d", narrow.published[i], narrow.changed[i]);
  std::printf("\n");
  objects.Restore();
  kirv::ServiceClock::Reset();
  return 0;
}
