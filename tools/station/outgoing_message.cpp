// Completion of pushed messages and the two messages the tool writes itself.
#include "tools/station/outgoing_message.h"

#include <cstdlib>

#include "common/text.h"
#include "messaging/message_json.h"
#include "messaging/message_json_writer.h"
#include "messaging/station_messages.h"

namespace kirv::station {

namespace {

// Replaces the member's value, or adds the member if there is none. The lookup matters because
// AddMember does not check for an existing name and would write the key twice. Both texts are
// copied into the document's allocator, so the views may end before the document does.
void SetMemberString(JsonDocument& doc, std::string_view key, std::string_view value) {
  auto& allocator = doc.GetAllocator();
  JsonValue text(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
  if (JsonValue* member = FindMember(doc, key)) {
    *member = std::move(text);
    return;
  }
  JsonValue name(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator);
  doc.AddMember(name, text, allocator);
}

bool IsAccountCommand(std::string_view cmd) { return cmd == "ACC_UPDATE" || cmd == "ACC_ADD" || cmd == "ACC_ADDFK"; }

}  // namespace

// Fails only on text that is not a JSON object; doubts about a valid message become notes, and it
// is still sent.
bool PrepareStationMessage(std::string_view text, std::string_view station, int64_t now, TOutgoingMessage& out,
                           std::string& error) {
  out = {};
  JsonDocument doc;
  if (!ParseJson(text, doc)) {
    error = StrFmt("the message is not valid JSON (UTF-8, at most %u levels deep)", kJsonMaxDepth);
    return false;
  }
  if (!doc.IsObject()) {
    error = "the message must be one JSON object, {...}";
    return false;
  }

  // Only a missing timestamp is filled; one that is present stays as it is, even when it earns a
  // note.
  if (FindMember(doc, "timestamp") == nullptr) {
    SetMemberInt64(doc, doc, "timestamp", now);
  } else if (!WithinAgeLimit(doc, now)) {
    int64_t given = 0;
    ReadInt64(doc, "timestamp", given);
    // The difference is signed: 4000000 against a `now` of 5000000 shows -1000000, a message from
    // the past.
    out.notes.push_back(
        StrFmt("its \"timestamp\" is %lld ms from this machine's service clock; the service drops "
               "messages more than %lld ms away (leave \"timestamp\" out to have it filled)",
               static_cast<long long>(given - now), static_cast<long long>(kMessageMaxAgeMs)));
  }

  // With "07" in the message, a station of "12" sends "12" and an empty one leaves "07". This runs
  // before the account check below, which must judge the identifier really sent.
  if (!station.empty()) {
    SetMemberString(doc, "stationid", station);
  } else if (FindMember(doc, "stationid") == nullptr) {
    SetMemberString(doc, "stationid", kDefaultStationID);
  }

  std::string cmd;
  if (!ReadString(doc, "cmd", cmd)) {
    out.notes.push_back("it has no \"cmd\" text: the service accepts it and passes it on to nobody");
  } else if (IsAccountCommand(cmd)) {
    std::string id;
    ReadText(doc, "stationid", id);
    // The size counts bytes: "07" passes, while "7" and "070" get the note.
    if (id.size() != 2 || id == kServiceStationID)
      out.notes.push_back(
          StrFmt("station \"%s\": the service relays this account message but applies account "
                 "messages to its own cache only from two-character identifiers other than \"00\"",
                 id.c_str()));
  }

  out.json = ToCompactJson(doc);
  return true;
}

// The caller raises `probe` with each heartbeat and accepts only an echo with the latest number,
// so a late echo cannot be timed against the wrong send.
std::string BuildHeartbeatJson(std::string_view station, int64_t timestamp, int64_t probe) {
  TJsonObjectWriter w;
  w.AddString("cmd", "HEARTBEAT");
  w.AddString("stationid", station);
  w.AddInt("timestamp", timestamp);
  w.AddInt("probe", probe);
  return w.Finish();
}

// Carries no probe: the caller knows the answer by its "cmd" alone.
std::string BuildReloadRequestJson(std::string_view station, int64_t timestamp) {
  TJsonObjectWriter w;
  w.AddString("cmd", "CACHE_RELOAD_BYHAND");
  w.AddString("stationid", station);
  w.AddInt("timestamp", timestamp);
  return w.Finish();
}

}  // namespace kirv::station
