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
#include <signal.h>
#include <sys/wait.h>
#include <zmq.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_devdb.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/zmq_station.h"

namespace {

using namespace std::chrono_literals;
using kirv::bench::ReadEnv;
using kirv::bench::Median;
using kirv::bench::Run;
using SteadyClock = std::chrono::steady_clock;

// Wall-clock milliseconds: the stations' protocol clock (the service runs at
// UTC+8, where that clock is plain Unix time) and the time base of every
// event this program records, so that it lines up with the service's logs.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Options {
  double minutes = 10;
  int rate = 500;
  int stations = 20;
  bool fault = true;
  double fault_at = 4;
  double fault_minutes = 2;
  bool keep = false;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](double& out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      out = std::strtod(argv[++i], &end);
      return end != nullptr && *end == '\0';
    };
    double v = 0;
    if (a == "--minutes" && value(v) && v > 0) {
      o.minutes = v;
    } else if (a == "--rate" && value(v) && v >= 1) {
      o.rate = static_cast<int>(v);
    } else if (a == "--stations" && value(v) && v >= 1 && v <= 99) {
      o.stations = static_cast<int>(v);
    } else if (a == "--fault-at" && value(v) && v >= 0) {
      o.fault_at = v;
    } else if (a == "--fault-minutes" && value(v) && v > 0) {
      o.fault_minutes = v;
    } else if (a == "--no-fault") {
      o.fault = false;
    } else if (a == "--keep") {
      o.keep = true;
    } else {
      return false;
    }
  }
  if (o.fault && o.fault_at + o.fault_minutes >= o.minutes) {
    std::fprintf(stderr, "service_soak: the outage must end before the run does\n");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The development database, reached through psql: every statement is its own
// short process with a connect time-out, so nothing hangs or needs
// reconnecting while the server is down.

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

class Database {
 public:
  explicit Database(const std::map<std::string, std::string>& env) {
    auto get = [&](const char* name) {
      const auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    host_ = get("KIRV_DEVDB_HOST");
    port_ = get("KIRV_DEVDB_PORT");
    user_ = get("KIRV_DEVDB_USER");
    password_ = get("KIRV_DEVDB_PASSWORD");
    template_ = get("KIRV_DEVDB_TEMPLATE");
    psql_ = std::filesystem::exists("/usr/lib/postgresql/15/bin/psql") ? "/usr/lib/postgresql/15/bin/psql" : "psql";
  }
  bool Known() const { return !port_.empty() && !template_.empty(); }
  const std::string& Host() const { return host_; }
  const std::string& Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }
  const std::string& Template() const { return template_; }

  // Runs `sql` in `database`; true when psql succeeded. `out` holds the
  // unaligned rows, fields split by '|'.
  bool Query(const std::string& database, const std::string& sql, std::string* out = nullptr) const {
    const std::string command = "PGPASSWORD=" + ShellQuote(password_) + " PGCONNECT_TIMEOUT=3 " + psql_ +
                                " -X -q -At -v ON_ERROR_STOP=1 -h " + host_ + " -p " + port_ + " -U " + user_ +
                                " -d " + database + " -c " + ShellQuote(sql) + " 2>/dev/null";
    bool ok = false;
    std::string text = Run(command, &ok);
    if (out != nullptr) *out = std::move(text);
    return ok;
  }

 private:
  std::string host_, port_, user_, password_, template_, psql_;
};

const char* const kSoakDatabase = "soak";

std::vector<std::vector<std::string>> Rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
      fields.push_back(line.substr(start, bar - start));
    fields.push_back(line.substr(start));
    rows.push_back(std::move(fields));
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Stopping the server is the one thing that must be undone on every way
// out, also when the program fails half-way or is interrupted.

std::atomic<bool> g_database_stopped{false};
std::atomic<bool> g_interrupted{false};
std::atomic<pid_t> g_service_pid{0};

void StartDatabaseAgain() {
  if (g_database_stopped.exchange(false)) {
    std::fprintf(stderr, "service_soak: starting the development database again\n");
    Run("'" KIRV_DEVDB_SCRIPT "' start >/dev/null 2>&1");
  }
}

void AtExit() {
  const pid_t pid = g_service_pid.exchange(0);
  if (pid > 0) kill(pid, SIGKILL);
  StartDatabaseAgain();
}

void OnSignal(int) { g_interrupted = true; }

bool StopDatabase() {
  g_database_stopped = true;
  return std::system("'" KIRV_DEVDB_SCRIPT "' stop >/dev/null 2>&1") == 0;
}

bool StartDatabase() {
  const bool ok = std::system("'" KIRV_DEVDB_SCRIPT "' start >/dev/null 2>&1") == 0;
  if (ok) g_database_stopped = false;
  return ok;
}

// Other tests of this clone use the same server: a stop waits (up to five
// minutes) until none runs.
void WaitForQuietTests() {
  for (int poll = 0; poll < 20; ++poll) {
    std::string running;
    std::istringstream in(Run("pgrep -fa 'ctest|_test' 2>/dev/null"));
    for (std::string line; std::getline(in, line);)
      if (line.find("pgrep") == std::string::npos) running += "  " + line + "\n";
    if (running.empty()) return;
    std::printf("waiting for running tests to end before stopping the database:\n%s", running.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(15s);
  }
  std::printf("tests still running after 5 minutes: going on\n");
}

// ---------------------------------------------------------------------------
// The service's side: files, process, memory.

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Running, as opposed to ended (a zombie not yet reaped, or gone).
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos && line.find('X') == std::string::npos;
  return false;
}

struct LogLine {
  int64_t wall_ms = 0;  // 0 when the line's time did not parse
  std::string text;
};

// The time of a line "[mm-dd hh:nn:ss.zzz]..." written at UTC+8; the year
// is the current one there, or the last one for a date ahead of today.
int64_t LineWallMs(const std::string& line) {
  int mo, d, h, mi, s, ms;
  if (std::sscanf(line.c_str(), "[%d-%d %d:%d:%d.%d]", &mo, &d, &h, &mi, &s, &ms) != 6) return 0;
  const time_t local_now = static_cast<time_t>(WallMs() / 1000 + 8 * 3600);
  std::tm today{};
  gmtime_r(&local_now, &today);
  const int y = today.tm_year + 1900 - ((mo - 1) * 32 + d > today.tm_mon * 32 + today.tm_mday ? 1 : 0);
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return (static_cast<int64_t>(timegm(&t)) - 8 * 3600) * 1000 + ms;
}

// Every line of the logs whose file name starts with `kind` ("SYS", "SQL").
std::vector<LogLine> ReadLogs(const std::string& folder, const std::string& kind) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder + "log", ec))
    if (entry.path().filename().string().rfind(kind, 0) == 0) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  std::vector<LogLine> lines;
  for (const auto& file : files)
    for (const auto& line : kirv::testing::ReadLogLines(file))
      lines.push_back({LineWallMs(line), kirv::testing::LogText(line)});
  return lines;
}

