// The relay thread against a bare libzmq forwarder (PULL to PUB, no
// parsing), over 127.0.0.1 with the 1.5 KB "ACC_UPDATE" stations send:
//   throughput  messages per second from the first push to the last receive
//               of one subscriber (target: the relay at least 25% of the
//               forwarder), with the count lost;
//   latency     push to receive at 2,000 messages per second (target p99
//               at most 2 ms);
//   loss        bursts of 500 and 900, below the PUB high-water mark,
//               arrive as in full as through the bare forwarder.
// The relay runs as in the service: logs written to files, the station list,
// and one cache application job per message on the job pool.
//
//   relay_bench [messages] [--no-log] [--no-jobs] [--scrapers N]
// messages defaults to 50000; --no-log leaves the logs out, --no-jobs the job
// pool (no cache application), to show what each costs. --scrapers N opens
// the monitoring endpoint in the process and runs the throughput once more
// while N HTTP clients scrape /metrics without pause (target: the relay
// still at least 25% of the forwarder).
#include <zmq.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/support/account_message.h"
#include "bench/threads/metrics_scrapers.h"
#include "cache/business.h"
#include "common/job_pool.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "host/metrics_endpoint.h"
#include "messaging/messaging_globals.h"
#include "threads/background_jobs.h"
#include "threads/relay_thread.h"
#include "tests/support/process_objects.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The 1.5 KB account message, with a sequence number the subscriber reads
// back and a stamp within the age limit.
std::string AccountMessage(int64_t stamp, int seq) {
  const std::string s = std::to_string(stamp);
  return "{" + kirv::bench::AccountSections() + R"(,"cmd":"ACC_UPDATE","stationid":"03","timestamp":)" + s +
         R"(,"AccountID":"20315","SerialNo":"5E3A9C17","LastUpdateTimestamp":)" + s +
         R"(,"Rver":"00000000000A3F21","seq":)" + std::to_string(seq) + "}";
}

int SeqOf(const char* data, size_t size) {
  static const char key[] = "\"seq\":";
  const char* end = data + size;
  const char* at = std::search(data, end, key, key + sizeof key - 1);
  if (at == end) return -1;
  return std::atoi(std::string(at + sizeof key - 1, std::min<size_t>(12, static_cast<size_t>(end - at) - 6)).c_str());
}

class Socket {
 public:
  Socket(void* ctx, int type) : sock_(zmq_socket(ctx, type)) {
    int linger = 0;
    zmq_setsockopt(sock_, ZMQ_LINGER, &linger, sizeof linger);
    if (type == ZMQ_SUB) zmq_setsockopt(sock_, ZMQ_SUBSCRIBE, "", 0);
  }
  ~Socket() { zmq_close(sock_); }
  void* get() { return sock_; }
  void Connect(uint16_t port) { zmq_connect(sock_, ("tcp://127.0.0.1:" + std::to_string(port)).c_str()); }
  void Bind(uint16_t port) { zmq_bind(sock_, ("tcp://*:" + std::to_string(port)).c_str()); }
  void SetRcvTimeout(int ms) { zmq_setsockopt(sock_, ZMQ_RCVTIMEO, &ms, sizeof ms); }

 private:
  void* sock_;
};

// A station pushing to `pull_port` and a subscriber on `pub_port`.
struct Stations {
  void* ctx = zmq_ctx_new();
  std::unique_ptr<Socket> push, sub;
  Stations(uint16_t pull_port, uint16_t pub_port) {
    push = std::make_unique<Socket>(ctx, ZMQ_PUSH);
    sub = std::make_unique<Socket>(ctx, ZMQ_SUB);
    push->Connect(pull_port);
    sub->Connect(pub_port);
    sub->SetRcvTimeout(200);
  }
  ~Stations() {
    push.reset();
    sub.reset();
    zmq_ctx_term(ctx);
  }
  // Pushes until a frame comes back: the subscriber has joined.
  bool Join(const std::string& probe) {
    for (int i = 0; i < 100; ++i) {
      zmq_send(push->get(), probe.data(), probe.size(), 0);
      zmq_msg_t m;
      zmq_msg_init(&m);
      const bool got = zmq_msg_recv(&m, sub->get(), 0) >= 0;
      zmq_msg_close(&m);
      if (got) {
        Drain();
        return true;
      }
    }
    return false;
  }
  void Drain() {
    zmq_msg_t m;
    zmq_msg_init(&m);
    while (zmq_msg_recv(&m, sub->get(), 0) >= 0) {
    }
    zmq_msg_close(&m);
  }
};

struct Throughput {
  double per_second = 0;
  int received = 0;
  // Processor time of the whole process (every thread: stations, sockets,
  // relay, logs, jobs) per message sent. Less at the mercy of other work on
  // the machine than the rate.
  double cpu_us_per_message = 0;
};

