// Station frames as the PULL endpoint may receive them: the reader must
// refuse or accept without crashing, whatever it accepts the writer must
// write so that it parses again to the same text, and the typed reads, the
// relay's in-place edits and the log masking must survive any value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messaging/message_json.h"
#include "messaging/message_json_writer.h"
#include "messaging/secret_mask.h"
#include "messaging/station_messages.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void ReadEveryWay(const kirv::JsonValue& value) {
  std::string s;
  int64_t i = 0;
  bool b = false;
  double d = 0;
  kirv::JsonAsString(value, s);
  kirv::JsonAsText(value, s);
  kirv::JsonAsInt64(value, i);
  kirv::JsonAsBool(value, b);
  kirv::JsonAsAmount(value, i);
  kirv::JsonAsDate(value, d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kirv::JsonDocument doc;
  if (kirv::ParseJson(text, doc)) {
    std::string written = kirv::ToCompactJson(doc);
    kirv::JsonDocument again;
    Check(kirv::ParseJson(written, again));
    Check(kirv::ToCompactJson(again) == written);
    if (doc.IsObject()) {
      const kirv::JsonValue& root = doc;
      for (const auto& member : root.GetObject()) {
        ReadEveryWay(member.value);
        if (member.value.IsObject())
          for (const auto& inner : member.value.GetObject()) ReadEveryWay(inner.value);
      }
      std::string relayed = kirv::BuildRelayedAccountFrame(doc, 1733973605123, 1733973605124);
      kirv::JsonDocument relayed_doc;
      Check(kirv::ParseJson(std::string_view(relayed).substr(3), relayed_doc));
    }
  }
  kirv::MaskSecretsForLog(text);
  int64_t amount = 0;
  kirv::DecimalTextToAmount(text.substr(0, 64), amount);
  return 0;
}
