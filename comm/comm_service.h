// The communication service host: the HTTP server of the signed gateway and
// the TCP server of the card terminals, the table of gateway handlers by
// request name, and the dispatcher that routes each HTTP request. Part of the
// service but not started by it; a deployment creates, fills and starts it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "comm/http_listen_queue.h"
#include "comm/tcp_server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kirv {

class TBoundedHttpServer;

// A gateway handler; true lets the request go on (only "validation" is asked).
using THttpRequest = std::function<bool(const httplib::Request& Request, httplib::Response& Response)>;

// A named request parameter: the query string or a form field (URL-encoded or
// multipart); the first one when it is repeated; empty when missing.
std::string RequestParam(const httplib::Request& Request, const std::string& name);

class TCommService {
 public:
  static constexpr int kTaskWorkers = 64;
  // The most bytes of a request body the gateway takes, counted as they
  // arrive and after any Content-Encoding is undone, whatever the framing
  // (Content-Length, chunked or none). Beyond it the answer is 413.
  static constexpr size_t kUploadLimit = 1048576;
  // How long the HTTP server waits for a client's next bytes (and for room to
  // write its reply) before it drops the connection, and how long a whole
  // request may take to arrive, so that slow or silent clients cannot hold
  // the task workers. Each connection serves one request.
  static constexpr std::chrono::milliseconds kDefaultHttpIoTimeout{5000};
  static constexpr std::chrono::milliseconds kDefaultHttpRequestDeadline{30000};

  TCommService(uint16_t HttpPort, uint16_t SocketPort);
  ~TCommService();
  TCommService(const TCommService&) = delete;
  TCommService& operator=(const TCommService&) = delete;

  // Set between creation and Start. The gateway path is the one URI path the
  // HTTP server answers (empty: none); the bind address defaults to every
  // interface. Port 0 takes any free port (see the bound ports below).
  void SetGatewayPath(std::string path) { FGatewayPath = std::move(path); }
  const std::string& GatewayPath() const { return FGatewayPath; }
  void SetBindAddress(std::string address);
  // The I/O time-out and the request deadline of every HTTP connection (each
  // at least 1 ms).
  void SetHttpTimeouts(std::chrono::milliseconds io_timeout, std::chrono::milliseconds request_deadline);

  // Stores Proc under the lower-cased URI; ignores an empty name or handler.
  void RegHttpProc(const std::string& URI, THttpRequest Proc);
  void RegSocketProc(TOnRecvBuffer OnRecvBuffer, TOnAccept OnAccept, TOnDisAccept OnDisAccept);
  // The terminal link's connection cap and idle time-out (see TTcpServer).
  void SetTerminalLimits(size_t max_connections, std::chrono::milliseconds idle_timeout);

  // Opens each port that is closed and logs the outcome; active afterwards
  // even when a port failed.
  void Start();
  // Disconnects the clients and closes both ports.
  void Stop();
  bool Active() const { return FActive.load(); }
  bool HttpActive() const { return FHttpOpen.load(); }
  bool TcpActive() const;
  uint16_t HttpBoundPort() const { return FHttpBoundPort.load(); }
  uint16_t TcpBoundPort() const;

  // The request dispatcher the HTTP server runs for every request on the
  // gateway path; public for tests and the fuzz target.
  void Dispatch(const httplib::Request& Request, httplib::Response& Response);

 private:
  void ListenHttp();
  // Refuses, before any body byte is read, what the gateway never takes: a
  // body on anything but a POST to the gateway path, a declared length over
  // the limit.
  bool RefuseBeforeBody(const httplib::Request& req, httplib::Response& res) const;

  const uint16_t FHttpPort;
  const uint16_t FSocketPort;
  std::string FGatewayPath;
  std::string FBindAddress = "0.0.0.0";
  std::string FRoutedPath;  // the path the HTTP server's route was made for
  bool FRouted = false;

  std::unique_ptr<TBoundedHttpServer> FHttpServer;
  THttpListenQueue FHttpListenQueue;  // notes the socket FHttpServer binds
  std::unique_ptr<TTcpServer> FTcpServer;
  // Filled before Start and only read while requests run, so it needs no lock.
  std::unordered_map<std::string, THttpRequest> FProcList;
  std::atomic<bool> FActive{false};
  std::atomic<bool> FHttpOpen{false};
  std::atomic<bool> FHttpListenDone{false};
  std::atomic<uint16_t> FHttpBoundPort{0};
  std::thread FHttpThread;
};

}  // namespace kirv
