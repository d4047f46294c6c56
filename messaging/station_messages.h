// The station messages the service writes itself (reload notice, account
// removal, the trailer of account messages, the heartbeat echo and the relayed
// form of a station's account message), and the framing of a published
// message as a topic word, one space and the JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/message_json.h"
#include "messaging/secret_mask.h"

namespace kirv {

// The topic and station identifier of the service itself.
inline constexpr std::string_view kServiceStationID = "00";

// A message whose "timestamp" differs from the service clock by more than
// this, in either direction, is discarded by the relay.
inline constexpr int64_t kMessageMaxAgeMs = 30000;

// The age test of an incoming message: its "timestamp" read as an integer (a
// missing or unreadable value, or a message that is not an object, counts
// as 0) lies within kMessageMaxAgeMs of `now`; exactly the limit passes.
bool WithinAgeLimit(const JsonValue& message, int64_t now);
// The same test of a "timestamp" already read.
bool WithinAgeLimit(int64_t stamp, int64_t now);

// The top-level members a station message may hold only once. A reader that
// keeps the last of repeated members (as some stations' readers do) would
// see another command, sender or account than the service checked, which
// takes the first; such a message is dropped. Sections ("Card" and the
// like) are not among them.
inline constexpr std::string_view kSingleStationMembers[] = {
    "cmd", "stationid", "timestamp", "AccountID", "SerialNo", "LastUpdateTimestamp", "Rver"};

// The first of kSingleStationMembers that `message` holds more than once
// (names compared exactly, as readers look them up); empty when none, or
// when the message is not an object.
std::string_view RepeatedSingleMember(const JsonValue& message);

// True when `text` can stand as a frame's topic: not empty, and no blank or
// control character in it.
bool IsTopicWord(std::string_view text);

// "<topic> <json>": the bytes of one published frame.
std::string MakePubFrame(std::string_view topic, std::string_view json);

// {"cmd":"CACHE_RELOAD","stationid":"00","timestamp":...}
std::string BuildCacheReloadJson(int64_t timestamp);

// {"cmd":"ACC_DEL","stationid":"00","timestamp":...,"AccountID":...,"SerialNo":...}
// `main_serial_no` is empty when the account had no main card.
std::string BuildAccDelJson(int64_t timestamp, std::string_view account_id, std::string_view main_serial_no);

// One section of an account message: "Acc", "Card" or "PurseNN" with the
// finished text of its object.
struct TMessageSection {
  std::string name;
  std::string json;
};

// The members that close every account message the service writes.
struct TAccountTrailer {
  std::string_view cmd;  // "ACC_UPDATE" or "ACC_ADD"
  int64_t timestamp = 0;
  std::string_view account_id;
  std::string_view serial_no;
  int64_t last_update_timestamp = 0;
  std::string_view rver;
};

// The sections in the order given, then "cmd", "stationid" ("00"),
// "timestamp", "AccountID", "SerialNo", "LastUpdateTimestamp", "Rver". Empty
// when there is no section: such a change is not published.
std::string BuildAccountMessageJson(const std::vector<TMessageSection>& sections, const TAccountTrailer& trailer);

// The echo of a parsed heartbeat: "timestamp" set to `timestamp` in place,
// every other member unchanged, framed under the sender's identifier.
std::string BuildHeartbeatEchoFrame(JsonDocument& heartbeat, std::string_view station_id, int64_t timestamp);

// A station's account message as relayed to every station: "timestamp" and
// then "LastUpdateTimestamp" set in place (each appended when absent), framed
// under topic "00".
std::string BuildRelayedAccountFrame(JsonDocument& message, int64_t timestamp, int64_t last_update_timestamp);
// The same, noting in `secret_spans` where the secret members' values lie in
// the frame, so that its log copy is made without writing it again.
std::string BuildRelayedAccountFrame(JsonDocument& message, int64_t timestamp, int64_t last_update_timestamp,
                                     std::vector<TSecretSpan>& secret_spans);

}  // namespace kirv
