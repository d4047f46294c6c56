// The monitoring endpoint over cpp-httplib, and the figures read at a scrape.
#include "host/metrics_endpoint.h"

#include <httplib.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "common/figures.h"
#include "common/job_pool.h"
#include "common/log.h"
#include "common/platform/process.h"
#include "common/platform/tcp_socket.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "comm/http_connection.h"
#include "comm/http_listen_queue.h"
#include "common/line_throttle.h"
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

namespace {

void ServeFigures(const httplib::Request&, httplib::Response& res) {
  // Scrapes are read one at a time, whatever the number of connections:
  // a flood of them cannot take the processors from the relay.
  static std::mutex render_lock;
  std::string text;
  {
    std::lock_guard g(render_lock);
    text = RenderFigures();
  }
  res.set_content(std::move(text), kFiguresContentType);
}

void ServeHealth(const httplib::Request&, httplib::Response& res) {
  const THealth health = CheckHealth();
  res.status = health.status;
  res.set_content(health.text + "\n", "text/plain; charset=utf-8");
}

// The endpoint's pages, all read with GET; anything else gets 404.
struct TRoute {
  const char* path;
  void (*serve)(const httplib::Request&, httplib::Response&);
};
void ServeStatusPage(const httplib::Request&, httplib::Response& res) {
  res.set_content(RenderStatusPage(TakeStatusSnapshot()), "text/html; charset=utf-8");
}

constexpr TRoute kRoutes[] = {{"/metrics", ServeFigures}, {"/health", ServeHealth}, {"/", ServeStatusPage}};

// What a request may be before it is routed: only GET, with a head of at
// most kMaxHeaderLines lines. A refused request's body is never read.
httplib::Server::HandlerResponse CheckRequest(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") {
    res.status = 405;
    res.set_header("Allow", "GET");
  } else if (req.headers.size() > TMetricsEndpoint::kMaxHeaderLines) {
    res.status = 431;
  } else {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  res.set_header("Connection", "close");
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

struct TMetricsEndpoint::Server {
  TBoundedHttpServer http;
  THttpListenQueue listen_queue;
  std::thread thread;
  std::mutex refused_lock;                             // refusals come from the listening thread and the workers
  TLineThrottle refused_log{std::chrono::minutes(1)};  // guarded by refused_lock
};

TMetricsEndpoint::TMetricsEndpoint(std::string bind, int port) : bind_(std::move(bind)), port_(port) {}

TMetricsEndpoint::~TMetricsEndpoint() { Stop(); }

bool TMetricsEndpoint::Start() {
  if (server_ != nullptr) return bound_port_ != 0;
  server_ = std::make_unique<Server>();
  TBoundedHttpServer& http = server_->http;
  // A request is its head alone (no page takes a body): a silent client is
  // let go after kIdleTimeout, a trickling one at kRequestDeadline.
  THttpConnectionLimits limits;
  limits.max_bytes = kMaxRequestBytes;
  limits.io_timeout = kIdleTimeout;
  limits.request_deadline = kRequestDeadline;
  http.SetConnectionLimits(limits);
  http.ServeAtMost(kMaxConnections, kMaxConnectionsPerAddress, [s = server_.get(), bind = bind_, port = port_] {
    FigureAdd(TFigure::MetricsConnectionsRefused);
    uint64_t left_out = 0;
    std::lock_guard g(s->refused_lock);
    if (s->refused_log.Pass(std::chrono::steady_clock::now(), left_out))
      LogTo(GSysLog, StrFmt("监控端口 %s:%d 连接已满(%zu) - 拒绝", bind.c_str(), port, kMaxConnections) +
                         LeftOutSuffix(left_out));
  });
  // httplib's default shares the port (SO_REUSEPORT) with any process of
  // the same user that binds it too, which would then get part of the
  // scrapes. Only a restart's bind over connections still closing is allowed.
  server_->listen_queue.Install(http, [](socket_t sock) { platform::AllowAddressReuse(sock); });
  http.set_pre_routing_handler(CheckRequest);
  for (const TRoute& route : kRoutes) http.Get(route.path, route.serve);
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