// Processor time of the process's threads by name (clock ticks), to show
// what the relay run's time goes to.
std::map<std::string, long> CpuTicksByThreadName() {
  std::map<std::string, long> ticks;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::ifstream stat(task.path() / "stat");
    std::string name, line;
    if (!std::getline(comm, name) || !std::getline(stat, line)) continue;
    // Fields after the parenthesised name: state is the 3rd, utime the 14th.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    ticks[name] += utime + stime;
  }
  return ticks;
}

void PrintCpuByThread(const std::map<std::string, long>& before, const std::map<std::string, long>& after,
                      size_t messages) {
  const double us_per_tick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [name, t] : after) {
    const auto it = before.find(name);
    const long used = t - (it == before.end() ? 0 : it->second);
    if (used > 0) rows.push_back({used * us_per_tick / static_cast<double>(messages), name});
  }
  std::sort(rows.rbegin(), rows.rend());
  std::printf("  cpu by thread (us/msg):");
  for (const auto& [us, name] : rows) std::printf("  %s %.1f", name.c_str(), us);
  std::printf("\n");
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Pushes `count` messages as fast as the PULL side takes them while the
// subscriber counts; ends 500 ms after the last frame arrived.
Throughput RunThroughput(Stations& st, const std::vector<std::string>& messages) {
  std::atomic<int> received{0};
  std::atomic<int64_t> last_ns{0};
  std::thread reader([&] {
    zmq_msg_t m;
    zmq_msg_init(&m);
    int idle = 0;
    while (idle < 10) {
      if (zmq_msg_recv(&m, st.sub->get(), 0) >= 0) {
        last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (received.fetch_add(1, std::memory_order_relaxed) + 1 == static_cast<int>(messages.size())) break;
        idle = 0;
      } else if (received.load() > 0 || ++idle > 50) {
        ++idle;
      }
    }
    zmq_msg_close(&m);
  });
  const double cpu_start = ProcessCpuSeconds();
  const auto start = Clock::now();
  for (const std::string& msg : messages) zmq_send(st.push->get(), msg.data(), msg.size(), 0);
  reader.join();
  Throughput t;
  t.cpu_us_per_message = (ProcessCpuSeconds() - cpu_start) * 1e6 / static_cast<double>(messages.size());
  t.received = received.load();
  const double seconds = static_cast<double>(last_ns.load() - start.time_since_epoch().count()) / 1e9;
  t.per_second = seconds > 0 ? t.received / seconds : 0;
  return t;
}

struct Latency {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  int received = 0, sent = 0;
};

Latency RunLatency(Stations& st, int64_t stamp, int rate, std::chrono::seconds span) {
  const int count = static_cast<int>(rate * span.count());
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) messages.push_back(AccountMessage(stamp, i));
  std::vector<int64_t> sent_ns(static_cast<size_t>(count), 0);
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(count));
  std::thread reader([&] {
    zmq_msg_t m;
    zmq_msg_init(&m);
    int idle = 0;
    while (idle < 5) {
      if (zmq_msg_recv(&m, st.sub->get(), 0) >= 0) {
        const int64_t now = Clock::now().time_since_epoch().count();
        const int seq = SeqOf(static_cast<const char*>(zmq_msg_data(&m)), zmq_msg_size(&m));
        if (seq >= 0 && seq < count)
          latencies.push_back(static_cast<double>(now - sent_ns[static_cast<size_t>(seq)]) / 1e6);
        idle = 0;
      } else {
        ++idle;
      }
    }
    zmq_msg_close(&m);
  });
  const auto start = Clock::now();
  const auto step = std::chrono::nanoseconds(1000000000 / rate);
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + step * i);
    sent_ns[static_cast<size_t>(i)] = Clock::now().time_since_epoch().count();
    zmq_send(st.push->get(), messages[static_cast<size_t>(i)].data(), messages[static_cast<size_t>(i)].size(), 0);
  }
  reader.join();
  Latency l;
  l.sent = count;
  l.received = static_cast<int>(latencies.size());
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    l.p50_ms = latencies[latencies.size() / 2];
    l.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    l.max_ms = latencies.back();
  }
  return l;
}

// Bursts of `burst` messages, each drained before the next: all must arrive.
int RunBursts(Stations& st, int64_t stamp, int bursts, int burst, int& sent) {
  int received = 0;
  sent = 0;
  for (int b = 0; b < bursts; ++b) {
    for (int i = 0; i < burst; ++i) {
      const std::string msg = AccountMessage(stamp, i);
      zmq_send(st.push->get(), msg.data(), msg.size(), 0);
      ++sent;
    }
    // Until the whole burst is in, or two seconds pass without a frame.
    zmq_msg_t m;
    zmq_msg_init(&m);
    for (int got = 0, idle = 0; got < burst && idle < 10;) {
      if (zmq_msg_recv(&m, st.sub->get(), 0) >= 0) {
        ++got;
        ++received;
        idle = 0;
      } else {
        ++idle;
      }
    }
    zmq_msg_close(&m);
  }
  return received;
}

