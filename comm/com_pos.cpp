// The serial POS port on asio::serial_port, with its own event thread.
#include "comm/com_pos.h"

#include <array>
#include <chrono>
#include <exception>
#include <future>

#include <asio.hpp>

#include "comm/socket_event.h"
#include "common/log.h"
#include "common/text.h"

namespace kirv {

struct TCOMPos::Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::serial_port port{io};
  std::array<uint8_t, kInputBuffer> buffer{};
  bool closing = false;  // on the event thread only
};

TCOMPos::TCOMPos() = default;

TCOMPos::~TCOMPos() { ClosePort(); }

std::string TCOMPos::DeviceNameOf(uint8_t AComPort) {
  if (AComPort == 0) return std::string();
  return StrFmt("/dev/ttyS%d", AComPort - 1);
}

void TCOMPos::SetDeviceName(std::string path) {
  std::lock_guard<std::mutex> lock(FLock);
  FDeviceOverride = std::move(path);
}

std::string TCOMPos::DeviceName() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FDevice;
}

bool TCOMPos::OpenPort(uint8_t AComPort, const std::string& sBaudRate) {
  (void)sBaudRate;
  std::lock_guard<std::mutex> lock(FLock);
  if (FOpen.load()) return false;
  const std::string device = FDeviceOverride.empty() ? DeviceNameOf(AComPort) : FDeviceOverride;
  if (device.empty()) return false;
  auto run = std::make_unique<Runtime>();
  try {
    run->port.open(device);
    run->port.set_option(asio::serial_port::baud_rate(kBaudRate));
    run->port.set_option(asio::serial_port::character_size(8));
    run->port.set_option(asio::serial_port::parity(asio::serial_port::parity::none));
    run->port.set_option(asio::serial_port::stop_bits(asio::serial_port::stop_bits::one));
    run->port.set_option(asio::serial_port::flow_control(asio::serial_port::flow_control::none));
  } catch (const std::exception&) {
    return false;
  }
  FDevice = device;
  FRun = std::move(run);
  FOpen = true;
  Runtime* r = FRun.get();
  Read(r);
  FThread = std::thread([r] {
    for (;;) {
      try {
        r->io.run();
        return;
      } catch (const std::exception& e) {
        LogTo(GDbgLog, StrFmt("TCOMPos Err - %s", e.what()));
      }
    }
  });
  return true;
}

// The received-characters event: every chunk read goes to the terminal
// link as bytes without a connection.
void TCOMPos::Read(Runtime* r) {
  r->port.async_read_some(asio::buffer(r->buffer), [r](std::error_code ec, size_t n) {
    if (r->closing) return;
    if (!ec && n > 0) TSocketEvent::RecvBuffer(nullptr, r->buffer.data(), n, 0);
    if (ec && ec != asio::error::operation_aborted && ec != asio::error::interrupted && ec != asio::error::try_again) {
      // The line is gone (device removed, hang-up); keep the port open but
      // quiet until it is closed, rather than spinning on the error.
      LogTo(GDbgLog, StrFmt("TCOMPos Read Err - %s", ec.message().c_str()));
      return;
    }
    Read(r);
  });
}

bool TCOMPos::SenData(const std::vector<uint8_t>& ABuffer) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FOpen.load() || !FRun) return false;
  if (ABuffer.empty()) return true;
  Runtime* r = FRun.get();
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  auto bytes = std::make_shared<std::vector<uint8_t>>(ABuffer);
  asio::post(r->io, [r, bytes, done] {
    asio::async_write(r->port, asio::buffer(*bytes),
                      [bytes, done](std::error_code ec, size_t) { done->set_value(!ec); });
  });
  const auto limit = std::chrono::milliseconds(100 * static_cast<int64_t>(ABuffer.size()) + 3000);
  if (result.wait_for(limit) == std::future_status::ready) return result.get();
  // Time-out: cancel the write (the pending read is re-armed by its handler)
  // and wait for the cancelled write to report.
  asio::post(r->io, [r] {
    std::error_code ignored;
    r->port.cancel(ignored);
  });
  result.wait();
  return false;
}

void TCOMPos::ClosePort() {
  std::unique_ptr<Runtime> run;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FOpen.exchange(false)) return;
    run = std::move(FRun);
  }
  Runtime* r = run.get();
  asio::post(r->io, [r] {
    r->closing = true;
    std::error_code ignored;
    r->port.close(ignored);
  });
  r->work.reset();
  if (FThread.joinable()) FThread.join();
}

}  // namespace kirv
