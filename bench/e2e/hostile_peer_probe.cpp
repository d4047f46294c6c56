// What a hostile peer on 127.0.0.1 can take from the running service, measured
// from outside on the real executable against its own copy of the
// development database (needs scripts/devdb start). Four probes, one after
// the other on one service process:
//
//   memory       resident memory while three subscribers never read and a
//                station pushes 60 KiB heartbeats for 5 s, and 3 s after they
//                leave;
//   descriptors  2,000 silent TCP connections to each port (PULL, PUB and
//                the monitoring endpoint) from an unlisted address while a
//                listed station asks for its heartbeat echo;
//   monitoring   /health's answer time to one client while another sends
//                its request head one line a second;
//   logs         bytes ZMQ.log grows by per minute under a flood of expired
//                20 KiB frames.
//
//   hostile_peer_probe [--exe PATH]   (default: the tree's own executable)
//
// The figures go to standard output, one line each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e/soak_database.h"
#include "bench/e2e/soak_process.h"
#include "bench/support/bench_devdb.h"
#include "common/text.h"
#include "tests/support/child_process.h"
#include "tests/support/zmq_station.h"

namespace kirv::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProbeDatabase = "hostile_probe";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Heartbeat(const std::string& station, int64_t timestamp, size_t pad) {
  return StrFmt(R"({"cmd":"HEARTBEAT","stationid":"%s","timestamp":%lld,"pad":"%s"})", station.c_str(),
                static_cast<long long>(timestamp), std::string(pad, 'p').c_str());
}

size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// A plain TCP connection from `source` (an unlisted loopback address) that
// never sends a byte; -1 when it could not be opened.
int SilentConnection(const char* source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A listed station's heartbeat and its echo within `limit`.
bool EchoArrives(uint16_t pull, uint16_t pub, const std::string& station, std::chrono::milliseconds limit) {
  testing::StationSocket sub(ZMQ_SUB, pub);
  testing::StationSocket push(ZMQ_PUSH, pull);
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    push.Send(Heartbeat(station, NowMs(), 0));
    const std::string got = sub.Receive();
    if (got.rfind(station + " ", 0) == 0) return true;
  }
  return false;
}

long ProbeMemory(pid_t pid, uint16_t pull, uint16_t pub, long& after_leaving_kb) {
  void* ctx = zmq_ctx_new();
  std::vector<void*> subs;
  for (int i = 0; i < 3; ++i) {
    void* s = zmq_socket(ctx, ZMQ_SUB);
    int one = 1, rcvbuf = 64 * 1024, linger = 0;
    zmq_setsockopt(s, ZMQ_RCVHWM, &one, sizeof one);
    zmq_setsockopt(s, ZMQ_RCVBUF, &rcvbuf, sizeof rcvbuf);
    zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(s, ZMQ_SUBSCRIBE, "", 0);
    zmq_connect(s, ("tcp://127.0.0.1:" + std::to_string(pub)).c_str());
    subs.push_back(s);
  }
  std::this_thread::sleep_for(500ms);
  long peak = 0;
  {
    testing::StationSocket push(ZMQ_PUSH, pull);
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      for (int i = 0; i < 50; ++i) push.Send(Heartbeat("07", NowMs(), 60 * 1024));
      peak = std::max(peak, RssKb(pid));
    }
    std::this_thread::sleep_for(500ms);
    peak = std::max(peak, RssKb(pid));
  }
  for (void* s : subs) zmq_close(s);
  zmq_ctx_term(ctx);
  std::this_thread::sleep_for(3s);
  after_leaving_kb = RssKb(pid);
  return peak;
}

void ProbeDescriptors(pid_t pid, uint16_t pull, uint16_t pub, uint16_t metrics) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const size_t before = OpenDescriptors(pid);
  std::vector<int> fds;
  int failed = 0;
  for (uint16_t port : {pull, pub, metrics})
    for (int i = 0; i < 2000; ++i) {
      const int fd = SilentConnection("127.0.0.2", port);
      fd >= 0 ? fds.push_back(fd) : static_cast<void>(++failed);
    }
  std::this_thread::sleep_for(1s);
  const size_t held = OpenDescriptors(pid);
  const bool echoed = EchoArrives(pull, pub, "07", 3s);
  httplib::Client cli("127.0.0.1", metrics);
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(2, 0);
  const bool health = static_cast<bool>(cli.Get("/health"));
  std::printf(
      "descriptors: service held %zu before, %zu with 6,000 silent connections open (%d not opened); "
      "listed station's echo %s; /health %s\n",
      before, held, failed, echoed ? "arrived" : "MISSING", health ? "answered" : "NOT answered");
  for (int fd : fds) close(fd);
  std::this_thread::sleep_for(2s);
  std::printf("descriptors: %zu two seconds after they closed\n", OpenDescriptors(pid));
}

