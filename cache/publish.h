// Publication of the cache's own messages to every station under the
// service's topic "00", with the ZeroMQ log line of the outcome. The logged
// copy has the account password masked; the published frame is untouched.
#pragma once

#include <string>
#include <cstdint>
#include <string_view>

namespace kirv {

// Sends "00 " + json through GPubServer and logs `ok_prefix` followed by the
// frame ("ZMQ Send OK : " or "ZMQ Send Succ : ") on success, or
// "ZMQ Send Err : " followed by the frame on failure. True when sent.
bool PublishStationMessage(std::string_view json, std::string_view ok_prefix);

// Messages PublishStationMessage has sent from the calling thread, so that
// an operation counts what it published without counting other threads'.
uint64_t PublishedOnThisThread();

}  // namespace kirv