// Where the resident memory sits: the main heap, other anonymous mappings
// (thread arenas, stacks, libzmq's buffers) and mapped files, in kB.
std::string RssByKind(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  long heap = 0, anon = 0, file = 0;
  int anon_maps = 0;
  enum { kHeap, kAnon, kFile } kind = kAnon;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      std::istringstream f(line);
      std::string range, perms, offset, dev, inode, path;
      f >> range >> perms >> offset >> dev >> inode >> path;
      kind = path == "[heap]" ? kHeap : (path.empty() || path[0] == '[') ? kAnon : kFile;
      anon_maps += kind == kAnon ? 1 : 0;
    } else if (line.rfind("Rss:", 0) == 0) {
      const long kb = std::atol(line.c_str() + 4);
      (kind == kHeap ? heap : kind == kAnon ? anon : file) += kb;
    }
  }
  return kirv::StrFmt("heap %.1f, other anonymous %.1f (%d mappings), files %.1f", heap / 1024.0, anon / 1024.0,
                      anon_maps, file / 1024.0);
}

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// The traffic.

struct Account {
  std::string id, serial, rver;
};

// What every thread records; each member is written by one thread only and
// read after that thread has been joined, or is atomic.
struct Shared {
  std::atomic<bool> stop_stations{false};
  std::atomic<bool> stop_subscriber{false};
  std::atomic<bool> stop_changer{false};
  std::atomic<int64_t> next_seq{0};
  std::atomic<int64_t> account_sent{0};
  std::atomic<int64_t> heartbeats_sent{0};
  std::atomic<int64_t> send_failures{0};
  std::atomic<int64_t> late_sends{0};  // paced sends that started over 1 s late
  // Progress figures for the minute lines.
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> relayed{0};
  std::atomic<int64_t> changes{0};
  std::atomic<int64_t> staged{0};
  std::mutex unsent_lock;
  std::vector<int64_t> unsent;  // numbers given out but never sent
};

