// The soak and fault run of the whole service: the real KirvOnlineService
// executable as a child process against its own copy of the development
// database, 20 stations pushing account updates and heartbeats at 500
// messages per second, a subscriber checking that every relayed message
// arrives exactly once, the database changing 1% of the accounts per minute
// and receiving one consumption record per minute, and (unless --no-fault)
// the database server stopped for two minutes in the middle. Prints what it
// saw and ends with 1 when a check failed.
//
//   scripts/devdb start && build/bin/service_soak [--minutes N] [--rate N]
//       [--stations N] [--no-fault] [--fault-at M] [--fault-minutes M] [--keep]
//
// Stopping the database stops this clone's development server (its tests
// too); the program starts it again on every way out.
//
// This file holds the run's sequence; its parts: soak_options (the command
// line), soak_database (the development database), soak_process (the
// service's folder, memory, liveness and logs), soak_traffic (stations,
// subscriber, database work) and soak_report (the figures and checks).
#include <signal.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/soak_clock.h"
#include "bench/e2e/soak_database.h"
#include "bench/e2e/soak_options.h"
#include "bench/e2e/soak_process.h"
#include "bench/e2e/soak_report.h"
#include "bench/e2e/soak_traffic.h"
#include "bench/support/bench_devdb.h"
#include "common/text.h"
#include "tests/support/child_process.h"