// libzmq tells a PUB that its pipe's messages were read only every half
// high-water mark (500 of the default 1000), so after earlier traffic a PUB
// may take a pipe holding fewer than 1000 messages for full and drop. The
// bursts run against the bare forwarder too: what the PUB drops there is the
// socket's doing, not the relay's.
constexpr int kBurstSizes[] = {500, 900};
struct BurstCount {
  int sent = 0, received = 0;
};
using BurstCounts = std::array<BurstCount, std::size(kBurstSizes)>;

BurstCounts RunBurstSizes(Stations& st, int64_t stamp) {
  BurstCounts counts;
  for (size_t k = 0; k < counts.size(); ++k)
    counts[k].received = RunBursts(st, stamp, 10, kBurstSizes[k], counts[k].sent);
  return counts;
}

// PULL to PUB without parsing, on its own thread.
class BareForwarder {
 public:
  BareForwarder(uint16_t pull_port, uint16_t pub_port)
      : ctx_(zmq_ctx_new()), pull_(ctx_, ZMQ_PULL), pub_(ctx_, ZMQ_PUB) {
    pull_.Bind(pull_port);
    pub_.Bind(pub_port);
    pull_.SetRcvTimeout(100);
    thread_ = std::thread([this] {
      zmq_msg_t m;
      zmq_msg_init(&m);
      while (!stop_.load()) {
        if (zmq_msg_recv(&m, pull_.get(), 0) >= 0) zmq_msg_send(&m, pub_.get(), 0);
      }
      zmq_msg_close(&m);
    });
  }
  ~BareForwarder() {
    stop_ = true;
    thread_.join();
  }

