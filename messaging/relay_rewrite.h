// The relay's rewrite of a station's account message: one pass over the text
// that writes it compact with the service's stamps set, notes where its
// secrets lie and reads the members the relay tests, without building a
// document. The result is byte for byte what parsing, SetMemberInt64 and
// AppendCompactJsonNotingMembers give.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/message_json.h"
#include "messaging/message_json_writer.h"
#include "messaging/station_messages.h"

namespace kirv {

// A top-level member to be set to an integer while a text is rewritten
// (SetMemberInt64: the first member of the name keeps its place; one that is
// absent is appended).
inline constexpr size_t kMaxStamps = 8;

struct TStampMember {
  std::string_view name;
  int64_t value = 0;
};

// A top-level member read while a text is rewritten: whether it is there,
// whether the name occurs more than once, and the value of its first
// occurrence, for the typed reads (JsonAsText...). A string points into the
// parsed text; an object or array is kept as an empty one of its kind.
struct TReadMember {
  TReadMember() = default;
  explicit TReadMember(std::string_view member_name) : name(member_name) {}
  std::string_view name;
  bool found = false;
  bool repeated = false;
  JsonValue value;
};

// One pass over a JSON object parsed in place (ParseJsonEventsInPlace),
// without a document: appends to `out` exactly what AppendCompactJson
// writes for the parsed text once SetMemberInt64 has set every `stamps`
// member in order, notes in `spans` (cleared first) where the values of
// members named one of `noted_names` lie, as AppendCompactJsonNotingMembers
// does (string values that may hold such members included), and fills
// `reads` with the original values. False, with `out` as it
// was, when the text is refused or is not an object (or more than
// kMaxStamps stamps are asked for).
//
// Two engines do the work: a quick copier for texts already in the written
// form (what stations send), and a full rewrite from parser events for
// everything else. They must agree byte for byte; the differential fuzz
// target of the message JSON is what keeps them equal.
bool RewriteCompactJsonInPlace(std::string& text, std::span<const TStampMember> stamps,
                               std::span<const std::string_view> noted_names, std::vector<TJsonSpan>& spans,
                               std::span<TReadMember> reads, std::string& out);

// The stamps the relay writes into a message.
struct TRelayStamps {
  int64_t timestamp = 0;
  int64_t last_update_timestamp = 0;
};

// The place of a name in kSingleStationMembers (its size when absent).
constexpr size_t SingleMemberIndex(std::string_view name) {
  size_t k = 0;
  while (k < std::size(kSingleStationMembers) && kSingleStationMembers[k] != name) ++k;
  return k;
}

// What the relay reads back from a message: every member that may occur
// only once (kSingleStationMembers) is read, so that a repeated one is seen;
// the four the relay tests are named.
class TRelayReads {
 public:
  TRelayReads();
  const TReadMember& Timestamp() const { return all_[kTimestamp]; }
  const TReadMember& StationID() const { return all_[kStationID]; }
  const TReadMember& Cmd() const { return all_[kCmd]; }
  const TReadMember& LastUpdateTimestamp() const { return all_[kLastUpdate]; }
  // True when one of the members that may occur once occurs more than once.
  bool Repeated() const;
  std::span<TReadMember> All() { return all_; }

 private:
  static constexpr size_t kTimestamp = SingleMemberIndex("timestamp");
  static constexpr size_t kStationID = SingleMemberIndex("stationid");
  static constexpr size_t kCmd = SingleMemberIndex("cmd");
  static constexpr size_t kLastUpdate = SingleMemberIndex("LastUpdateTimestamp");
  static_assert(kTimestamp < std::size(kSingleStationMembers) && kStationID < std::size(kSingleStationMembers) &&
                kCmd < std::size(kSingleStationMembers) && kLastUpdate < std::size(kSingleStationMembers));

  std::array<TReadMember, std::size(kSingleStationMembers)> all_;
};

// RewriteCompactJsonInPlace with the relay's stamps ("timestamp", then
// "LastUpdateTimestamp"), its secrets (kSecretMembers) noted in
// `secret_spans`, and its reads. The values read point into `text`.
bool RewriteRelayedMessage(std::string& text, const TRelayStamps& stamps, std::vector<TJsonSpan>& secret_spans,
                           TRelayReads& reads, std::string& out);

}  // namespace kirv
