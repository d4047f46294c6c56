// The serial POS port: one card terminal on a serial line at 38400 8N1. Every
// byte received goes to the terminal link's receive handler as bytes without
// a connection; SenData writes a block to the terminal and waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kirv {

class TCOMPos {
 public:
  static constexpr unsigned kBaudRate = 38400;
  static constexpr size_t kInputBuffer = 4096;

  TCOMPos();
  ~TCOMPos();
  TCOMPos(const TCOMPos&) = delete;
  TCOMPos& operator=(const TCOMPos&) = delete;

  // Opens the device of port number AComPort at 38400 baud (sBaudRate is not
  // used: the terminals speak 38400). False when the port is already open or
  // cannot be opened.
  bool OpenPort(uint8_t AComPort, const std::string& sBaudRate);
  void ClosePort();
  // Writes every byte and waits for the write (100 ms per byte plus 3 s at
  // most); false when the port is closed or the write fails or times out.
  bool SenData(const std::vector<uint8_t>& ABuffer);

  bool Connected() const { return FOpen.load(); }
  // The device a port number stands for: COM n is /dev/ttyS(n-1); 0 has none.
  static std::string DeviceNameOf(uint8_t AComPort);
  // A device path to open instead of the mapped one (empty: the mapping).
  void SetDeviceName(std::string path);
  // The device of the last OpenPort.
  std::string DeviceName() const;

 private:
  struct Runtime;
  // Runs on the event thread; it sees only its own Runtime.
  static void Read(Runtime* r);

  mutable std::mutex FLock;  // guards FRun's creation and release, FDeviceOverride, FDevice
  std::unique_ptr<Runtime> FRun;
  std::thread FThread;
  std::atomic<bool> FOpen{false};
  std::string FDeviceOverride;
  std::string FDevice;
};

}  // namespace kirv
