// Bounded HTTP connections over the platform's sockets.
#include "comm/http_connection.h"

#include <algorithm>
#include <cstring>

#include "common/platform/tcp_socket.h"

namespace kirv {

// The deadline is fixed here and never moved, so time spent by earlier reads shortens what later
// ones may wait. The stopping flag is held by reference and must outlive the stream.
TLimitedSocketStream::TLimitedSocketStream(::socket_t sock, const THttpConnectionLimits& limits,
                                           const std::atomic<bool>& stopping)
    : FSock(sock),
      FLimits(limits),
      FStopping(stopping),
      FDeadline(std::chrono::steady_clock::now() + limits.request_deadline),
      FBudget(limits.max_bytes) {}

// With a 5000 ms time-out, 28000 ms left gives 5000 and 2000 ms left gives 2000; a passed deadline
// gives 0, never a negative wait.
int TLimitedSocketStream::ReadWaitMs() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FDeadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, std::min(left.count(), FLimits.io_timeout.count())));
}

// A wait of 250 ms polls for about 100, 100 and 50 ms, checking the stop flag before each slice.
bool TLimitedSocketStream::WaitReadable() const {
  constexpr int kSliceMs = 100;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadWaitMs());
  for (;;) {
    if (FStopping.load()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, kSliceMs));
    if (platform::WaitReadable(FSock, wait)) return true;
    // The slice just polled covered all the time that was left.
    if (left.count() <= kSliceMs) return false;
  }
}

// Bytes already buffered count as readable without asking the socket, which may have nothing more
// to deliver.
bool TLimitedSocketStream::is_readable() const { return FBegin < FEnd || (FBudget > 0 && WaitReadable()); }

bool TLimitedSocketStream::is_writable() const {
  return platform::WaitWritable(FSock, static_cast<int>(FLimits.io_timeout.count()));
}

// Small reads are served from FBuffer, and the socket is asked again only when it is empty. The
// result may be shorter than asked: with 300 bytes buffered, a read of 1000 returns 300.
ssize_t TLimitedSocketStream::read(char* ptr, size_t size) {
  if (FBegin == FEnd) {
    if (FBudget == 0 || !WaitReadable()) return -1;
    // Capping the request at the budget keeps the unsigned subtraction below from wrapping.
    const ptrdiff_t n = platform::ReceiveSome(FSock, FBuffer, std::min(sizeof FBuffer, FBudget));
    if (n <= 0) return n;
    FBudget -= static_cast<size_t>(n);
    FBegin = 0;
    FEnd = static_cast<size_t>(n);
  }
  const size_t n = std::min(size, FEnd - FBegin);
  std::memcpy(ptr, FBuffer + FBegin, n);
  FBegin += n;
  return static_cast<ssize_t>(n);
}

// Only the I/O time-out bounds a write; the byte budget, request deadline and stop flag apply to
// reading.
ssize_t TLimitedSocketStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  return platform::SendSome(FSock, ptr, size);
}

void TLimitedSocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  platform::PeerAddress(FSock, ip, port);
}

void TLimitedSocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  platform::LocalAddress(FSock, ip, port);
}

namespace {
// Set while the listening thread has a refused connection closed: the
// server's task then closes it instead of serving it.
thread_local bool GRefusingConnection = false;
}  // namespace

// A worker per connection up to the most; past it the task runs at once on
// the listening thread, marked as refused.
class TBoundedHttpServer::TConnectionSlots : public httplib::TaskQueue {
 public:
  explicit TConnectionSlots(size_t slots) : FSlots(slots), FPool(slots) {}
  void enqueue(std::function<void()> fn) override {
    // fetch_add returns the count before this task: with 64 slots, the 64th task sees 63 and runs,
    // the next sees 64 and takes its increment back.
    if (FBusy.fetch_add(1) >= FSlots) {
      FBusy.fetch_sub(1);
      // The flag is per thread, so tasks running on the workers meanwhile do not see it.
      GRefusingConnection = true;
      fn();
      GRefusingConnection = false;
      return;
    }
    FPool.enqueue([this, fn = std::move(fn)] {
      fn();
      FBusy.fetch_sub(1);
    });
  }
  void shutdown() override { FPool.shutdown(); }

 private:
  const size_t FSlots;
  std::atomic<size_t> FBusy{0};
  httplib::ThreadPool FPool;
};

void TBoundedHttpServer::ServeAtMost(size_t max, size_t per_address, std::function<void()> on_refused) {
  FOnRefused = std::move(on_refused);
  FPerAddress = per_address;
  const size_t slots = std::max<size_t>(max, 1);
  // The server creates its queue through this factory when it starts listening and deletes it
  // afterwards.
  new_task_queue = [slots] { return new TConnectionSlots(slots); };
}

void TBoundedHttpServer::SetConnectionLimits(const THttpConnectionLimits& limits) {
  FLimits = limits;
  set_read_timeout(limits.io_timeout);
  set_write_timeout(limits.io_timeout);
}

bool TBoundedHttpServer::TakeAddressSlot(const std::string& address) {
  if (FPerAddress == 0) return true;
  std::lock_guard g(FAddressLock);
  // A new address starts at 0, which is below any nonzero limit, so a refusal never leaves an
  // empty entry behind.
  size_t& held = FByAddress[address];
  if (held >= FPerAddress) return false;
  ++held;
  return true;
}

void TBoundedHttpServer::GiveAddressSlot(const std::string& address) {
  if (FPerAddress == 0) return;
  std::lock_guard g(FAddressLock);
  const auto it = FByAddress.find(address);
  // Dropping the entry at zero keeps the map to addresses that hold a connection now.
  if (it != FByAddress.end() && --it->second == 0) FByAddress.erase(it);
}

bool TBoundedHttpServer::process_and_close_socket(::socket_t sock) {
  std::string address;
  int port = 0;
  if (FPerAddress > 0 && !GRefusingConnection) platform::PeerAddress(sock, address, port);
  // A connection refused by the queue skips TakeAddressSlot, and both refusals return before
  // SlotRelease exists, so no slot is given back that was not taken.
  if (GRefusingConnection || !TakeAddressSlot(address)) {
    platform::ShutdownAndClose(sock);
    if (FOnRefused) FOnRefused();
    return false;
  }
  // The destructor returns the slot however the function is left, after the socket is closed on
  // the normal path. It refers to address, which is declared earlier and so outlives it.
  struct SlotRelease {
    TBoundedHttpServer& server;
    const std::string& address;
    ~SlotRelease() { server.GiveAddressSlot(address); }
  } release{*this, address};
  bool ok = false;
  {
    TLimitedSocketStream strm(sock, FLimits, FStopping);
    bool connection_closed = false;
    // One request per connection: what a refused request left unread is never
    // taken for a next request, and the budget and deadline hold per request.
    ok = process_request(strm, true, connection_closed, std::function<void(httplib::Request&)>());
  }
  platform::ShutdownAndClose(sock);
  return ok;
}

}  // namespace kirv