 private:
  void* ctx_;
  Socket pull_, pub_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The throughput run again with the monitoring endpoint open in the process
// and `clients` scrapers at work on it from before the first push to after
// the last receive.
Throughput RunThroughputScraped(Stations& st, const std::vector<std::string>& messages, int clients,
                                kirv::bench::ScrapeCount& count) {
  kirv::TMetricsEndpoint endpoint("127.0.0.1", 0);
  if (!endpoint.Start()) {
    std::printf("the monitoring endpoint cannot be bound\n");
    return {};
  }
  kirv::bench::MetricsScrapers scrapers(endpoint.BoundPort(), clients);
  // Every client has had a first answer, so the scrapes are under way.
  for (int i = 0; i < 500 && scrapers.Answered() < clients; ++i) std::this_thread::sleep_for(10ms);
  const Throughput t = RunThroughput(st, messages);
  scrapers.Stop();
  count = {scrapers.Answered(), scrapers.Failed()};
  return t;
}

void PrintThroughput(const char* name, const Throughput& t, size_t sent) {
  std::printf("%-28s %10.0f msg/s  received %d of %zu (lost %zu)  process cpu %.1f us/msg\n", name, t.per_second,
              t.received, sent, sent - static_cast<size_t>(t.received), t.cpu_us_per_message);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kirv;
  int count = 50000;
  bool with_log = true;
  bool with_jobs = true;
  int scrapers = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--scrapers" && i + 1 < argc) {
      scrapers = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--no-log") {
      with_log = false;
    } else if (arg == "--no-jobs") {
      with_jobs = false;
    } else {
      count = std::max(1000, std::atoi(argv[i]));
    }
  }
  const int64_t stamp = GetTimestampMs();
  std::vector<std::string> messages;
  for (int i = 0; i < count; ++i) messages.push_back(AccountMessage(stamp, i));
  std::printf("message %zu bytes, %d messages per throughput run\n", messages[0].size(), count);

  // The bare forwarder.
  Throughput bare;
  BurstCounts bare_bursts;
  {
    const uint16_t pull_port = FreePort(), pub_port = FreePort();
    BareForwarder forwarder(pull_port, pub_port);
    Stations st(pull_port, pub_port);
    if (!st.Join(messages[0])) return 1;
    bare = RunThroughput(st, messages);
    st.Drain();
    bare_bursts = RunBurstSizes(st, GetTimestampMs());
  }
  PrintThroughput("bare PULL->PUB forwarder", bare, messages.size());

  // The relay, with the service's logs, station list, pool and cache.
  const std::string log_folder = (std::filesystem::temp_directory_path() / "kirv-relay-bench").string();
  std::filesystem::remove_all(log_folder);
  std::filesystem::create_directories(log_folder);
  THSLog::Options log_options;
  log_options.folder = log_folder;
  auto sys_log = std::make_unique<THSLog>("SYS.log", false, true, log_options);
  auto zmq_log = std::make_unique<THSLog>("ZMQ.log", false, true, log_options);
  testing::TestProcessObjects objects;
  if (with_log) objects.Install(GSysLog, sys_log.get()).Install(GZmqLog, zmq_log.get());
  if (with_jobs) CreateWorkers();
  // The account the messages change is cached, as in the service.
  auto business = std::make_unique<TBusiness>();
  {
    TTransCacheData account;
    account.AccountID = "20315";
    account.Rver = "00000000000A3F20";
    TTransCacheItem item(account);
    TCardData card_data;
    card_data.AccountID = "20315";
    card_data.SerialNo = "5E3A9C17";
    TCardItem card(card_data);
    TPurseData purse_data;
    purse_data.AccountID = "20315";
    purse_data.PurseCode = 1;
    purse_data.PurseID = "2031501";
    TPurseArr purses;
    purses[1] = std::make_shared<TPurseSingleItem>(purse_data);
    if (!business->AddTransCache("5E3A9C17", "20315", &item, &card, purses, false)) {
      std::printf("the bench account cannot be cached\n");
    }
  }
  objects.Install(GBusiness, business.get());
  auto stations = std::make_unique<TStations>();
  auto pull = std::make_unique<TPullServer>();
  auto pub = std::make_unique<TPubServer>();
  pull->SetPort(FreePort());
  pub->SetPort(FreePort());
  if (!pull->Start() || !pub->Start()) return 1;
  objects.Install(GStations, stations.get()).Install(GPullServer, pull.get()).Install(GPubServer, pub.get());
  auto relay = StartThread<TZeroMQThread>(false);
  Throughput relayed, scraped;
  bench::ScrapeCount scrape_count;
  std::function<void()> cpu_by_thread;
  Latency latency;
  BurstCounts bursts;
  {
    Stations st(pull->Port(), pub->Port());
    if (!st.Join(messages[0])) return 1;
    const auto ticks_before = CpuTicksByThreadName();
    relayed = RunThroughput(st, messages);
    cpu_by_thread = [&, ticks_before, ticks_after = CpuTicksByThreadName()] {
      PrintCpuByThread(ticks_before, ticks_after, messages.size());
    };
    st.Drain();
    if (scrapers > 0) {
      scraped = RunThroughputScraped(st, messages, scrapers, scrape_count);
      st.Drain();
    }
    // The latency is that of a relay at work, not of one still catching up
    // with the throughput run: its cache jobs applied, its rolled-over logs
    // compressed.
    for (int i = 0; i < 3000 && GWorkers != nullptr && GWorkers->PendingCount(kUpdateCacheFromZMQKind) > 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(2s);
    latency = RunLatency(st, GetTimestampMs(), 2000, 5s);
    st.Drain();
    bursts = RunBurstSizes(st, GetTimestampMs());
  }
  PrintThroughput("relay thread", relayed, messages.size());
  if (cpu_by_thread) cpu_by_thread();
  std::printf("relay / bare                 %10.1f %%  (target >= 25 %%)\n",
              bare.per_second > 0 ? 100.0 * relayed.per_second / bare.per_second : 0.0);
  if (scrapers > 0) {
    PrintThroughput("relay thread, /metrics scraped", scraped, messages.size());
    std::printf(
        "scraped relay / bare         %10.1f %%  (target >= 25 %%)  %d clients: %lld scrapes answered, %lld failed\n",
        bare.per_second > 0 ? 100.0 * scraped.per_second / bare.per_second : 0.0, scrapers,
        static_cast<long long>(scrape_count.answered), static_cast<long long>(scrape_count.failed));
  }
  std::printf(
      "latency at 2000 msg/s        p50 %.3f ms  p99 %.3f ms  max %.3f ms  (%d of %d received; target p99 <= 2 ms)\n",
      latency.p50_ms, latency.p99_ms, latency.max_ms, latency.received, latency.sent);
  for (size_t k = 0; k < bursts.size(); ++k) {
    std::printf("bursts of %d (< PUB HWM)    received %d of %d  (bare forwarder: %d of %d)\n", kBurstSizes[k],
                bursts[k].received, bursts[k].sent, bare_bursts[k].received, bare_bursts[k].sent);
  }
  std::printf("pool refused applications    %lld   (logs %s, cache jobs %s)\n",
              static_cast<long long>(relay->RefusedJobs()), with_log ? "on" : "off", with_jobs ? "on" : "off");

  relay.reset();
  FreeWorkers();
  objects.Restore();
  pull.reset();
  pub.reset();
  zmq_log.reset();
  sys_log.reset();
  std::filesystem::remove_all(log_folder);
  return 0;
}