namespace kirv::soak {

namespace {

using namespace std::chrono_literals;
using kirv::bench::ReadEnv;

// The service and the stopped database are the things to undo on every way
// out, also when the program fails half-way or is interrupted.
std::atomic<bool> g_interrupted{false};
std::atomic<pid_t> g_service_pid{0};

void AtExit() {
  const pid_t pid = g_service_pid.exchange(0);
  if (pid > 0) kill(pid, SIGKILL);
  StartDatabaseAgain();
}

void OnSignal(int) { g_interrupted = true; }

// The traffic's threads and the context of the stations' sockets.
struct Traffic {
  std::thread subscriber;
  void* ctx = nullptr;
  std::vector<std::thread> stations;
  std::thread changer;
  SteadyClock::time_point run_start;
  std::string run_tag;  // marks the run's consumption records
};

void PrintStart(const Options& o, const RunAccounts& accounts, const std::string& folder) {
  std::printf(
      "service_soak: %.2f min, %d msg/s, %d stations, fault %s; database %s (%zu station accounts, %zu "
      "changed by the database), service folder %s\n",
      o.minutes, o.rate, o.stations,
      o.fault ? kirv::StrFmt("at %.2f min for %.2f min", o.fault_at, o.fault_minutes).c_str() : "off", kSoakDatabase,
      accounts.stations.size(), accounts.database.size(), folder.c_str());
  std::fflush(stdout);
}

// Memory before the first load (due 3 s after start), then the endpoints,
// bound once it is done, and memory after it.
bool AwaitFirstLoad(const kirv::testing::ChildProcess& service, uint16_t pull_port, Observed& r) {
  std::this_thread::sleep_for(1500ms);
  r.rss_before_load = RssKb(service.Pid());
  if (!WaitForEndpoints(r.folder, pull_port, service.Pid())) {
    std::fprintf(stderr, "service_soak: the service did not bind its endpoints within 60 s\n%s",
                 service.Stderr().c_str());
    return false;
  }
  r.load_done = WallMs();
  r.rss_after_load = RssKb(service.Pid());
  return true;
}

// The subscriber first, in place before anything is sent; then the stations
// and the database's work.
void StartTraffic(const Options& o, const Database& db, const RunAccounts& accounts, const ServicePorts& ports,
                  Observed& r, Traffic& t) {
  t.subscriber = std::thread(SubscriberLoop, ports.pub, o.stations, std::ref(r.shared), std::ref(r.received));
  t.ctx = zmq_ctx_new();
  WaitForSubscription(t.ctx, ports.pull, r.shared);
  const double account_rate = std::max(0.0, static_cast<double>(o.rate) / o.stations - 1.0);
  r.heartbeats.assign(static_cast<size_t>(o.stations) + 1, 0);
  t.run_start = SteadyClock::now();
  r.run_start_wall = WallMs();
  for (int i = 1; i <= o.stations; ++i)
    t.stations.emplace_back(StationLoop, t.ctx, i, account_rate, ports.pull, std::cref(accounts.stations),
                            std::ref(r.shared), std::ref(r.heartbeats));
  t.run_tag = std::to_string(r.run_start_wall / 1000);
  t.changer = std::thread(ChangerLoop, std::cref(db), std::cref(accounts.database), std::cref(accounts.stations),
                          accounts.changes_per_minute, t.run_tag, std::ref(r.shared), std::ref(r.work));
}

// Stops the database server at --fault-at and starts it again
// --fault-minutes later; `m`: minutes into the run.
void StepOutage(const Options& o, double m, Observed& r) {
  if (!o.fault) return;
  if (r.outage_start == 0 && m >= o.fault_at) {
    std::printf("%5.2f min: stopping the database\n", m);
    std::fflush(stdout);
    r.outage_start = WallMs();
    r.stop_ok = StopDatabase();
  }
  if (r.outage_start != 0 && r.outage_end == 0 && m >= o.fault_at + o.fault_minutes) {
    std::printf("%5.2f min: starting the database\n", m);
    std::fflush(stdout);
    r.start_ok = StartDatabase();
    r.outage_end = WallMs();
    const auto env_after = ReadEnv();
    const auto it = env_after.find("KIRV_DEVDB_PORT");
    r.port_after_restart = it == env_after.end() ? "" : it->second;
  }
}

// The service's local time (UTC+8) in whole seconds since the epoch.
int64_t ServiceLocalSeconds() { return ServiceClockPlan::NowMs() / 1000 + 8 * 3600; }

// The offset that puts the service's clock at `second_of_day` of the
// machine's day at UTC+8 (the development data is dated from that day).
int64_t StartOffsetSeconds(int second_of_day) {
  const int64_t local_now = WallMs() / 1000 + 8 * 3600;
  return local_now - local_now % 86400 + second_of_day - local_now;
}

// Moves the service's clock forward to the next `second_of_day`. The
// stations hold their messages meanwhile: one stamped by the new clock would
// be dropped as stale by a service still reading the old one.
void MoveClock(const ClockMove& move, double m, Observed& r) {
  const int64_t local = ServiceLocalSeconds();
  int64_t target = local - local % 86400 + move.second_of_day;
  if (target <= local) target += 86400;
  r.shared.hold_stations = true;
  std::this_thread::sleep_for(1500ms);  // what was sent is relayed
  const int64_t offset = ServiceClockPlan::OffsetMs() / 1000 + (target - local);
  const bool ok = WriteFakeTimeOffset(r.folder, offset);
  std::printf("%5.2f min: service clock moved forward %lld s (offset %+lld s)%s\n", m,
              static_cast<long long>(target - local), static_cast<long long>(offset), ok ? "" : " FAILED");
  std::fflush(stdout);
  r.clock_moves_ok = r.clock_moves_ok && ok;
  std::this_thread::sleep_for(2500ms);  // libfaketime reads the file again every second
  r.shared.hold_stations = false;
}

void StepClock(const Options& o, double m, Observed& r) {
  if (r.clock_moves_done < o.moves.size() && m >= o.moves[r.clock_moves_done].minute) {
    MoveClock(o.moves[r.clock_moves_done], m, r);
    ++r.clock_moves_done;
  }
}

void PrintProgress(double m, const Observed& r) {
  const Shared& shared = r.shared;
  std::printf("%5.2f min: sent %lld, relayed received %lld, RSS %ld kB, db changes %lld, staged %lld\n", m,
              static_cast<long long>(shared.account_sent + shared.heartbeats_sent),
              static_cast<long long>(shared.relayed), r.rss.empty() ? -1L : r.rss.back().kb,
              static_cast<long long>(shared.changes), static_cast<long long>(shared.staged));
  std::fflush(stdout);
}

// Watches the service for --minutes (or until it ends or the program is
// interrupted): memory every 10 s, the outage, a progress line a minute.
void WatchRun(const Options& o, pid_t pid, SteadyClock::time_point run_start, Observed& r) {
  auto elapsed_minutes = [&] { return std::chrono::duration<double>(SteadyClock::now() - run_start).count() / 60.0; };
  double next_sample = 0;
  int next_report = 1;
  while (elapsed_minutes() < o.minutes && !g_interrupted) {
    std::this_thread::sleep_for(200ms);
    const double m = elapsed_minutes();
    if (!Alive(pid)) {
      r.died_at = WallMs();
      break;
    }
    if (m >= next_sample) {
      r.rss.push_back({m, RssKb(pid)});
      next_sample += 10.0 / 60.0;
    }
    StepOutage(o, m, r);
    StepClock(o, m, r);
    if (m >= next_report) {
      PrintProgress(m, r);
      ++next_report;
    }
  }
  r.run_minutes = elapsed_minutes();
  if (!r.rss.empty() || Alive(pid)) r.rss.push_back({r.run_minutes, RssKb(pid)});
}

// The stations first, then what is still on its way, then the rest; and the
// database server back if the run ended during the outage.
void StopTraffic(Traffic& t, Observed& r) {
  r.shared.stop_stations = true;
  for (auto& station : t.stations) station.join();
  zmq_ctx_term(t.ctx);
  r.sending_ended = WallMs();
  std::this_thread::sleep_for(3s);
  r.shared.stop_changer = true;
  t.changer.join();
  r.shared.stop_subscriber = true;
  t.subscriber.join();
  if (DatabaseStopped()) {
    r.start_ok = StartDatabase() && r.start_ok;
    r.outage_end = WallMs();
  }
}

// Memory by kind while it still runs, then SIGTERM and its exit.
void StopService(kirv::testing::ChildProcess& service, Observed& r) {
  const pid_t pid = service.Pid();
  r.rss_by_kind = Alive(pid) ? RssByKind(pid) : "";
  const int64_t stop_requested = WallMs();
  service.Signal(SIGTERM);
  r.exit_code = service.Wait(10s);
  r.stop_seconds = static_cast<double>(WallMs() - stop_requested) / 1000.0;
  g_service_pid = 0;
  r.service_stderr = service.Stderr();
}

int RunSoak(const Options& o) {
  const Database db(ReadEnv());
  if (!db.Known()) {
    std::fprintf(stderr, "service_soak: the development database is not running (scripts/devdb start)\n");
    return 2;
  }
  if (o.fault) WaitForQuietTests();
  if (!CreateSoakDatabase(db)) return 2;
  const SoakDatabaseDrop drop_at_end(db);
  RunAccounts accounts;
  if (!ReadRunAccounts(db, accounts)) return 2;
  const ServiceFolder folder(o.keep);
  if (!folder.Made()) return 2;
  const ServicePorts ports = InstallService(folder.Path(), db, o.reload_hour);
  PrintStart(o, accounts, folder.Path());

  Observed r;
  r.folder = folder.Path();
  r.db_port = db.Port();
  std::vector<std::string> env{"KIRV_LOCK_DIR=" + folder.Dir(), "TZ=Asia/Shanghai"};
  if (o.start_second >= 0) {
    const std::vector<std::string> fake = FakeTimeEnvironment(folder.Path());
    if (fake.empty() || !WriteFakeTimeOffset(folder.Path(), StartOffsetSeconds(o.start_second))) {
      std::fprintf(stderr, "service_soak: --start needs libfaketime (package libfaketime)\n");
      return 2;
    }
    env.insert(env.end(), fake.begin(), fake.end());
    r.start_local_s = ServiceLocalSeconds();
    std::printf("service clock: starts at %s (offset %+lld s)\n", LocalText(r.start_local_s).c_str(),
                static_cast<long long>(ServiceClockPlan::OffsetMs() / 1000));
  }
  r.service_started = WallMs();
  kirv::testing::ChildProcess service(folder.Path() + "KirvOnlineService", {}, env, folder.Path() + "service.err");
  if (!service.Started()) {
    std::fprintf(stderr, "service_soak: the service did not start\n");
    return 2;
  }
  g_service_pid = service.Pid();
  if (!AwaitFirstLoad(service, ports.pull, r)) return 2;

  Traffic traffic;
  StartTraffic(o, db, accounts, ports, r, traffic);
  WatchRun(o, service.Pid(), traffic.run_start, r);
  StopTraffic(traffic, r);
  StopService(service, r);
  r.booked = ReadBooked(db, traffic.run_tag);
  return Report(o, r, g_interrupted);
}

}  // namespace

}  // namespace kirv::soak

int main(int argc, char** argv) {
  using namespace kirv::soak;
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    PrintUsage();
    return 2;
  }
  std::atexit(AtExit);
  // An uncaught exception skips the exit handlers: the service and the
  // database are seen to here too.
  std::set_terminate([] {
    AtExit();
    std::abort();
  });
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  const int result = RunSoak(options);
  StartDatabaseAgain();
  return result;
}