// A station's PUSH socket; a send waits at most a second for room.
class PushSocket {
 public:
  PushSocket(void* ctx, uint16_t port) : sock_(zmq_socket(ctx, ZMQ_PUSH)) {
    int linger = 0, timeout = 1000;
    zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(sock_, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    zmq_connect(sock_, ("tcp://127.0.0.1:" + std::to_string(port)).c_str());
  }
  ~PushSocket() { zmq_close(sock_); }
  PushSocket(const PushSocket&) = delete;
  PushSocket& operator=(const PushSocket&) = delete;
  bool Send(const std::string& text) { return zmq_send(sock_, text.data(), text.size(), 0) >= 0; }

 private:
  void* sock_;
};

std::string AccountMessage(const std::string& station, const Account& a, int64_t seq) {
  const int64_t now = WallMs();
  char phone[16];
  std::snprintf(phone, sizeof phone, "139%08lld", static_cast<long long>(seq % 100000000));
  return "{\"Acc\":{\"PhoneNo\":\"" + std::string(phone) + "\",\"AccountID\":\"" + a.id +
         "\"},\"cmd\":\"ACC_UPDATE\",\"stationid\":\"" + station + "\",\"timestamp\":" + std::to_string(now) +
         ",\"AccountID\":\"" + a.id + "\",\"SerialNo\":\"" + a.serial +
         "\",\"LastUpdateTimestamp\":" + std::to_string(now) + ",\"Rver\":\"" + a.rver +
         "\",\"Seq\":" + std::to_string(seq) + "}";
}

std::string Heartbeat(const std::string& station) {
  return "{\"cmd\":\"HEARTBEAT\",\"stationid\":\"" + station + "\",\"timestamp\":" + std::to_string(WallMs()) + "}";
}

// One station: a heartbeat every second and account updates, paced, for
// random accounts of `accounts`. A send that times out is tried again with
// the same number, so the subscriber may expect every number once.
void StationLoop(void* ctx, int index, double account_rate, uint16_t pull_port, const std::vector<Account>& accounts,
                 Shared& shared, std::vector<int64_t>& heartbeats_out) {
  char id[3];
  std::snprintf(id, sizeof id, "%02d", index);
  const std::string station = id;
  PushSocket push(ctx, pull_port);
  uint64_t random = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(index + 1);
  auto next_random = [&random] {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    return random;
  };
  const auto start = SteadyClock::now() + std::chrono::milliseconds(index * 1000 / 25 % 1000);
  const auto interval = account_rate > 0 ? std::chrono::duration_cast<SteadyClock::duration>(
                                               std::chrono::duration<double>(1.0 / account_rate))
                                         : SteadyClock::duration::max();
  auto next_account = start;
  auto next_beat = start;
  int64_t beats = 0;
  auto send = [&](const std::string& text) {
    while (!shared.stop_stations) {
      if (push.Send(text)) return true;
      ++shared.send_failures;
    }
    return false;
  };
  while (!shared.stop_stations) {
    const auto due = std::min(next_account, next_beat);
    std::this_thread::sleep_until(due);
    if (shared.stop_stations) break;
    if (SteadyClock::now() - due > 1s) ++shared.late_sends;
    if (next_beat <= next_account) {
      if (send(Heartbeat(station))) {
        ++beats;
        ++shared.heartbeats_sent;
      }
      next_beat += 1s;
    } else {
      const int64_t seq = shared.next_seq++;
      const Account& a = accounts[next_random() % accounts.size()];
      if (send(AccountMessage(station, a, seq))) {
        ++shared.account_sent;
      } else {
        std::lock_guard g(shared.unsent_lock);
        shared.unsent.push_back(seq);
      }
      next_account += interval;
    }
  }
  heartbeats_out[static_cast<size_t>(index)] = beats;
}

struct Published {
  int64_t wall_ms;
  std::string account;
};

// What the subscriber counted; written by the subscriber thread only.
struct Received {
  std::vector<uint8_t> seen;  // per sequence number: times received
  std::vector<int64_t> relayed_at;  // wall time of every relayed account message
  int64_t relayed = 0;
  int64_t relayed_bad = 0;  // relayed with a wrong command or station
  std::vector<int64_t> echoes;  // per station index
  int64_t echo_foreign = 0;  // echoes under a topic that is no station of ours
  int64_t own_update = 0, own_del = 0, own_reload = 0, own_other = 0;
  std::vector<Published> own_updates;
  int64_t other_frames = 0;
};

// The field "key":"value" of a JSON text, found by plain search (the first
// one: an account section names the same account as the message).
std::string TextMember(const std::string& json, const char* key) {
  const std::string k = std::string("\"") + key + "\":\"";
  const size_t at = json.find(k);
  if (at == std::string::npos) return "";
  const size_t end = json.find('"', at + k.size());
  return end == std::string::npos ? "" : json.substr(at + k.size(), end - at - k.size());
}

void SubscriberLoop(uint16_t pub_port, int stations, Shared& shared, Received& r) {
  void* ctx = zmq_ctx_new();
  void* sub = zmq_socket(ctx, ZMQ_SUB);
  int hwm = 1000000, timeout = 200, linger = 0;
  zmq_setsockopt(sub, ZMQ_RCVHWM, &hwm, sizeof hwm);
  zmq_setsockopt(sub, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
  zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
  zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
  zmq_connect(sub, ("tcp://127.0.0.1:" + std::to_string(pub_port)).c_str());
  r.echoes.assign(static_cast<size_t>(stations) + 1, 0);
  zmq_msg_t m;
  zmq_msg_init(&m);
  while (!shared.stop_subscriber) {
    if (zmq_msg_recv(&m, sub, 0) < 0) continue;
    ++shared.frames;
    const std::string frame(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
    const size_t space = frame.find(' ');
    const std::string topic = frame.substr(0, space == std::string::npos ? 0 : space);
    const std::string json = space == std::string::npos ? frame : frame.substr(space + 1);
    const std::string station = TextMember(json, "stationid");
    const std::string cmd = TextMember(json, "cmd");
    if (topic == "00" && json.find("\"Seq\":") != std::string::npos) {
      const int64_t seq = std::atoll(json.c_str() + json.find("\"Seq\":") + 6);
      const int n = std::atoi(station.c_str());
      if (cmd != "ACC_UPDATE" || station.size() != 2 || n < 1 || n > stations) ++r.relayed_bad;
      if (seq >= 0) {
        if (static_cast<size_t>(seq) >= r.seen.size()) r.seen.resize(static_cast<size_t>(seq) * 2 + 1024, 0);
        if (r.seen[static_cast<size_t>(seq)] < 255) ++r.seen[static_cast<size_t>(seq)];
      }
      ++r.relayed;
      ++shared.relayed;
      r.relayed_at.push_back(WallMs());
    } else if (topic == "00" && station == "00") {
      if (cmd == "ACC_UPDATE") {
        ++r.own_update;
        r.own_updates.push_back({WallMs(), TextMember(json, "AccountID")});
      } else if (cmd == "ACC_DEL") {
        ++r.own_del;
      } else if (cmd == "CACHE_RELOAD") {
        ++r.own_reload;
      } else {
        ++r.own_other;
      }
    } else if (topic.size() == 2 && topic != "00" && cmd == "HEARTBEAT") {
      const int n = std::atoi(topic.c_str());
      if (n >= 1 && n <= stations) {
        ++r.echoes[static_cast<size_t>(n)];
      } else {
        ++r.echo_foreign;
      }
    } else {
      ++r.other_frames;
    }
  }
  zmq_msg_close(&m);
  zmq_close(sub);
  zmq_ctx_term(ctx);
}

struct Change {
  int64_t wall_ms;
  std::string account;
};

struct Staged {
  int64_t wall_ms;
  std::string key;
};

// What the database side did; written by the changer thread only.
struct DbWork {
  std::vector<Change> changes;
  int64_t change_failures = 0;
  std::vector<Staged> staged;
  int64_t stage_failures = 0;
};

// 1% of the accounts per minute, one every few seconds, each change a new
// name (the row version moves with it); one consumption record staged per
// minute, from its 20th second on, tried again every few seconds while the
// database is down.
void ChangerLoop(const Database& db, const std::vector<Account>& changing, const std::vector<Account>& paying,
                 int per_minute, const std::string& run_tag, Shared& shared, DbWork& work) {
  const auto start = SteadyClock::now();
  const auto step = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(60.0 / per_minute));
  auto next_change = start + step / 2;
  size_t next_account = 0;
  int64_t stage_minute = 0;  // the minute whose record is due next
  while (!shared.stop_changer) {
    std::this_thread::sleep_for(100ms);
    const auto now = SteadyClock::now();
    if (now >= next_change) {
      next_change += step;
      const Account& a = changing[next_account % changing.size()];
      const std::string sql = "UPDATE T_B_Employee SET fName = '浸泡" + std::to_string(next_account) +
                              "' WHERE fAccountID = '" + a.id + "'";
      const int64_t at = WallMs();
      if (db.Query(kSoakDatabase, sql)) {
        work.changes.push_back({at, a.id});
        ++shared.changes;
        ++next_account;
      } else {
        ++work.change_failures;
      }
    }
    const double minutes = std::chrono::duration<double>(now - start).count() / 60.0;
    if (minutes >= static_cast<double>(stage_minute) + 1.0 / 3.0) {
      const Account& a = paying[static_cast<size_t>(stage_minute) % paying.size()];
      const std::string key = "SOAK-" + run_tag + "-" + std::to_string(stage_minute);
      const std::string sql =
          "INSERT INTO T_C_middle_Step1 (fUserCardID, fCreateTime, fRecvTime, fAmount, ffRecKey, fMealID, "
          "fAccountID, fStationID, fPurseCode) VALUES ('" +
          a.serial + "', now() AT TIME ZONE 'Asia/Shanghai', now() AT TIME ZONE 'Asia/Shanghai', 1.5, '" + key +
          "', '2', '" + a.id + "', '01', 1)";
      const int64_t at = WallMs();
      if (db.Query(kSoakDatabase, sql)) {
        work.staged.push_back({at, key});
        ++shared.staged;
        ++stage_minute;
      } else {
        ++work.stage_failures;
        std::this_thread::sleep_for(2s);
      }
    }
  }
}

// ---------------------------------------------------------------------------

std::string Clip(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n) + "..."; }

std::string WallText(int64_t wall_ms) {
  const time_t t = static_cast<time_t>(wall_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return std::string(buf) + " UTC";
}

struct Check {
  std::string what;
  bool ok;
};

struct RssSample {
  double minute;
  long kb;
};

// Everything a run observed, for the summary.
struct Observed {
  Shared shared;
  Received received;
  DbWork work;
  std::vector<int64_t> heartbeats;  // sent, per station index
  std::vector<RssSample> rss;
  long rss_before_load = 0, rss_after_load = 0;
  std::string rss_by_kind;
  std::string folder;
  std::string db_port, port_after_restart;
  int64_t service_started = 0, load_done = 0, run_start_wall = 0, sending_ended = 0, died_at = 0;
  int64_t outage_start = 0, outage_end = 0;
  bool stop_ok = true, start_ok = true;
  double run_minutes = 0;
  std::set<std::string> booked;
  int exit_code = -1;
  double stop_seconds = 0;
  std::string service_stderr;
};

int Report(const Options& o, const Observed& r);

int RunSoak(const Options& o) {
  const auto env = ReadEnv();
  Database db(env);
  if (!db.Known()) {
    std::fprintf(stderr, "service_soak: the development database is not running (scripts/devdb start)\n");
    return 2;
  }
  if (o.fault) WaitForQuietTests();

  // The database of this run, fresh from the pristine copy.
  db.Query("postgres", std::string("DROP DATABASE IF EXISTS ") + kSoakDatabase + " WITH (FORCE)");
  if (!db.Query("postgres", std::string("CREATE DATABASE ") + kSoakDatabase + " TEMPLATE " + db.Template())) {
    std::fprintf(stderr, "service_soak: CREATE DATABASE %s failed\n", kSoakDatabase);
    return 2;
  }
  struct DropAtEnd {
    const Database& db;
    ~DropAtEnd() {
      StartDatabaseAgain();
      db.Query("postgres", std::string("DROP DATABASE IF EXISTS ") + kSoakDatabase + " WITH (FORCE)");
    }
  } drop_at_end{db};

  // The accounts the service caches (active, with a main card), split: the
  // stations update three quarters, the database changes the rest, so that
  // no station update holds back a database change (a station's change wins
  // for two minutes).
  std::string text;
  if (!db.Query(kSoakDatabase,
                "SELECT e.fAccountID, c.fSerialNo, upper(encode(e.rver, 'hex')) FROM T_B_Employee e "
                "JOIN T_B_Cards c ON c.fAccountID = e.fAccountID AND c.fCardTypeID = 1 "
                "WHERE e.fCard_State = 1 ORDER BY e.fAccountID",
                &text)) {
    std::fprintf(stderr, "service_soak: reading the accounts failed\n");
    return 2;
  }
  std::vector<Account> station_accounts, db_accounts;
  int64_t all_accounts = 0;
  {
    std::string count;
    db.Query(kSoakDatabase, "SELECT count(*) FROM T_B_Employee", &count);
    all_accounts = std::atoll(count.c_str());
  }
  for (const auto& row : Rows(text)) {
    if (row.size() != 3) continue;
    Account a{row[0], row[1], row[2]};
    ((station_accounts.size() + db_accounts.size()) % 4 == 3 ? db_accounts : station_accounts).push_back(a);
  }
  if (station_accounts.empty() || db_accounts.empty()) {
    std::fprintf(stderr, "service_soak: no accounts in the database\n");
    return 2;
  }
  const int changes_per_minute = std::max<int>(1, static_cast<int>(std::lround(all_accounts * 0.01)));

  // The service's folder: the executable and its settings.
  std::string pattern = (std::filesystem::temp_directory_path() / "service_soak-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 2;
  const std::string folder = pattern + "/";
  struct RemoveFolder {
    std::string path;
    bool keep;
    ~RemoveFolder() {
      std::error_code ignored;
      if (!keep) std::filesystem::remove_all(path, ignored);
    }
  } remove_folder{folder, o.keep};
  std::filesystem::copy_file(KIRV_SERVICE_EXE, folder + "KirvOnlineService");
  const uint16_t pull_port = kirv::testing::FreePort();
  uint16_t pub_port = kirv::testing::FreePort();
  while (pub_port == pull_port) pub_port = kirv::testing::FreePort();
  {
    std::ofstream ini(folder + "SYSTEM.INI");
    ini << "[OTHER]\niLogLevel=6\n\n[DB1]\nsType=PG\nsServer=" << db.Host() << "\niPort=" << db.Port()
        << "\nsDataName=" << kSoakDatabase << "\nsLoginName=" << db.User() << "\nsLoginPW=" << db.Password()
        << "\n\n[ZEROMQ]\nPortPull=" << pull_port << "\nPortPub=" << pub_port << "\nAllowFrom=127.0.0.1\n";
  }
  std::filesystem::permissions(folder + "SYSTEM.INI", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);

  std::printf("service_soak: %.2f min, %d msg/s, %d stations, fault %s; database %s (%zu station accounts, %zu "
              "changed by the database), service folder %s\n",
              o.minutes, o.rate, o.stations,
              o.fault ? kirv::StrFmt("at %.2f min for %.2f min", o.fault_at, o.fault_minutes).c_str() : "off",
              kSoakDatabase, station_accounts.size(), db_accounts.size(), folder.c_str());
  std::fflush(stdout);

  const int64_t service_started = WallMs();
  kirv::testing::ChildProcess service(folder + "KirvOnlineService", {},
                                      {"KIRV_LOCK_DIR=" + pattern, "TZ=Asia/Shanghai"}, folder + "service.err");
  if (!service.Started()) {
    std::fprintf(stderr, "service_soak: the service did not start\n");
    return 2;
  }
  const pid_t pid = service.Pid();
  g_service_pid = pid;

  // Before the first load (due 3 s after start), then the endpoints, bound
  // once it is done.
  std::this_thread::sleep_for(1500ms);
  const long rss_before_load = RssKb(pid);
  const std::string bound = kirv::StrFmt("ZeroMQ-GPullServer Port:%d 启动 - OK", pull_port);
  const bool endpoints = kirv::testing::WaitUntil(
      [&] {
        for (const auto& line : ReadLogs(folder, "SYS"))
          if (line.text == bound) return true;
        return !Alive(pid);
      },
      60s);
  if (!endpoints || !Alive(pid)) {
    std::fprintf(stderr, "service_soak: the service did not bind its endpoints within 60 s\n%s",
                 service.Stderr().c_str());
    return 2;
  }
  const int64_t load_done = WallMs();
  const long rss_after_load = RssKb(pid);

  Observed r;
  r.folder = folder;
  r.db_port = db.Port();
  r.service_started = service_started;
  r.load_done = load_done;
  r.rss_before_load = rss_before_load;
  r.rss_after_load = rss_after_load;
  Shared& shared = r.shared;
  Received& received = r.received;
  std::thread subscriber(SubscriberLoop, pub_port, o.stations, std::ref(shared), std::ref(received));
  void* ctx = zmq_ctx_new();
  // The subscription is in place once a probe's echo comes back (station
  // "99" is no station of the run; its echoes are counted apart).
  {
    PushSocket probe(ctx, pull_port);
    bool joined = false;
    for (int i = 0; i < 100 && !joined; ++i) {
      probe.Send(Heartbeat("99"));
      std::this_thread::sleep_for(200ms);
      joined = shared.frames > 0;
    }
    if (!joined) std::printf("service_soak: no probe echo within 20 s; going on\n");
  }

  // The run.
  const double account_rate = std::max(0.0, static_cast<double>(o.rate) / o.stations - 1.0);
  std::vector<int64_t>& heartbeats = r.heartbeats;
  heartbeats.assign(static_cast<size_t>(o.stations) + 1, 0);
  const auto run_start = SteadyClock::now();
  const int64_t run_start_wall = r.run_start_wall = WallMs();
  std::vector<std::thread> stations;
  for (int i = 1; i <= o.stations; ++i)
    stations.emplace_back(StationLoop, ctx, i, account_rate, pull_port, std::cref(station_accounts), std::ref(shared),
                          std::ref(heartbeats));
  DbWork& work = r.work;
  const std::string run_tag = std::to_string(run_start_wall / 1000);
  std::thread changer(ChangerLoop, std::cref(db), std::cref(db_accounts), std::cref(station_accounts),
                      changes_per_minute, run_tag, std::ref(shared), std::ref(work));

  std::vector<RssSample>& rss = r.rss;
  int64_t& died_at = r.died_at;
  int64_t& outage_start = r.outage_start;
  int64_t& outage_end = r.outage_end;
  bool& stop_ok = r.stop_ok;
  bool& start_ok = r.start_ok;
  std::string& port_after_restart = r.port_after_restart;
  auto elapsed_minutes = [&] { return std::chrono::duration<double>(SteadyClock::now() - run_start).count() / 60.0; };
  double next_sample = 0;
  int next_report = 1;
  while (elapsed_minutes() < o.minutes && !g_interrupted) {
    std::this_thread::sleep_for(200ms);
    const double m = elapsed_minutes();
    if (!Alive(pid)) {
      died_at = WallMs();
      break;
    }
    if (m >= next_sample) {
      rss.push_back({m, RssKb(pid)});
      next_sample += 10.0 / 60.0;
    }
    if (o.fault && outage_start == 0 && m >= o.fault_at) {
      std::printf("%5.2f min: stopping the database\n", m);
      std::fflush(stdout);
      outage_start = WallMs();
      stop_ok = StopDatabase();
    }
    if (o.fault && outage_start != 0 && outage_end == 0 && m >= o.fault_at + o.fault_minutes) {
      std::printf("%5.2f min: starting the database\n", m);
      std::fflush(stdout);
      start_ok = StartDatabase();
      outage_end = WallMs();
      const auto env_after = ReadEnv();
      const auto it = env_after.find("KIRV_DEVDB_PORT");
      port_after_restart = it == env_after.end() ? "" : it->second;
    }
    if (m >= next_report) {
      std::printf("%5.2f min: sent %lld, relayed received %lld, RSS %ld kB, db changes %lld, staged %lld\n", m,
                  static_cast<long long>(shared.account_sent + shared.heartbeats_sent),
                  static_cast<long long>(shared.relayed), rss.empty() ? -1L : rss.back().kb,
                  static_cast<long long>(shared.changes), static_cast<long long>(shared.staged));
      std::fflush(stdout);
      ++next_report;
    }
  }
  const double run_minutes = r.run_minutes = elapsed_minutes();
  if (!rss.empty() || Alive(pid)) rss.push_back({run_minutes, RssKb(pid)});

  // The end: stations first, then what is still on its way, then the rest.
  shared.stop_stations = true;
  for (auto& t : stations) t.join();
  zmq_ctx_term(ctx);
  r.sending_ended = WallMs();
  std::this_thread::sleep_for(3s);
  shared.stop_changer = true;
  changer.join();
  shared.stop_subscriber = true;
  subscriber.join();
  if (g_database_stopped) {
    start_ok = StartDatabase() && start_ok;
    outage_end = WallMs();
  }

  r.rss_by_kind = Alive(pid) ? RssByKind(pid) : "";
  const int64_t stop_requested = WallMs();
  service.Signal(SIGTERM);
  r.exit_code = service.Wait(10s);
  r.stop_seconds = static_cast<double>(WallMs() - stop_requested) / 1000.0;
  g_service_pid = 0;
  r.service_stderr = service.Stderr();

  // Booked records of the run.
  std::string rows;
  if (db.Query(kSoakDatabase, "SELECT ffRecKey FROM T_C_ConsRecord WHERE ffRecKey LIKE 'SOAK-" + run_tag + "-%'",
               &rows))
    for (const auto& row : Rows(rows)) r.booked.insert(row[0]);
  return Report(o, r);
}

// The figures of a run, the checks, and the result: 0 when every check held.
int Report(const Options& o, const Observed& r) {
  const Shared& shared = r.shared;
  const Received& received = r.received;
  const DbWork& work = r.work;
  const std::vector<int64_t>& heartbeats = r.heartbeats;
  const std::vector<RssSample>& rss = r.rss;
  const std::string& folder = r.folder;
  const int64_t run_start_wall = r.run_start_wall, sending_ended = r.sending_ended;
  const int64_t outage_start = r.outage_start, outage_end = r.outage_end;
  const long rss_before_load = r.rss_before_load, rss_after_load = r.rss_after_load;
  const double run_minutes = r.run_minutes;
  const std::set<std::string>& booked = r.booked;
  const auto sys = ReadLogs(folder, "SYS");
  int64_t missing = 0, duplicated = 0;
  const int64_t issued = shared.next_seq;
  const std::set<int64_t> unsent(shared.unsent.begin(), shared.unsent.end());
  for (int64_t s = 0; s < issued; ++s) {
    const int n = static_cast<size_t>(s) < received.seen.size() ? received.seen[static_cast<size_t>(s)] : 0;
    if (unsent.count(s) != 0) continue;
    if (n == 0) ++missing;
    if (n > 1) ++duplicated;
  }
  int64_t echoes = 0, beats = 0;
  int stations_short = 0;
  for (int i = 1; i <= o.stations; ++i) {
    echoes += received.echoes[static_cast<size_t>(i)];
    beats += heartbeats[static_cast<size_t>(i)];
    stations_short += received.echoes[static_cast<size_t>(i)] != heartbeats[static_cast<size_t>(i)] ? 1 : 0;
  }

  // Memory: the cache's own is what the first load brought. Under traffic
  // the allocator's per-thread pools fill up over the first minutes and then
  // stay (a warm-up, shown apart); a leak keeps growing, so the check is the
  // second half of the run: the last minutes against those before the middle.
  const double window = std::min(2.0, o.minutes / 4.0);
  const double early_from = std::min(1.0, o.minutes / 10.0);
  const double middle_to = o.minutes / 2.0;
  std::vector<long> early, middle, late;
  long rss_max = rss_after_load;
  for (const auto& s : rss) {
    if (s.kb < 0) continue;
    rss_max = std::max(rss_max, s.kb);
    if (s.minute >= early_from && s.minute < early_from + window) early.push_back(s.kb);
    if (s.minute >= middle_to - window && s.minute < middle_to) middle.push_back(s.kb);
    if (s.minute >= run_minutes - window) late.push_back(s.kb);
  }
  const long rss_end = rss.empty() ? -1 : rss.back().kb;
  const double warmup_kb = Median(middle) - Median(early);
  const double growth_kb = Median(late) - Median(middle);
  const double growth_limit_kb = std::max(8192.0, 0.10 * static_cast<double>(rss_after_load));

  // Status lines: per run minute, and the longest gap between two.
  std::vector<int> status_per_minute(static_cast<size_t>(std::ceil(run_minutes - 0.01)), 0);
  std::vector<int64_t> status_times;
  for (const auto& line : sys) {
    if (!Contains(line.text, "内存占用:")) continue;
    status_times.push_back(line.wall_ms);
    const double minute = static_cast<double>(line.wall_ms - run_start_wall) / 60000.0;
    if (minute >= 0 && minute < static_cast<double>(status_per_minute.size()))
      ++status_per_minute[static_cast<size_t>(minute)];
  }
  double status_gap = 0;
  for (size_t i = 1; i < status_times.size(); ++i)
    status_gap = std::max(status_gap, static_cast<double>(status_times[i] - status_times[i - 1]) / 1000.0);

  // Database changes: each made long enough before the end for a refresh
  // (every 60 s) to have found it must have been published after it.
  const int64_t publish_margin_ms = 90000;
  int64_t changes_due = 0, changes_published = 0, changes_published_all = 0;
  std::vector<std::string> unpublished;
  for (const auto& c : work.changes) {
    bool published = false;
    for (const auto& p : received.own_updates) published = published || (p.account == c.account && p.wall_ms >= c.wall_ms);
    changes_published_all += published ? 1 : 0;
    if (c.wall_ms > sending_ended - publish_margin_ms) continue;
    ++changes_due;
    changes_published += published ? 1 : 0;
    if (!published && unpublished.size() < 5) unpublished.push_back(c.account + " at " + WallText(c.wall_ms));
  }

  // Staged records: each staged 60 s before the end must be booked.
  int64_t staged_due = 0, staged_due_booked = 0, booked_after_restart = 0, staged_after_restart = 0;
  for (const auto& s : work.staged) {
    const bool is_booked = booked.count(s.key) != 0;
    if (outage_end != 0 && s.wall_ms >= outage_end) {
      ++staged_after_restart;
      booked_after_restart += is_booked ? 1 : 0;
    }
    if (s.wall_ms > sending_ended - 60000) continue;
    ++staged_due;
    staged_due_booked += is_booked ? 1 : 0;
  }

  // The outage as the service saw it: failure lines of the system log
  // ("Err", "Fail", or the same in the system's own words) and of the SQL
  // log, which holds the driver's messages.
  int64_t failure_lines = 0, sql_failure_lines = 0, failure_lines_all = 0, relayed_in_outage = 0;
  std::vector<std::string> distinct_failures;
  int64_t refresh_after_restart = 0;
  int refresh_finished = 0, refresh_in_outage = 0;
  auto in_outage = [&](int64_t t) { return outage_start != 0 && t >= outage_start && t <= outage_end; };
  auto note_shape = [&](const std::string& log, const std::string& line_text) {
    std::string shape = log + ": ";
    for (char c : line_text) shape += (c >= '0' && c <= '9') ? '#' : c;
    for (const auto& d : distinct_failures)
      if (d == shape) return;
    if (distinct_failures.size() < 200) distinct_failures.push_back(shape);
  };
  for (const auto& line : sys) {
    const bool failure = Contains(line.text, "Err") || Contains(line.text, "Fail") ||
                         Contains(line.text, "失败") || Contains(line.text, "异常");
    if (line.wall_ms >= run_start_wall && failure) ++failure_lines_all;
    if (Contains(line.text, "DoUpdateCache 更新缓存...Finish")) {
      ++refresh_finished;
      // A run that had read its tables before the stop may still finish.
      refresh_in_outage += in_outage(line.wall_ms) && line.wall_ms > outage_start + 5000 ? 1 : 0;
      if (outage_end != 0 && line.wall_ms > outage_end && refresh_after_restart == 0)
        refresh_after_restart = line.wall_ms;
    }
    if (!failure || !in_outage(line.wall_ms)) continue;
    ++failure_lines;
    note_shape("SYS", line.text);
  }
  for (const auto& line : ReadLogs(folder, "SQL")) {
    if (!(Contains(line.text, "Err") || Contains(line.text, "Fail")) || !in_outage(line.wall_ms)) continue;
    ++sql_failure_lines;
    note_shape("SQL", line.text);
  }
  for (int64_t t : received.relayed_at) relayed_in_outage += in_outage(t) ? 1 : 0;
  const double outage_seconds = outage_start != 0 ? static_cast<double>(outage_end - outage_start) / 1000.0 : 0;

  const int64_t total_sent = shared.account_sent + shared.heartbeats_sent;
  std::printf("\n==== service_soak summary ====\n");
  std::printf("%-44s %s\n", "command",
              kirv::StrFmt("--minutes %g --rate %d --stations %d %s", o.minutes, o.rate, o.stations,
                           o.fault ? kirv::StrFmt("--fault-at %g --fault-minutes %g", o.fault_at, o.fault_minutes).c_str()
                                   : "--no-fault")
                  .c_str());
  std::printf("%-44s %.2f min (service up %.1f s before; first load done %.1f s after start)\n", "duration",
              run_minutes, static_cast<double>(run_start_wall - r.service_started) / 1000.0,
              static_cast<double>(r.load_done - r.service_started) / 1000.0);
  std::printf("%-44s %lld (%.1f msg/s): %lld account updates, %lld heartbeats; send time-outs %lld, >1 s late %lld\n",
              "messages sent", static_cast<long long>(total_sent), static_cast<double>(total_sent) / (run_minutes * 60),
              static_cast<long long>(shared.account_sent.load()), static_cast<long long>(shared.heartbeats_sent.load()),
              static_cast<long long>(shared.send_failures.load()), static_cast<long long>(shared.late_sends.load()));
  std::printf("%-44s %lld / missing %lld / duplicated %lld / malformed %lld\n", "relayed account msgs received",
              static_cast<long long>(received.relayed), static_cast<long long>(missing),
              static_cast<long long>(duplicated), static_cast<long long>(received.relayed_bad));
  std::printf("%-44s %lld of %lld sent (%d stations short)\n", "heartbeat echoes", static_cast<long long>(echoes),
              static_cast<long long>(beats), stations_short);
  std::printf("%-44s ACC_UPDATE %lld, ACC_DEL %lld, CACHE_RELOAD %lld, other %lld\n", "service-published messages",
              static_cast<long long>(received.own_update), static_cast<long long>(received.own_del),
              static_cast<long long>(received.own_reload), static_cast<long long>(received.own_other));
  std::printf("%-44s before load %.1f, post-load %.1f, max %.1f, end %.1f\n", "RSS (MB)", rss_before_load / 1024.0,
              rss_after_load / 1024.0, rss_max / 1024.0, rss_end / 1024.0);
  std::string per_minute_rss;
  for (size_t i = 0; i < rss.size(); ++i)
    if (i + 1 == rss.size() || static_cast<int>(rss[i + 1].minute) != static_cast<int>(rss[i].minute))
      per_minute_rss += kirv::StrFmt("%.1f ", rss[i].kb / 1024.0);
  std::printf("%-44s %s\n", "RSS at the end of each run minute (MB)", per_minute_rss.c_str());
  std::printf("%-44s %s\n", "RSS at the end by kind (MB)", r.rss_by_kind.c_str());
  std::printf("%-44s %.1f MB (medians: min %.1f-%.1f %.1f MB -> min %.1f-%.1f %.1f MB)\n",
              "RSS warm-up under load (first half)", warmup_kb / 1024.0, early_from, early_from + window,
              Median(early) / 1024.0, middle_to - window, middle_to, Median(middle) / 1024.0);
  std::printf("%-44s %.1f MB (medians: min %.1f-%.1f %.1f MB -> last %.1f min %.1f MB; limit %.1f MB)\n",
              "RSS growth in the second half", growth_kb / 1024.0, middle_to - window, middle_to,
              Median(middle) / 1024.0, window, Median(late) / 1024.0, growth_limit_kb / 1024.0);
  std::string per_minute;
  for (int n : status_per_minute) per_minute += std::to_string(n) + " ";
  std::printf("%-44s %zu in all; per run minute: %s; longest gap %.1f s\n", "status lines", status_times.size(),
              per_minute.c_str(), status_gap);
  std::printf("%-44s %zu made (%lld failed while down), %lld published; of %lld made >= %lld s before the end, "
              "%lld published\n",
              "database changes", work.changes.size(), static_cast<long long>(work.change_failures),
              static_cast<long long>(changes_published_all), static_cast<long long>(changes_due),
              static_cast<long long>(publish_margin_ms / 1000), static_cast<long long>(changes_published));
  std::printf("%-44s %d (%d of them during the outage)\n", "refresh runs finished", refresh_finished,
              refresh_in_outage);
  std::printf("%-44s %zu staged (%lld tries failed while down), %zu booked; of %lld staged >= 60 s before the end, "
              "%lld booked\n",
              "consumption records", work.staged.size(), static_cast<long long>(work.stage_failures), booked.size(),
              static_cast<long long>(staged_due), static_cast<long long>(staged_due_booked));
  if (o.fault) {
    std::printf("%-44s %s - %s (%.1f s); stop %s, start %s, port %s -> %s\n", "database outage",
                WallText(outage_start).c_str(), WallText(outage_end).c_str(), outage_seconds, r.stop_ok ? "ok" : "FAILED",
                r.start_ok ? "ok" : "FAILED", r.db_port.c_str(), r.port_after_restart.c_str());
    std::printf("%-44s SYS %lld, SQL %lld (%zu distinct shapes); SYS failure lines in the whole run %lld\n",
                "failure lines logged during the outage", static_cast<long long>(failure_lines),
                static_cast<long long>(sql_failure_lines), distinct_failures.size(),
                static_cast<long long>(failure_lines_all));
    for (size_t i = 0; i < distinct_failures.size() && i < 8; ++i)
      std::printf("%-44s   %s\n", "", Clip(distinct_failures[i], 150).c_str());
    std::printf("%-44s %lld (%.1f msg/s)\n", "relayed msgs received during the outage",
                static_cast<long long>(relayed_in_outage),
                outage_seconds > 0 ? static_cast<double>(relayed_in_outage) / outage_seconds : 0.0);
    if (refresh_after_restart != 0) {
      std::printf("%-44s %.1f s after the restart\n", "first refresh Finish after restart",
                  static_cast<double>(refresh_after_restart - outage_end) / 1000.0);
    } else {
      std::printf("%-44s none\n", "first refresh Finish after restart");
    }
    std::printf("%-44s %lld of %lld\n", "records staged after restart booked", static_cast<long long>(booked_after_restart),
                static_cast<long long>(staged_after_restart));
  }
  std::printf("%-44s exit code %d after %.1f s\n", "SIGTERM", r.exit_code, r.stop_seconds);
  for (const auto& u : unpublished) std::printf("unpublished change: %s\n", u.c_str());

  std::vector<Check> checks{
      {"the service ran to the end", r.died_at == 0},
      {"no relayed message missing", missing == 0 && issued > 0},
      {"no relayed message duplicated", duplicated == 0},
      {"relayed messages well-formed", received.relayed_bad == 0},
      {"every heartbeat echoed", stations_short == 0 && beats > 0},
      {"RSS flat in the second half", !middle.empty() && !late.empty() && growth_kb <= growth_limit_kb},
      {"a status line at least every 70 s", status_times.size() >= 2 && status_gap <= 70.0},
      {"database changes published", changes_due == changes_published},
      {"staged records booked", staged_due == staged_due_booked},
      {"stopped by SIGTERM with exit code 0", r.exit_code == 0},
  };
  if (o.fault) {
    checks.push_back({"database stopped and started", r.stop_ok && r.start_ok && r.port_after_restart == r.db_port});
    checks.push_back({"failures logged during the outage", failure_lines > 0});
    checks.push_back({"no refresh reported finished while the database was down", refresh_in_outage == 0});
    checks.push_back({"relaying went on during the outage", relayed_in_outage > 0});
    checks.push_back({"a refresh finished after the restart", refresh_after_restart != 0});
    checks.push_back({"post-processing resumed after the restart", booked_after_restart > 0});
  }
  if (g_interrupted) checks.push_back({"not interrupted", false});
  bool all = true;
  std::printf("\nchecks:\n");
  for (const auto& c : checks) {
    std::printf("  %-52s %s\n", c.what.c_str(), c.ok ? "ok" : "FAILED");
    all = all && c.ok;
  }
  const std::string& err = r.service_stderr;
  if (!err.empty()) std::printf("service standard error:\n%s\n", Clip(err, 2000).c_str());
  if (o.keep) std::printf("service folder kept: %s\n", folder.c_str());
  std::printf("result: %s\n", all ? "PASS" : "FAIL");
  return all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: service_soak [--minutes N] [--rate N] [--stations N] [--no-fault] [--fault-at M] "
                 "[--fault-minutes M] [--keep]\n");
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
