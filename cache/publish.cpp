// Publication of the cache's messages and its ZeroMQ log lines.
#include "cache/publish.h"

#include "common/log.h"
#include "messaging/messaging_globals.h"
#include "messaging/secret_mask.h"
#include "messaging/station_messages.h"

namespace kirv {
namespace {
// Starts at 0 on each thread and only grows, so one operation's count is the difference between
// two readings taken on its own thread.
thread_local uint64_t tPublished = 0;
}  // namespace

uint64_t PublishedOnThisThread() { return tPublished; }

bool PublishStationMessage(std::string_view json, std::string_view ok_prefix) {
  const std::string frame = MakePubFrame(kServiceStationID, json);
  TPubServer* pub = GPubServer;
  // Without a GPubServer nothing is sent, and the frame is logged as an error just like a failed
  // SendString.
  const bool sent = pub != nullptr && pub->SendString(frame);
  if (sent) ++tPublished;
  if (GZmqLog != nullptr) {
    const std::string logged = MaskSecretsForLog(frame);
    std::string line(sent ? ok_prefix : std::string_view("ZMQ Send Err : "));
    GZmqLog->AddLog(line + logged, llMessage);
  }
  return sent;
}

}  // namespace kirv
