// The terminal link's connection and receive handlers.
#include "comm/socket_event.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include "comm/memory_rings.h"
#include "common/app_state.h"
#include "common/log.h"
#include "common/pub_func.h"
#include "common/text.h"

namespace kirv {

namespace {

constexpr uint8_t kStartByte = 0xAA;

std::string Dump(const uint8_t* bytes, int len) {
  return BytesToHexStr(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len)));
}

}  // namespace

void TSocketEvent::OnAccept(uint64_t pvSocket, const std::string& pvAddr, uint16_t pvPort, bool& vAllowAccept) {
  (void)vAllowAccept;  // the connection is accepted as the server decided
  LogTo(GDbgLog, StrFmt("客户端[%s:%d] [SocketHandle:%llu]已连接", pvAddr.c_str(), pvPort,
                        static_cast<unsigned long long>(pvSocket)));
  if (GRBuf == nullptr) return;
  GRBuf->add(pvSocket);
  LogTo(GDbgLog, StrFmt("连接缓冲数量 GRBuf : [%d]", GRBuf->Count()));
}

void TSocketEvent::OnDisAccept(const TTcpClientContext* Context) {
  if (Context == nullptr) return;
  const uint64_t handle = Context->SocketHandle();
  if (GAppRun != nullptr) {
    LogTo(GDbgLog, StrFmt("客户端[SocketHandle:%llu]已断开", static_cast<unsigned long long>(handle)));
  }
  if (GRBuf == nullptr) return;
  GRBuf->del(handle);
  LogTo(GDbgLog, StrFmt("连接缓冲数量 GRBuf : [%d]", GRBuf->Count()));
}

bool TSocketEvent::CheckPacket(const uint8_t* packet, int len, std::string& dump) {
  try {
    dump.clear();
    if (len < 1 || packet[0] != kStartByte) {
      dump = Dump(packet, len);
      return false;
    }
    // The caller's frame buffer holds kRingFrameMax zeroed bytes behind the
    // payload, so offsets up to n + 1 (at most 256) are always readable.
    const int n = packet[1];
    if (n == 0) {
      dump = Dump(packet, len);
      return true;
    }
    uint8_t sum = 0;
    for (int k = 2; k <= n; ++k) sum = static_cast<uint8_t>(sum + packet[k]);
    dump = Dump(packet, n + 2);
    return packet[n + 1] == sum;
  } catch (const std::exception& e) {
    dump.clear();
    LogTo(GDbgLog, std::string("TSocketEvent.RecvBuffer SumCheck Err - ") + e.what());
    return false;
  }
}

bool TSocketEvent::CommandEnabled(uint8_t command) {
  constexpr bool kEnabled = true;  // no command is switched off
  if (!kEnabled) LogTo(GDbgLog, StrFmt("命令号[%d]功能禁用,不回应...", command));
  return kEnabled;
}

void TSocketEvent::RecvBuffer(const TTcpClientContext* pvClientContext, const uint8_t* buf, size_t len, int errCode) {
  (void)errCode;
  if (len == 0 || buf == nullptr || GRBuf == nullptr) return;
  const uint64_t handle = pvClientContext != nullptr ? pvClientContext->SocketHandle() : kNoConnectionHandle;
  // A receive hands over at most a few KiB; larger blocks go in int-sized parts.
  for (size_t done = 0; done < len;) {
    const size_t part = std::min<size_t>(len - done, 1 << 30);
    GRBuf->WriteEx(handle, buf + done, static_cast<int>(part));
    done += part;
  }
  uint8_t frame[kRingFrameMax];
  for (;;) {
    std::memset(frame, 0, sizeof frame);
    int frame_len = kRingFrameMax;
    if (!GRBuf->ReadEx(handle, frame, frame_len, true)) break;
    std::string dump;
    if (!CheckPacket(frame, frame_len, dump)) {
      LogTo(GDbgLog, StrFmt("校验未通过 handle:%llu - %s", static_cast<unsigned long long>(handle), dump.c_str()));
      continue;
    }
    if (GAppRun == nullptr) break;
    // The packet is finished here: no terminal command has an answer.
    CommandEnabled(frame[3]);
  }
}

}  // namespace kirv
