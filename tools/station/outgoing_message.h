// The messages kirv-station pushes to the service as a station would: an
// operator's JSON completed with the station identifier and the service
// clock, the heartbeat and the manual reload request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kirv::station {

// The identifier the tool writes when none is given: a real station's
// two-character form, so that the service treats the tool as one.
inline constexpr std::string_view kDefaultStationID = "01";

struct TOutgoingMessage {
  std::string json;                // the compact text to push
  std::vector<std::string> notes;  // what the operator should know before it goes
};

// Completes the operator's JSON object `text`:
//   "timestamp" is set to `now` when the message has none; a given one is
//   kept (with a note when the service would drop it for its age);
//   "stationid" is set to `station` when that is not empty, else to
//   kDefaultStationID when the message has none.
// False with the reason in `error` when `text` is not a JSON object.
bool PrepareStationMessage(std::string_view text, std::string_view station, int64_t now, TOutgoingMessage& out,
                           std::string& error);

// {"cmd":"HEARTBEAT","stationid":...,"timestamp":...,"probe":...}: the
// service echoes a heartbeat with its other members unchanged, so "probe"
// tells which of several heartbeats an echo answers.
std::string BuildHeartbeatJson(std::string_view station, int64_t timestamp, int64_t probe);

// {"cmd":"CACHE_RELOAD_BYHAND","stationid":...,"timestamp":...}
std::string BuildReloadRequestJson(std::string_view station, int64_t timestamp);

}  // namespace kirv::station
