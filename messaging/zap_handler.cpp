// The ZAP request loop (ZeroMQ RFC 27) that admits peers by address.
#include "messaging/zap_handler.h"

#include <zmq.h>

#include <string>
#include <vector>

#include "common/figures.h"
#include "common/log.h"
#include "common/text.h"

namespace kirv {

// Answers ZAP requests on a thread of its own, admitting or refusing each peer by its address. The
// constructor binds the REP socket and only then starts the thread, which from there on is the
// socket's one user until the destructor has joined it. If the bind fails, socket_ stays null, no
// thread runs and Ok reports false.
TZapHandler::TZapHandler(void* context, TPeerAllowList allow, int port) : allow_(std::move(allow)), port_(port) {
  void* s = zmq_socket(context, ZMQ_REP);
  if (s == nullptr) return;
  int linger = 0;
  zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
  if (zmq_bind(s, "inproc://zeromq.zap.01") != 0) {
    zmq_close(s);
    return;
  }
  socket_ = s;
  thread_ = std::thread([this] { Run(); });
}

TZapHandler::~TZapHandler() {
  // The order matters: the flag ends the loop, the join waits for the thread to leave the socket,
  // and only then may it be closed.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ != nullptr) zmq_close(socket_);
}

void TZapHandler::Run() {
  while (!stop_) {
    zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
    // The 100 ms limit lets the loop look at stop_ again when no request comes, which bounds how
    // long the destructor waits.
    int n = zmq_poll(&item, 1, 100);
    if (n > 0 && (item.revents & ZMQ_POLLIN) != 0) HandleRequest();
  }
}

bool TZapHandler::ShouldLogRefusal(const std::string& address) {
  auto now = std::chrono::steady_clock::now();
  if (last_logged_.size() > 1024) last_logged_.clear();  // bounded whatever the peers do
  auto [it, inserted] = last_logged_.try_emplace(address, now);
  if (inserted) return true;
  // The time is left alone on a suppressed refusal, so the minute runs from the last logged line:
  // refusals at 0, 30 and 60 seconds give lines at 0 and 60.
  if (now - it->second < std::chrono::minutes(1)) return false;
  it->second = now;
  return true;
}

void TZapHandler::HandleRequest() {
  // Request frames: version, request id, domain, address, identity,
  // mechanism, credentials...
  std::vector<std::string> frames;
  for (;;) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    if (zmq_msg_recv(&msg, socket_, 0) < 0) {
      zmq_msg_close(&msg);
      return;
    }
    frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    bool more = zmq_msg_more(&msg) != 0;
    zmq_msg_close(&msg);
    if (!more) break;
  }
  std::string request_id = frames.size() > 1 ? frames[1] : std::string();
  std::string address = frames.size() > 3 ? frames[3] : std::string();
  bool admit = frames.size() >= 6 && frames[0] == "1.0" && allow_.Allows(address);
  if (!admit) FigureAdd(TFigure::DroppedRefusedPeer);
  if (!admit && ShouldLogRefusal(address)) {
    LogTo(GZmqLog, StrFmt("ZMQ Peer Refused : %s -> %d", address.c_str(), port_));
  }
  // A REP socket must answer before it can receive again, so refusals and malformed requests get a
  // full reply too.
  const std::string reply[] = {"1.0", request_id, admit ? "200" : "400", admit ? "OK" : "Address not allowed", "", ""};
  for (size_t i = 0; i < std::size(reply); ++i) {
    int flags = i + 1 < std::size(reply) ? ZMQ_SNDMORE : 0;
    zmq_send(socket_, reply[i].data(), reply[i].size(), flags);
  }
}

}  // namespace kirv
