// The communication service host on cpp-httplib and the Asio TCP server.
#include "comm/comm_service.h"

#include <httplib.h>

#include <algorithm>
#include <exception>

#include "comm/http_connection.h"
#include "comm/http_gzip.h"
#include "common/app_state.h"
#include "common/log.h"
#include "common/text.h"

namespace kirv {

namespace {

// The gateway path as a regular expression that matches exactly that path.
std::string LiteralPattern(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Gzips a reply the client accepts gzip for, whatever else it offers.
void CompressReply(const httplib::Request& req, httplib::Response& res) {
  if (res.body.size() <= kGzipMinBody || res.has_header("Content-Encoding")) return;
  bool accepted = false;
  const size_t n = req.get_header_value_count("Accept-Encoding");
  for (size_t i = 0; i < n && !accepted; ++i) accepted = AcceptsGzip(req.get_header_value("Accept-Encoding", i));
  if (!accepted) return;
  std::string packed;
  if (!GzipCompress(res.body, packed)) return;
  res.body = std::move(packed);
  res.set_header("Content-Encoding", "gzip");
  res.set_header("Vary", "Accept-Encoding");
}

// A body a request announces: a length above 0 or any transfer coding.
bool AnnouncesBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

// Answers a request whose body is left unread. The connection must close with
// the answer: what is left of the body would otherwise be read as the next
// request.
void RefuseBody(httplib::Response& res, int status) {
  res.status = status;
  res.body.clear();
  res.set_header("Connection", "close");
}

// Counts the bytes of one request body as the server hands them over, which
// is after it has undone any Content-Encoding: inflated bytes count.
class TBodyBudget {
 public:
  explicit TBodyBudget(size_t limit) : FLeft(limit) {}
  // False once more than the limit has arrived; reading then stops.
  bool Take(size_t len) {
    if (len > FLeft) {
      FOver = true;
      return false;
    }
    FLeft -= len;
    return true;
  }
  bool Over() const { return FOver; }

 private:
  size_t FLeft;
  bool FOver = false;
};

// Reads the body of a POST to the gateway into `full`: a URL-encoded form's
// fields, a multipart form's parts, or the plain body. False when the body
// was refused or broken; res then holds the answer.
bool ReadGatewayBody(const httplib::Request& req, const httplib::ContentReader& content_reader, httplib::Request& full,
                     httplib::Response& res) {
  TBodyBudget budget(TCommService::kUploadLimit);
  bool read = false;
  if (req.is_multipart_form_data()) {
    httplib::MultipartFormDataItems items;
    read = content_reader(
        [&](const httplib::MultipartFormData& item) {
          if (!budget.Take(item.name.size() + item.filename.size() + item.content_type.size())) return false;
          items.push_back(item);
          return true;
        },
        [&](const char* data, size_t len) {
          if (!budget.Take(len)) return false;
          items.back().content.append(data, len);
          return true;
        });
    if (read) {
      for (auto& item : items) full.files.emplace(item.name, item);
    }
  } else {
    read = content_reader([&](const char* data, size_t len) {
      if (!budget.Take(len)) return false;
      full.body.append(data, len);
      return true;
    });
    if (read && req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
      httplib::detail::parse_query_text(full.body, full.params);
    }
  }
  if (read) return true;
  // The server itself answers 413 for a declared length over the limit.
  RefuseBody(res, budget.Over() || res.status == 413 ? 413 : 400);
  return false;
}

}  // namespace

std::string RequestParam(const httplib::Request& Request, const std::string& name) {
  if (Request.has_param(name.c_str())) return Request.get_param_value(name.c_str());
  if (Request.has_file(name.c_str())) return Request.get_file_value(name.c_str()).content;
  return std::string();
}

TCommService::TCommService(uint16_t HttpPort, uint16_t SocketPort)
    : FHttpPort(HttpPort),
      FSocketPort(SocketPort),
      FHttpServer(std::make_unique<TBoundedHttpServer>()),
      FTcpServer(std::make_unique<TTcpServer>(kTaskWorkers)) {
  // The server takes ownership of the queue it is handed.
  FHttpServer->new_task_queue = [] { return new httplib::ThreadPool(kTaskWorkers); };
  FHttpServer->set_payload_max_length(kUploadLimit);
  FHttpListenQueue.Install(*FHttpServer);
  FHttpServer->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return RefuseBeforeBody(req, res) ? httplib::Server::HandlerResponse::Handled
                                      : httplib::Server::HandlerResponse::Unhandled;
  });
  SetHttpTimeouts(kDefaultHttpIoTimeout, kDefaultHttpRequestDeadline);
  FTcpServer->SetPort(SocketPort);
  FProcList.reserve(331);
}

TCommService::~TCommService() {
  Stop();
  FTcpServer.reset();
  FHttpServer.reset();
  FProcList.clear();
}

void TCommService::SetBindAddress(std::string address) {
  FTcpServer->SetBindAddress(address);
  FBindAddress = std::move(address);
}

void TCommService::SetHttpTimeouts(std::chrono::milliseconds io_timeout, std::chrono::milliseconds request_deadline) {
  THttpConnectionLimits limits = FHttpServer->ConnectionLimits();
  limits.io_timeout = std::max(io_timeout, std::chrono::milliseconds(1));
  limits.request_deadline = std::max(request_deadline, std::chrono::milliseconds(1));
  FHttpServer->SetConnectionLimits(limits);
}

