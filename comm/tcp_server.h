// The TCP server of the terminal link: accepts card terminals on one port and
// hands each connection's bytes to the received-data event, one event at a
// time and in order per connection, with accept and close events around them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace asio {
class io_context;
}

namespace kirv {

// The first connection number the servers hand out. Numbers below it are
// never a connection's, so 999999 (bytes without a connection) stays free.
// The numbers count up across every server of the process, so two servers
// never share one.
constexpr uint64_t kFirstConnectionNumber = 1000000;

// One terminal connection as the events see it. SocketHandle is a number of
// the connection's own that no later connection gets again, so a late event
// of a closed connection can never touch the state of a new one (the kernel
// hands a closed descriptor's number to the next socket at once).
class TTcpClientContext {
 public:
  TTcpClientContext(uint64_t handle, std::string addr, uint16_t port)
      : FHandle(handle), FRemoteAddr(std::move(addr)), FRemotePort(port) {}
  uint64_t SocketHandle() const { return FHandle; }
  const std::string& RemoteAddr() const { return FRemoteAddr; }
  uint16_t RemotePort() const { return FRemotePort; }

 private:
  uint64_t FHandle;
  std::string FRemoteAddr;
  uint16_t FRemotePort;
};

// Bytes received on a connection (pvClientContext may be null for bytes
// without a connection, as the serial port delivers them).
using TOnRecvBuffer =
    std::function<void(const TTcpClientContext* pvClientContext, const uint8_t* buf, size_t len, int errCode)>;
// A client connects; clearing vAllowAccept refuses it.
using TOnAccept =
    std::function<void(uint64_t pvSocket, const std::string& pvAddr, uint16_t pvPort, bool& vAllowAccept)>;
// A connection has closed; called once per accepted connection, after its last data.
using TOnDisAccept = std::function<void(const TTcpClientContext* Context)>;

class TTcpServer {
 public:
  // At most this many terminal connections are open at once; one more is
  // closed as soon as it is accepted, so that one host cannot use up the
  // process's descriptors (which the logs, the database and ZeroMQ need too).
  static constexpr size_t kDefaultMaxConnections = 256;
  // A connection that delivers nothing for this long is closed.
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{std::chrono::minutes(5)};

  explicit TTcpServer(int workers);
  ~TTcpServer();
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  // Settings and events; change them only while the server is closed.
  void SetPort(uint16_t port) { FPort = port; }
  uint16_t Port() const { return FPort; }
  void SetBindAddress(std::string address) { FBindAddress = std::move(address); }
  void SetEvents(TOnRecvBuffer on_recv, TOnAccept on_accept, TOnDisAccept on_close);
  // The connection cap (at least 1) and the idle time-out (0: none).
  void SetLimits(size_t max_connections, std::chrono::milliseconds idle_timeout);

  // Binds, listens and starts the workers; false (and closed) when the port
  // cannot be had.
  bool Open();
  // Stops accepting, disconnects every client, waits for their close events
  // and stops the workers.
  void Close();
  bool Active() const { return FActive.load(); }
  // Closes every client connection; their close events follow.
  void DisconnectAll();
  // The port actually bound (differs from Port() when that is 0).
  uint16_t BoundPort() const { return FBoundPort.load(); }
  size_t ClientCount();
  // The number the next accepted connection will get (tests, status lines).
  static uint64_t NextConnectionNumber();

 private:
  struct Connection;
  void Accept();
  void Read(const std::shared_ptr<Connection>& conn);
  void Closed(const std::shared_ptr<Connection>& conn);
  void ArmIdleTimer(const std::shared_ptr<Connection>& conn);
  // Under FClientsLock: true when the cap leaves room for one more; logs a
  // refusal otherwise, at most once a minute of the service clock.
  bool RoomForOneMore(const std::string& addr, uint16_t port);

  const int FWorkers;
  uint16_t FPort = 0;
  std::string FBindAddress = "0.0.0.0";
  TOnRecvBuffer FOnRecv;
  TOnAccept FOnAccept;
  TOnDisAccept FOnClose;
  size_t FMaxConnections = kDefaultMaxConnections;
  std::chrono::milliseconds FIdleTimeout = kDefaultIdleTimeout;

  struct Runtime;
  std::unique_ptr<Runtime> FRun;  // exists while open
  std::vector<std::thread> FThreads;
  std::atomic<bool> FActive{false};
  std::atomic<uint16_t> FBoundPort{0};

  std::mutex FClientsLock;  // guards FClients
  std::condition_variable FClientsGone;
  std::map<uint64_t, std::shared_ptr<Connection>> FClients;
  // The refusals since the last refusal line, and when that was written.
  size_t FRefusedUnlogged = 0;
  SysTime FLastRefusalLog{};
  bool FRefusalLogged = false;
};

}  // namespace kirv