void ProbeMonitoring(uint16_t metrics) {
  const int slow = SilentConnection("127.0.0.2", metrics);
  std::thread trickle([slow] {
    const std::string head = "GET /health HTTP/1.1\r\n";
    if (send(slow, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    for (int i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(1s);
      const std::string line = StrFmt("X-Trickle: %d\r\n", i);
      if (send(slow, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  std::this_thread::sleep_for(300ms);
  double worst = 0;
  int failed = 0;
  for (int i = 0; i < 10; ++i) {
    httplib::Client cli("127.0.0.1", metrics);
    cli.set_connection_timeout(10, 0);
    cli.set_read_timeout(10, 0);
    const auto start = Clock::now();
    if (!cli.Get("/health")) ++failed;
    worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(200ms);
  }
  trickle.join();
  close(slow);
  std::printf("monitoring: /health under a client trickling its head: slowest of 10 answers %.0f ms, %d failed\n",
              worst, failed);
}

uintmax_t ZmqLogBytes(const std::string& folder) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder + "log", ec))
    if (e.path().filename().string().rfind("ZMQ", 0) == 0) total += e.file_size(ec);
  return total;
}

void ProbeLogs(const std::string& folder, uint16_t pull) {
  std::this_thread::sleep_for(2s);
  const uintmax_t before = ZmqLogBytes(folder);
  uintmax_t pushed = 0;
  const auto start = Clock::now();
  {
    // 3,000 frames as fast as they go: enough to show the rate without
    // filling the machine's disk with the service's log before the change.
    testing::StationSocket push(ZMQ_PUSH, pull);
    for (int i = 0; i < 3000; ++i) {
      const std::string frame = Heartbeat("07", NowMs() - 40000, 20 * 1024);
      if (push.Send(frame)) pushed += frame.size();
    }
  }
  // The relay has handled the flood once the log has not grown for 1 s
  // (its writer flushes at least that often).
  uintmax_t size = ZmqLogBytes(folder);
  auto last_growth = Clock::now();
  while (Clock::now() - last_growth < 1500ms) {
    std::this_thread::sleep_for(100ms);
    const uintmax_t now = ZmqLogBytes(folder);
    if (now != size) last_growth = Clock::now();
    size = now;
  }
  const double seconds = std::max(1.0, std::chrono::duration<double>(last_growth - start).count());
  const uintmax_t grown = size - before;
  std::printf(
      "logs: %.1f MB of expired frames, written out within %.1f s, grew ZMQ.log by %.3f MB: %.1f MB per minute at "
      "that rate\n",
      pushed / 1e6, seconds, grown / 1e6, grown / seconds * 60 / 1e6);
}

int Run(const std::string& exe) {
  const Database db(kirv::bench::ReadEnv());
  if (!db.Known()) {
    std::fprintf(stderr, "hostile_peer_probe: the development database is not running (scripts/devdb start)\n");
    return 2;
  }
  db.Query("postgres", std::string("DROP DATABASE IF EXISTS ") + kProbeDatabase);
  if (!db.Query("postgres", std::string("CREATE DATABASE ") + kProbeDatabase + " TEMPLATE " + db.Template())) return 2;
  const ServiceFolder folder(false);
  std::filesystem::copy_file(exe, folder.Path() + "KirvOnlineService");
  const uint16_t pull = testing::FreePort(), pub = testing::FreePort(), metrics = testing::FreePort();
  {
    std::ofstream ini(folder.Path() + "SYSTEM.INI");
    ini << "[OTHER]\niLogLevel=6\n\n[DB1]\nsType=PG\nsServer=" << db.Host() << "\niPort=" << db.Port()
        << "\nsDataName=" << kProbeDatabase << "\nsLoginName=" << db.User() << "\nsLoginPW=" << db.Password()
        << "\n\n[ZEROMQ]\nPortPull=" << pull << "\nPortPub=" << pub
        << "\nAllowFrom=127.0.0.1\n\n[METRICS]\nPort=" << metrics << "\n";
  }
  std::filesystem::permissions(folder.Path() + "SYSTEM.INI",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The service starts with the descriptors a unit without LimitNOFILE
  // gets (1,024); the probe takes its own limit back for its connections.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t own = lim.rlim_cur;
  lim.rlim_cur = std::min<rlim_t>(1024, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
  testing::ChildProcess service(folder.Path() + "KirvOnlineService", {},
                                {"KIRV_LOCK_DIR=" + folder.Dir(), "TZ=Asia/Shanghai"}, folder.Path() + "service.err");
  lim.rlim_cur = own;
  setrlimit(RLIMIT_NOFILE, &lim);
  int code = 0;
  if (!WaitForEndpoints(folder.Path(), pull, service.Pid())) {
    std::fprintf(stderr, "hostile_peer_probe: the service did not bind its endpoints\n");
    code = 2;
  } else {
    std::printf("probe of %s\n", exe.c_str());
    long after = 0;
    const long start_kb = RssKb(service.Pid());
    const long peak = ProbeMemory(service.Pid(), pull, pub, after);
    std::printf(
        "memory: %.0f MiB at start, %.0f MiB at most with three stuck subscribers, %.0f MiB 3 s after they left\n",
        start_kb / 1024.0, peak / 1024.0, after / 1024.0);
    std::printf("memory: after they left: %s\n", RssByKind(service.Pid()).c_str());
    ProbeDescriptors(service.Pid(), pull, pub, metrics);
    ProbeMonitoring(metrics);
    ProbeLogs(folder.Path(), pull);
  }
  service.Signal(SIGTERM);
  service.Wait(20s);
  db.Query("postgres", std::string("DROP DATABASE IF EXISTS ") + kProbeDatabase);
  return code;
}

}  // namespace
}  // namespace kirv::soak

int main(int argc, char** argv) {
  std::string exe = KIRV_SERVICE_EXE;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--exe") == 0) exe = argv[i + 1];
  return kirv::soak::Run(exe);
}
