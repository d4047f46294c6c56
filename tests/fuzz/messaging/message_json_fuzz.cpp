// Station frames as the PULL endpoint may receive them: the reader must
// refuse or accept without crashing, whatever it accepts the writer must
// write so that it parses again to the same text, and the typed reads, the
// relay's in-place edits and the log masking must survive any value. The
// in-place parse and the relay's one-pass rewrite must agree with the
// document way on every input (also on which single members are repeated),
// and no secret member's value, in object or string form, may reach the
// masked log copy.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/message_json.h"
#include "messaging/message_json_writer.h"
#include "messaging/relay_rewrite.h"
#include "messaging/secret_mask.h"
#include "messaging/station_messages.h"
#include "common/text.h"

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

size_t CountMembers(const kirv::JsonValue& object, std::string_view name) {
  size_t n = 0;
  for (const auto& member : object.GetObject())
    n += std::string_view(member.name.GetString(), member.name.GetStringLength()) == name ? 1 : 0;
  return n;
}

bool SameRead(const kirv::TReadMember& read, const kirv::JsonValue& object) {
  const kirv::JsonValue* member = kirv::FindMember(object, read.name);
  if (read.found != (member != nullptr)) return false;
  if (read.repeated != (CountMembers(object, read.name) > 1)) return false;
  if (member == nullptr) return true;
  std::string a, b;
  int64_t x = 0, y = 0;
  return kirv::JsonAsText(read.value, a) == kirv::JsonAsText(*member, b) && a == b &&
         kirv::JsonAsInt64(read.value, x) == kirv::JsonAsInt64(*member, y) && x == y;
}

// The relay's one pass against parse, SetMemberInt64 and write.
void CheckRewrite(std::string_view text) {
  const kirv::TStampMember stamps[] = {{"timestamp", 1733973605123}, {"LastUpdateTimestamp", 1733973605124}};
  std::array<kirv::TReadMember, std::size(kirv::kSingleStationMembers)> reads;
  for (size_t k = 0; k < reads.size(); ++k) reads[k].name = kirv::kSingleStationMembers[k];
  std::string buffer(text);
  std::string rewritten;
  std::vector<kirv::TJsonSpan> spans;
  const bool ok = kirv::RewriteCompactJsonInPlace(buffer, stamps, kirv::kSecretMembers, spans, reads, rewritten);
  kirv::JsonDocument doc;
  const bool parsed = kirv::ParseJson(text, doc);
  Check(ok == (parsed && doc.IsObject()));
  if (!ok) {
    Check(rewritten.empty() && spans.empty());
    return;
  }
  bool repeated = false;
  for (const kirv::TReadMember& read : reads) {
    Check(SameRead(read, doc));
    repeated |= read.repeated;
  }
  // The relay's two ways drop the same messages for a repeated member.
  Check(repeated == !kirv::RepeatedSingleMember(doc).empty());
  for (const kirv::TStampMember& stamp : stamps) kirv::SetMemberInt64(doc, doc, stamp.name, stamp.value);
  std::string written;
  std::vector<kirv::TJsonSpan> doc_spans;
  kirv::AppendCompactJsonNotingMembers(written, doc, kirv::kSecretMembers, doc_spans);
  Check(rewritten == written);
  Check(spans.size() == doc_spans.size());
  for (size_t k = 0; k < spans.size(); ++k) {
    Check(spans[k].begin == doc_spans[k].begin && spans[k].end == doc_spans[k].end);
  }
}

// Whether a reader that takes a section given as a string as the JSON it
// holds (the cache does) could find a secret member's value other than the
// mask, however deep the strings are nested.
bool NoSecretLeft(const kirv::JsonValue& value, int depth) {
  if (value.IsObject()) {
    for (const auto& member : value.GetObject()) {
      const std::string_view name(member.name.GetString(), member.name.GetStringLength());
      bool secret = false;
      for (std::string_view s : kirv::kSecretMembers) secret |= kirv::SameText(name, s);
      if (secret) {
        if (!member.value.IsString() || std::string_view(member.value.GetString()) != "***") return false;
      } else if (!NoSecretLeft(member.value, depth)) {
        return false;
      }
    }
  } else if (value.IsArray()) {
    for (const auto& item : value.GetArray())
      if (!NoSecretLeft(item, depth)) return false;
  } else if (value.IsString() && depth < 8) {
    kirv::JsonDocument inner;
    if (kirv::ParseJson(std::string_view(value.GetString(), value.GetStringLength()), inner))
      return NoSecretLeft(inner, depth + 1);
  }
  return true;
}

void CheckMask(std::string_view text) {
  const std::string masked = kirv::MaskSecretsForLog(text);
  kirv::JsonDocument original;
  if (!kirv::ParseJson(text, original)) return;
  kirv::JsonDocument logged;
  Check(kirv::ParseJson(masked, logged));
  Check(NoSecretLeft(logged, 0));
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
  {
    std::string buffer(text);
    kirv::JsonDocument in_place;
    const bool ok = kirv::ParseJsonInPlace(buffer, in_place);
    kirv::JsonDocument copied;
    Check(ok == kirv::ParseJson(text, copied));
    if (ok) Check(kirv::ToCompactJson(in_place) == kirv::ToCompactJson(copied));
  }
  CheckRewrite(text);
  CheckMask(text);
  int64_t amount = 0;
  kirv::DecimalTextToAmount(text.substr(0, 64), amount);
  return 0;
}
