// The terminal TCP server on Asio: one strand per connection keeps its events
// in order; the worker threads serve all connections.
#include "comm/tcp_server.h"

#include <array>
#include <exception>

#include <asio.hpp>

#include "common/log.h"
#include "common/text.h"

namespace kirv {

namespace {
std::atomic<uint64_t> g_next_connection{kFirstConnectionNumber};
}

uint64_t TTcpServer::NextConnectionNumber() { return g_next_connection.load(); }

struct TTcpServer::Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // The acceptor lives on a strand of its own: accepting and closing never run at once.
  asio::ip::tcp::acceptor acceptor{asio::make_strand(io)};
  asio::steady_timer retry{acceptor.get_executor()};
};

struct TTcpServer::Connection {
  Connection(asio::ip::tcp::socket s, uint64_t handle, std::string addr, uint16_t port)
      : socket(std::move(s)), context(handle, std::move(addr), port) {}
  asio::ip::tcp::socket socket;  // its executor is the connection's strand
  TTcpClientContext context;
  std::array<uint8_t, 4096> buffer{};
  asio::steady_timer idle{socket.get_executor()};  // on the strand only
  bool closed = false;                             // on the strand only
};

TTcpServer::TTcpServer(int workers) : FWorkers(workers > 0 ? workers : 1) {}

TTcpServer::~TTcpServer() { Close(); }

void TTcpServer::SetEvents(TOnRecvBuffer on_recv, TOnAccept on_accept, TOnDisAccept on_close) {
  FOnRecv = std::move(on_recv);
  FOnAccept = std::move(on_accept);
  FOnClose = std::move(on_close);
}

void TTcpServer::SetLimits(size_t max_connections, std::chrono::milliseconds idle_timeout) {
  FMaxConnections = max_connections > 0 ? max_connections : 1;
  FIdleTimeout = idle_timeout.count() > 0 ? idle_timeout : std::chrono::milliseconds(0);
}

bool TTcpServer::RoomForOneMore(const std::string& addr, uint16_t port) {
  if (FClients.size() < FMaxConnections) return true;
  ++FRefusedUnlogged;
  const SysTime now = ServiceClock::Now();
  // A host that keeps connecting would otherwise write a line per attempt.
  if (FRefusalLogged && now - FLastRefusalLog < std::chrono::minutes(1)) return false;
  LogTo(GSysLog, StrFmt("TCP连接数已达上限[%zu],拒绝连接 %s:%d (一分钟内共拒绝%zu个)", FMaxConnections, addr.c_str(),
                        port, FRefusedUnlogged));
  FRefusedUnlogged = 0;
  FLastRefusalLog = now;
  FRefusalLogged = true;
  return false;
}

bool TTcpServer::Open() {
  if (FActive.load()) return true;
  auto run = std::make_unique<Runtime>();
  try {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(FBindAddress), FPort);
    run->acceptor.open(endpoint.protocol());
    run->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    run->acceptor.bind(endpoint);
    run->acceptor.listen(asio::socket_base::max_listen_connections);
    FBoundPort = run->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    LogTo(GSysLog, StrFmt("TcpSVR Open Err - %s", e.what()));
    return false;
  }
  FRun = std::move(run);
  FActive = true;
  Accept();
  for (int i = 0; i < FWorkers; ++i) {
    FThreads.emplace_back([this] {
      for (;;) {
        try {
          FRun->io.run();
          return;
        } catch (const std::exception& e) {
          LogTo(GDbgLog, StrFmt("TcpSVR Err - %s", e.what()));
        }
      }
    });
  }
  return true;
}

