// The terminal link's handlers: a terminal connects, disconnects, or sends
// bytes. Each connection's bytes collect in its slot of GRBuf; every complete
// frame is cut out and its packet checked. Commands are accepted and not
// carried out: no terminal command has an answer yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "comm/tcp_server.h"

namespace kirv {

// The handle under which bytes without a connection (the serial port) queue.
constexpr uint64_t kNoConnectionHandle = 999999;

class TSocketEvent {
 public:
  static void OnAccept(uint64_t pvSocket, const std::string& pvAddr, uint16_t pvPort, bool& vAllowAccept);
  static void OnDisAccept(const TTcpClientContext* Context);
  // pvClientContext null: bytes without a connection (handle 999999).
  static void RecvBuffer(const TTcpClientContext* pvClientContext, const uint8_t* buf, size_t len, int errCode);

  // The packet check of one frame's payload; `dump` receives the bytes the
  // log line shows.
  static bool CheckPacket(const uint8_t* packet, int len, std::string& dump);
  // Where a terminal command can be refused; every command is enabled.
  static bool CommandEnabled(uint8_t command);
};

}  // namespace kirv