bool TCommService::RefuseBeforeBody(const httplib::Request& req, httplib::Response& res) const {
  // The server itself reads a chunked body or one without a length into
  // memory for any route that is not the gateway's POST, with no limit.
  const bool gateway_post = req.method == "POST" && req.path == FGatewayPath && !FGatewayPath.empty();
  if (!gateway_post && AnnouncesBody(req)) {
    RefuseBody(res, req.path == FGatewayPath ? 400 : 404);
    return true;
  }
  // A declared length over the limit is left to the server: it reads the
  // body without keeping it (within the connection's budget) so that a
  // client that sends before it listens still gets its 413.
  return false;
}

void TCommService::RegHttpProc(const std::string& URI, THttpRequest Proc) {
  if (URI.empty() || !Proc) return;
  FProcList[LowerAscii(URI)] = std::move(Proc);
}

void TCommService::RegSocketProc(TOnRecvBuffer OnRecvBuffer, TOnAccept OnAccept, TOnDisAccept OnDisAccept) {
  FTcpServer->SetEvents(std::move(OnRecvBuffer), std::move(OnAccept), std::move(OnDisAccept));
}

void TCommService::SetTerminalLimits(size_t max_connections, std::chrono::milliseconds idle_timeout) {
  FTcpServer->SetLimits(max_connections, idle_timeout);
}

bool TCommService::TcpActive() const { return FTcpServer->Active(); }

uint16_t TCommService::TcpBoundPort() const { return FTcpServer->BoundPort(); }

void TCommService::ListenHttp() {
  // Only the gateway path is routed; every other path gets the server's 404.
  if (!FRouted || FRoutedPath != FGatewayPath) {
    if (!FGatewayPath.empty()) {
      const std::string pattern = LiteralPattern(FGatewayPath);
      FHttpServer->Get(pattern, [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); });
      // Bodies are read here rather than by the server, which refuses
      // URL-encoded forms above 8 KiB; the upload limit still applies.
      FHttpServer->Post(pattern, [this](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& content_reader) {
        httplib::Request full = req;
        if (ReadGatewayBody(req, content_reader, full, res)) Dispatch(full, res);
      });
    }
    FRouted = true;
    FRoutedPath = FGatewayPath;
  }
  bool bound = false;
  if (FHttpPort == 0) {
    const int port = FHttpServer->bind_to_any_port(FBindAddress);
    bound = port > 0;
    if (bound) FHttpBoundPort = static_cast<uint16_t>(port);
  } else {
    bound = FHttpServer->bind_to_port(FBindAddress, FHttpPort);
    if (bound) FHttpBoundPort = FHttpPort;
  }
  if (!bound) return;
  FHttpListenQueue.Widen();
  FHttpServer->Resume();
  FHttpOpen = true;
  FHttpListenDone = false;
  FHttpThread = std::thread([this] {
    FHttpServer->listen_after_bind();
    FHttpListenDone = true;
  });
  // The server only takes a stop once its accept loop runs; wait for that so
  // a Stop right after Start cannot be lost.
  while (!FHttpServer->is_running() && !FHttpListenDone.load()) std::this_thread::yield();
}

void TCommService::Start() {
  if (!FHttpOpen.load()) ListenHttp();
  // An open port is logged as bound (a configured 0 takes any free port).
  const bool http = FHttpOpen.load();
  LogTo(GSysLog,
        StrFmt(http ? "Http端口[%d]开启成功" : "Http端口[%d]开启失败", http ? FHttpBoundPort.load() : FHttpPort));
  if (!FTcpServer->Active()) FTcpServer->Open();
  const bool tcp = FTcpServer->Active();
  LogTo(GSysLog,
        StrFmt(tcp ? "TCP端口[%d]开启成功" : "TCP端口[%d]开启失败", tcp ? FTcpServer->BoundPort() : FSocketPort));
  FActive = true;
}

void TCommService::Stop() {
  FActive = false;
  if (FHttpOpen.exchange(false)) {
    // Closes the listening socket; the workers finish the requests they
    // hold (a client still sending is not waited for) and the connections
    // close with them.
    FHttpServer->BeginStop();
    FHttpServer->stop();
    if (FHttpThread.joinable()) FHttpThread.join();
    FHttpBoundPort = 0;
  }
  if (FTcpServer->Active()) FTcpServer->Close();
}

void TCommService::Dispatch(const httplib::Request& Request, httplib::Response& Response) {
  try {
    if (Request.path != FGatewayPath || FGatewayPath.empty() || GAppRun == nullptr) {
      Response.status = 404;
      return;
    }
    const auto validation = FProcList.find("validation");
    if (validation != FProcList.end() && !validation->second(Request, Response)) {
      CompressReply(Request, Response);
      return;
    }
    const auto handler = FProcList.find(LowerAscii(RequestParam(Request, "method")));
    if (handler == FProcList.end()) {
      Response.status = 404;
      return;
    }
    handler->second(Request, Response);
    CompressReply(Request, Response);
  } catch (const std::exception& e) {
    LogTo(GDbgLog, StrFmt("HttpSVR Dispatch Err - %s", e.what()));
    Response.status = 500;
    Response.body.clear();
  }
}

}  // namespace kirv
