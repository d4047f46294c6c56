// The monitoring endpoint over cpp-httplib, and the figures read at a scrape.
#include "host/metrics_endpoint.h"

#include <httplib.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "common/figures.h"
#include "common/job_pool.h"
#include "common/log.h"
#include "common/platform/process.h"
#include "common/platform/tcp_socket.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "comm/http_listen_queue.h"
#include "host/status_page.h"
#include "threads/thread_progress.h"
#include "db/sql_conn_pool.h"
#include "messaging/messaging_globals.h"
#include "messaging/stations.h"
#include "messaging/zmq_endpoints.h"
#include "threads/background_jobs.h"

namespace kirv {
namespace {

constexpr const char* kFiguresContentType = "text/plain; version=0.0.4; charset=utf-8";

// Uptime counts from the first use of this file's statics, which the
// process makes while it starts.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

void AppendRelayFigures(std::string& out) {
  AppendFigureText(out, "kirv_stations_heard", "Stations the relay has heard from (at most 1024 are recorded).",
                   "gauge", "", GStations != nullptr ? GStations->Count() : 0);
  const size_t waiting = GWorkers != nullptr ? GWorkers->PendingCount(kUpdateCacheFromZMQKind) : 0;
  AppendFigureText(out, "kirv_station_applications_waiting",
                   "Station account messages waiting to be applied to the cache.", "gauge", "",
                   static_cast<double>(waiting));
}

void AppendPoolFigures(std::string& out) {
  // Both counts are read apart: a connection moving between them may show
  // in neither or both for one scrape.
  const TSQLConnPool* pool = GSQLPool;
  const int lent = pool != nullptr ? pool->PoolCount() : 0;
  const int idle = pool != nullptr ? pool->IdleCount() : 0;
  AppendFigureText(out, "kirv_db_connections_open", "Pooled database connections, lent or waiting.", "gauge", "",
                   lent + idle);
  AppendFigureText(out, "kirv_db_connections_lent", "Pooled database connections lent to operations in progress.",
                   "gauge", "", lent);
}

void AppendLogFigures(std::string& out) {
  struct Family {
    const char* name;
    const char* help;
    const char* type;
    uint64_t TLogFigures::*field;
  };
  static constexpr Family kFamilies[] = {
      {"kirv_log_lines_written_total", "Lines written to the log's files.", "counter", &TLogFigures::lines_written},
      {"kirv_log_lines_dropped_total", "Lines lost: no file could be opened or a write failed.", "counter",
       &TLogFigures::lines_dropped},
      {"kirv_log_written_bytes_total", "Bytes written to the log's files (UTF-16LE).", "counter",
       &TLogFigures::bytes_written},
      {"kirv_log_roll_overs_total", "Files rolled over at a day change or at the size limit.", "counter",
       &TLogFigures::roll_overs},
  };
  const std::pair<const char*, THSLog*> logs[] = {
      {"SYS", GSysLog}, {"DBG", GDbgLog}, {"ZMQ", GZmqLog}, {"SQL", GSqlLog}};
  for (const Family& family : kFamilies) {
    bool first = true;
    for (const auto& [name, log] : logs) {
      if (log == nullptr) continue;
      AppendFigureText(out, family.name, family.help, family.type, StrFmt("log=\"%s\"", name),
                       static_cast<double>(log->Figures().*family.field), first);
      first = false;
    }
  }
}

void AppendProcessFigures(std::string& out) {
  double resident = 0;
  try {
    // The full figure: the status line's 32-bit one wraps past 4 GiB.
    resident = static_cast<double>(platform::ResidentSetBytes());
  } catch (const std::exception&) {
    // Unreadable: shown as 0 rather than failing the scrape.
  }
  AppendFigureText(out, "kirv_process_resident_memory_bytes", "Resident memory of the process.", "gauge", "", resident);
  const auto up = std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  AppendFigureText(out, "kirv_process_uptime_seconds", "Seconds since the process started.", "gauge", "", up);
  for (size_t k = 0; k < kWatchedThreadCount; ++k) {
    const auto thread = static_cast<TWatchedThread>(k);
    AppendFigureText(out, "kirv_thread_passes_total", "Passes of the long-running worker threads.", "counter",
                     StrFmt("thread=\"%s\"", WatchedThreadName(thread)),
                     static_cast<double>(ThreadProgress(thread).passes.load(std::memory_order_relaxed)), k == 0);
  }
}

bool Bound(const TZmqEndpoint* endpoint) { return endpoint != nullptr && endpoint->Active(); }

// "endpoint not bound", with the ports whose bind is being retried.
std::string NotBoundText() {
  std::string text = "endpoint not bound";
  const char* separator = ": ";
  for (const auto& [name, endpoint] : {std::pair<const char*, const TZmqEndpoint*>{"PUB", GPubServer},
                                       std::pair<const char*, const TZmqEndpoint*>{"PULL", GPullServer}}) {
    if (endpoint == nullptr || endpoint->Active()) continue;
    text += StrFmt("%s%s port %d waits", separator, name, static_cast<int>(endpoint->Port()));
    separator = ", ";
  }
  return text;
}

}  // namespace

std::string RenderFigures() {
  std::string out;
  out.reserve(16 * 1024);
  AppendTableFigures(out, FigureNowMs());
  AppendRelayFigures(out);
  AppendPoolFigures(out);
  AppendLogFigures(out);
  AppendProcessFigures(out);
  return out;
}

THealth CheckHealth() {
  if (FigureValue(TFigure::LoadsSucceeded) == 0) return {503, "waiting for the database"};
  const TThreadProgress& relay = ThreadProgress(TWatchedThread::Relay);
  if (!Bound(GPullServer) || !Bound(GPubServer) || relay.instances.load(std::memory_order_relaxed) == 0)
    return {503, NotBoundText()};
  if (FigureValue(TFigure::ServicePaused) != 0 || relay.paused.load(std::memory_order_relaxed)) return {503, "paused"};
  return {200, "ok"};
}

struct TMetricsEndpoint::Server {
  httplib::Server http;
  THttpListenQueue listen_queue;
  std::thread thread;
};

TMetricsEndpoint::TMetricsEndpoint(std::string bind, int port) : bind_(std::move(bind)), port_(port) {}

TMetricsEndpoint::~TMetricsEndpoint() { Stop(); }

bool TMetricsEndpoint::Start() {
  if (server_ != nullptr) return bound_port_ != 0;
  server_ = std::make_unique<Server>();
  httplib::Server& http = server_->http;
  // A monitoring client that stalls must not hold a worker of the endpoint.
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  http.set_keep_alive_max_count(1);
  // One worker: a scrape takes a fraction of a millisecond and a monitoring
  // server asks every few seconds, so more would only let a flood of
  // scrapes take the processors from the relay. The server owns the queue.
  http.new_task_queue = [] { return new httplib::ThreadPool(1); };
  // httplib's default shares the port (SO_REUSEPORT) with any process of
  // the same user that binds it too, which would then get part of the
  // scrapes. Only a restart's bind over connections still closing is allowed.
  server_->listen_queue.Install(http, [](socket_t sock) { platform::AllowAddressReuse(sock); });
  http.Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(RenderFigures(), kFiguresContentType);
  });
  http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(RenderStatusPage(TakeStatusSnapshot()), "text/html; charset=utf-8");
  });
  http.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    const THealth health = CheckHealth();
    res.status = health.status;
    res.set_content(health.text + "\n", "text/plain; charset=utf-8");
  });
  const int bound = port_ == 0 ? http.bind_to_any_port(bind_) : (http.bind_to_port(bind_, port_) ? port_ : -1);
  if (bound <= 0) {
    LogTo(GSysLog, StrFmt("监控端口 %s:%d 启动 - Err", bind_.c_str(), port_));
    server_.reset();
    return false;
  }
  server_->listen_queue.Widen();
  bound_port_ = bound;
  server_->thread = std::thread([s = server_.get()] { s->http.listen_after_bind(); });
  // httplib's stop finds nothing to stop before the serving loop runs: a
  // Stop that came earlier would leave the join waiting for ever.
  for (int i = 0; i < 5000 && !http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  LogTo(GSysLog, StrFmt("监控端口 %s:%d 启动 - OK", bind_.c_str(), bound_port_));
  return true;
}

void TMetricsEndpoint::Stop() {
  if (server_ == nullptr) return;
  server_->http.stop();
  if (server_->thread.joinable()) server_->thread.join();
  server_.reset();
  bound_port_ = 0;
}

}  // namespace kirv