void TTcpServer::Accept() {
  Runtime* run = FRun.get();
  run->acceptor.async_accept(asio::make_strand(run->io), [this, run](std::error_code ec, asio::ip::tcp::socket s) {
    if (ec == asio::error::operation_aborted || !FActive.load()) return;
    if (ec) {
      // Out of descriptors or a similar passing fault: try again shortly
      // instead of spinning on the error.
      run->retry.expires_after(std::chrono::milliseconds(100));
      run->retry.async_wait([this](std::error_code wait_ec) {
        if (!wait_ec && FActive.load()) Accept();
      });
      return;
    }
    std::error_code peer_ec;
    const auto peer = s.remote_endpoint(peer_ec);
    bool room = false;
    {
      // Only this handler adds connections, so the room seen here is still
      // there when the connection is registered below.
      std::lock_guard<std::mutex> lock(FClientsLock);
      room = RoomForOneMore(peer_ec ? std::string() : peer.address().to_string(), peer_ec ? uint16_t{0} : peer.port());
    }
    if (!room) {
      std::error_code ignored;
      s.close(ignored);  // no events: the connection never was one of the link's
      Accept();
      return;
    }
    const uint64_t handle = g_next_connection.fetch_add(1);
    auto conn = std::make_shared<Connection>(std::move(s), handle, peer_ec ? std::string() : peer.address().to_string(),
                                             peer_ec ? uint16_t{0} : peer.port());
    bool allow = true;
    try {
      if (FOnAccept) FOnAccept(handle, conn->context.RemoteAddr(), conn->context.RemotePort(), allow);
    } catch (const std::exception& e) {
      LogTo(GDbgLog, StrFmt("TcpSVR OnAccept Err - %s", e.what()));
    }
    if (allow) {
      bool registered = false;
      {
        // Under the lock with Close's snapshot: a connection is either in the
        // list Close disconnects, or sees the server closing here.
        std::lock_guard<std::mutex> lock(FClientsLock);
        registered = FActive.load();
        if (registered) FClients.emplace(handle, conn);
      }
      if (registered) {
        asio::post(conn->socket.get_executor(), [this, conn] { Read(conn); });
      } else {
        asio::post(conn->socket.get_executor(), [this, conn] { Closed(conn); });
      }
    } else {
      std::error_code ignored;
      conn->socket.close(ignored);
    }
    Accept();
  });
}

void TTcpServer::ArmIdleTimer(const std::shared_ptr<Connection>& conn) {
  if (FIdleTimeout.count() == 0) return;
  // Setting the expiry cancels the wait of the previous read.
  conn->idle.expires_after(FIdleTimeout);
  conn->idle.async_wait([conn](std::error_code ec) {
    if (ec || conn->closed) return;
    LogTo(GDbgLog, StrFmt("客户端[SocketHandle:%llu]空闲超时,断开",
                          static_cast<unsigned long long>(conn->context.SocketHandle())));
    std::error_code ignored;
    conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);  // the pending read ends and reports the close
  });
}

void TTcpServer::Read(const std::shared_ptr<Connection>& conn) {
  ArmIdleTimer(conn);
  conn->socket.async_read_some(asio::buffer(conn->buffer), [this, conn](std::error_code ec, size_t n) {
    if (ec) {
      Closed(conn);
      return;
    }
    try {
      if (FOnRecv) FOnRecv(&conn->context, conn->buffer.data(), n, 0);
    } catch (const std::exception& e) {
      LogTo(GDbgLog, StrFmt("TcpSVR RecvBuffer Err - %s", e.what()));
    }
    Read(conn);
  });
}

// Runs on the connection's strand after its last read, so the close event
// follows every data event of the connection.
void TTcpServer::Closed(const std::shared_ptr<Connection>& conn) {
  if (conn->closed) return;
  conn->closed = true;
  conn->idle.cancel();
  std::error_code ignored;
  conn->socket.close(ignored);
  try {
    if (FOnClose) FOnClose(&conn->context);
  } catch (const std::exception& e) {
    LogTo(GDbgLog, StrFmt("TcpSVR OnDisAccept Err - %s", e.what()));
  }
  std::lock_guard<std::mutex> lock(FClientsLock);
  FClients.erase(conn->context.SocketHandle());
  if (FClients.empty()) FClientsGone.notify_all();
}

void TTcpServer::DisconnectAll() {
  std::lock_guard<std::mutex> lock(FClientsLock);
  for (auto& entry : FClients) {
    std::shared_ptr<Connection> conn = entry.second;
    asio::post(conn->socket.get_executor(), [conn] {
      std::error_code ignored;
      conn->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      conn->socket.close(ignored);  // the pending read ends and reports the close
    });
  }
}

size_t TTcpServer::ClientCount() {
  std::lock_guard<std::mutex> lock(FClientsLock);
  return FClients.size();
}

void TTcpServer::Close() {
  {
    std::lock_guard<std::mutex> lock(FClientsLock);
    if (!FActive.exchange(false)) return;
  }
  Runtime* run = FRun.get();
  asio::post(run->acceptor.get_executor(), [run] {
    std::error_code ignored;
    run->acceptor.close(ignored);
    run->retry.cancel();
  });
  DisconnectAll();
  {
    std::unique_lock<std::mutex> lock(FClientsLock);
    FClientsGone.wait(lock, [this] { return FClients.empty(); });
  }
  run->work.reset();
  for (auto& t : FThreads) t.join();
  FThreads.clear();
  FRun.reset();
  FBoundPort = 0;
}

}  // namespace kirv
