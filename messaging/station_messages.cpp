// Builders of the station messages that need no cache record.
#include "messaging/station_messages.h"

#include <array>
#include <iterator>

#include "messaging/message_json_writer.h"

namespace kirv {

// Tests parsed station messages and writes outgoing ones. Messages composed from scratch go
// through a TJsonObjectWriter, one call per member, while the heartbeat echo and the relayed
// message reuse the caller's parsed document: its stamps are changed first, then it is serialised,
// so the caller's document holds the new stamps afterwards. MakePubFrame joins topic and text,
// except in the overload that notes secrets, which writes into the frame directly. No state is
// kept between calls.
bool WithinAgeLimit(const JsonValue& message, int64_t now) {
  int64_t stamp = 0;
  if (!ReadInt64(message, "timestamp", stamp)) stamp = 0;
  return WithinAgeLimit(stamp, now);
}

bool WithinAgeLimit(int64_t stamp, int64_t now) {
  // Computed without overflow for any pair of 64-bit values.
  uint64_t difference = now >= stamp ? static_cast<uint64_t>(now) - static_cast<uint64_t>(stamp)
                                     : static_cast<uint64_t>(stamp) - static_cast<uint64_t>(now);
  // With now at 100000, stamps 70000 and 130000 differ by 30000 and pass; 69999 and 130001 differ
  // by 30001 and fail.
  return difference <= static_cast<uint64_t>(kMessageMaxAgeMs);
}

std::string_view RepeatedSingleMember(const JsonValue& message) {
  if (!message.IsObject()) return {};
  constexpr size_t kCount = std::size(kSingleStationMembers);
  std::array<bool, kCount> seen{};
  for (const auto& member : message.GetObject()) {
    const std::string_view name(member.name.GetString(), member.name.GetStringLength());
    for (size_t k = 0; k < kCount; ++k) {
      if (name != kSingleStationMembers[k]) continue;
      // The name whose second occurrence comes first in the message wins: for cmd, stationid,
      // stationid, cmd the result is "stationid". The view returned points at the constant table,
      // so it outlives the message.
      if (seen[k]) return kSingleStationMembers[k];
      seen[k] = true;
      break;
    }
  }
  return {};
}

bool IsTopicWord(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
    // topics would be refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string MakePubFrame(std::string_view topic, std::string_view json) {
  std::string frame;
  frame.reserve(topic.size() + 1 + json.size());
  frame.append(topic);
  frame.push_back(' ');
  frame.append(json);
  return frame;
}

std::string BuildCacheReloadJson(int64_t timestamp) {
  TJsonObjectWriter w;
  w.AddString("cmd", "CACHE_RELOAD");
  w.AddString("stationid", kServiceStationID);
  w.AddInt("timestamp", timestamp);
  return w.Finish();
}

std::string BuildAccDelJson(int64_t timestamp, std::string_view account_id, std::string_view main_serial_no) {
  TJsonObjectWriter w;
  w.AddString("cmd", "ACC_DEL");
  w.AddString("stationid", kServiceStationID);
  w.AddInt("timestamp", timestamp);
  w.AddString("AccountID", account_id);
  w.AddString("SerialNo", main_serial_no);
  return w.Finish();
}

std::string BuildAccountMessageJson(const std::vector<TMessageSection>& sections, const TAccountTrailer& trailer) {
  if (sections.empty()) return {};
  TJsonObjectWriter w;
  // Each section's text goes in through AddRaw, not AddString, so it must already be complete
  // JSON; it would otherwise spoil the whole message.
  for (const auto& s : sections) w.AddRaw(s.name, s.json);
  w.AddString("cmd", trailer.cmd);
  w.AddString("stationid", kServiceStationID);
  w.AddInt("timestamp", trailer.timestamp);
  w.AddString("AccountID", trailer.account_id);
  w.AddString("SerialNo", trailer.serial_no);
  w.AddInt("LastUpdateTimestamp", trailer.last_update_timestamp);
  w.AddString("Rver", trailer.rver);
  return w.Finish();
}

std::string BuildHeartbeatEchoFrame(JsonDocument& heartbeat, std::string_view station_id, int64_t timestamp) {
  SetMemberInt64(heartbeat, heartbeat, "timestamp", timestamp);
  return MakePubFrame(station_id, ToCompactJson(heartbeat));
}

std::string BuildRelayedAccountFrame(JsonDocument& message, int64_t timestamp, int64_t last_update_timestamp) {
  SetMemberInt64(message, message, "timestamp", timestamp);
  SetMemberInt64(message, message, "LastUpdateTimestamp", last_update_timestamp);
  return MakePubFrame(kServiceStationID, ToCompactJson(message));
}

std::string BuildRelayedAccountFrame(JsonDocument& message, int64_t timestamp, int64_t last_update_timestamp,
                                     std::vector<TSecretSpan>& secret_spans) {
  SetMemberInt64(message, message, "timestamp", timestamp);
  SetMemberInt64(message, message, "LastUpdateTimestamp", last_update_timestamp);
  // Written straight after the topic: the frame is the one copy.
  std::string frame;
  frame.reserve(2048);
  frame.append(kServiceStationID);
  frame.push_back(' ');
  // The topic and space are already in the frame, so the spans count from the frame's start, three
  // bytes further on than in the JSON alone. They fit AppendMaskedCopy only when it is given the
  // whole frame.
  AppendCompactJsonNotingSecrets(frame, message, secret_spans);
  return frame;
}

}  // namespace kirv
