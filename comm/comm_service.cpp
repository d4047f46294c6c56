// The communication service host on cpp-httplib and the Asio TCP server.
#include "comm/comm_service.h"

#include <httplib.h>

#include <exception>

#include "comm/http_gzip.h"
#include "comm/run_owner.h"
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

}  // namespace

std::string RequestParam(const httplib::Request& Request, const std::string& name) {
  if (Request.has_param(name.c_str())) return Request.get_param_value(name.c_str());
  if (Request.has_file(name.c_str())) return Request.get_file_value(name.c_str()).content;
  return std::string();
}

TCommService::TCommService(uint16_t HttpPort, uint16_t SocketPort)
    : FHttpPort(HttpPort),
      FSocketPort(SocketPort),
      FHttpServer(std::make_unique<httplib::Server>()),
      FTcpServer(std::make_unique<TTcpServer>(kTaskWorkers)) {
  // The server takes ownership of the queue it is handed.
  FHttpServer->new_task_queue = [] { return new httplib::ThreadPool(kTaskWorkers); };
  FHttpServer->set_payload_max_length(kUploadLimit);
  // The server cannot drop an idle kept-alive connection on Stop; it notices
  // only when the connection's idle time runs out. Keep that short so Stop
  // disconnects every client within about a second.
  FHttpServer->set_keep_alive_timeout(1);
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

void TCommService::RegHttpProc(const std::string& URI, THttpRequest Proc) {
  if (URI.empty() || !Proc) return;
  FProcList[LowerAscii(URI)] = std::move(Proc);
}

void TCommService::RegSocketProc(TOnRecvBuffer OnRecvBuffer, TOnAccept OnAccept, TOnDisAccept OnDisAccept) {
  FTcpServer->SetEvents(std::move(OnRecvBuffer), std::move(OnAccept), std::move(OnDisAccept));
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
        if (req.is_multipart_form_data()) {
          httplib::MultipartFormDataItems items;
          content_reader(
              [&](const httplib::MultipartFormData& item) {
                items.push_back(item);
                return true;
              },
              [&](const char* data, size_t len) {
                items.back().content.append(data, len);
                return true;
              });
          for (auto& item : items) full.files.emplace(item.name, item);
        } else {
          content_reader([&](const char* data, size_t len) {
            full.body.append(data, len);
            return true;
          });
          if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
            httplib::detail::parse_query_text(full.body, full.params);
          }
        }
        Dispatch(full, res);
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
  LogTo(GSysLog, StrFmt(http ? "Http端口[%d]开启成功" : "Http端口[%d]开启失败", http ? FHttpBoundPort.load() : FHttpPort));
  if (!FTcpServer->Active()) FTcpServer->Open();
  const bool tcp = FTcpServer->Active();
  LogTo(GSysLog, StrFmt(tcp ? "TCP端口[%d]开启成功" : "TCP端口[%d]开启失败", tcp ? FTcpServer->BoundPort() : FSocketPort));
  FActive = true;
}

void TCommService::Stop() {
  FActive = false;
  if (FHttpOpen.exchange(false)) {
    // Closes the listening socket; the workers finish the requests they
    // hold and the connections close with them.
    FHttpServer->stop();
    if (FHttpThread.joinable()) FHttpThread.join();
    FHttpBoundPort = 0;
  }
  if (FTcpServer->Active()) FTcpServer->Close();
}

void TCommService::Dispatch(const httplib::Request& Request, httplib::Response& Response) {
  try {
    if (Request.path != FGatewayPath || FGatewayPath.empty() || !RunOwnerExists()) {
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
