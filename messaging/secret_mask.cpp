// Masking of secret members in the logged copies of messages.
#include "messaging/secret_mask.h"

#include <algorithm>

#include "common/text.h"
#include "messaging/message_json.h"
#include "messaging/message_json_writer.h"

namespace kirv {
namespace {

constexpr std::string_view kMask = "***";

bool IsSecret(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view s : names)
    if (SameText(name, s)) return true;
  return false;
}

// Depth is bounded by the parse, so recursion is safe here.
bool MaskValues(JsonDocument& doc, JsonValue& value, std::span<const std::string_view> names) {
  bool masked = false;
  if (value.IsObject()) {
    for (rapidjson::SizeType i = 0; i < value.MemberCount(); ++i) {
      auto& member = value.MemberBegin()[i];
      if (IsSecret(std::string_view(member.name.GetString(), member.name.GetStringLength()), names)) {
        member.value.SetString(kMask.data(), static_cast<rapidjson::SizeType>(kMask.size()), doc.GetAllocator());
        masked = true;
      } else {
        masked |= MaskValues(doc, member.value, names);
      }
    }
  } else if (value.IsArray()) {
    for (auto& item : value.GetArray()) masked |= MaskValues(doc, item, names);
  } else if (value.IsString() &&
             StringMayHoldMembers(std::string_view(value.GetString(), value.GetStringLength()), names)) {
    // A section sent as a string holding its JSON: whatever it holds, its
    // members reach a reader that parses it.
    value.SetString(kMask.data(), static_cast<rapidjson::SizeType>(kMask.size()), doc.GetAllocator());
    masked = true;
  }
  return masked;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of a quoted value that starts at `j` (at its opening quote, which
// `level` backslashes precede: 0 in plain JSON, 1 for a section written as a
// string, and so on), past its closing quote; the end of the text when the
// value is cut short.
size_t QuotedValueEnd(std::string_view text, size_t j, size_t level) {
  ++j;
  if (level == 0) {
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    return std::min(j + 1, text.size());
  }
  // Escaped once more than the value's own quotes, a quote inside the value
  // follows more backslashes than `level`.
  for (; j < text.size(); ++j) {
    if (text[j] != '"') continue;
    size_t run = 0;
    while (run < j && text[j - 1 - run] == '\\') ++run;
    if (run == level) return j + 1;
  }
  return text.size();
}

// For text that is not JSON: every secret name in quotes (plain, or escaped
// as in a section written as a string) followed by ":" has the value after
// it (a quoted string to its closing quote, or a bare token) replaced.
std::string MaskByScan(std::string_view text, std::span<const std::string_view> names) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    if (text[i] == '"') {
      for (std::string_view name : names) {
        size_t end = i + 1 + name.size();
        if (end > text.size() || !SameText(text.substr(i + 1, name.size()), name)) continue;
        while (end < text.size() && text[end] == '\\') ++end;
        if (end >= text.size() || text[end] != '"') continue;
        size_t j = end + 1;
        while (j < text.size() && IsBlank(text[j])) ++j;
        if (j >= text.size() || text[j] != ':') continue;
        ++j;
        while (j < text.size() && IsBlank(text[j])) ++j;
        size_t quote = j;
        while (quote < text.size() && text[quote] == '\\') ++quote;
        size_t value_end = j;
        if (quote < text.size() && text[quote] == '"') {
          value_end = QuotedValueEnd(text, quote, quote - j);
        } else {
          while (value_end < text.size() && text[value_end] != ',' && text[value_end] != '}' &&
                 text[value_end] != ']' && !IsBlank(text[value_end]))
            ++value_end;
        }
        out.append(text.substr(i, j - i));
        out.append("\"***\"");
        i = value_end;
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(text[i++]);
  }
  return out;
}

// Masks one JSON text; empty optional-like result signalled by `ok`.
std::string MaskJson(std::string_view json, std::span<const std::string_view> names, bool& ok) {
  JsonDocument doc;
  ok = ParseJson(json, doc);
  if (!ok) return {};
  if (!MaskValues(doc, doc, names)) return std::string(json);
  return ToCompactJson(doc);
}

}  // namespace

void AppendCompactJsonNotingSecrets(std::string& out, const JsonValue& value, std::vector<TSecretSpan>& spans,
                                    std::span<const std::string_view> secret_names) {
  spans.clear();
  AppendCompactJsonNotingMembers(out, value, secret_names, spans);
}

void AppendMaskedCopy(std::string& out, std::string_view text, const std::vector<TSecretSpan>& spans) {
  out.reserve(out.size() + text.size());
  size_t from = 0;
  for (const TSecretSpan& span : spans) {
    out.append(text.data() + from, span.begin - from);
    out.push_back('"');
    out.append(kMask);
    out.push_back('"');
    from = span.end;
  }
  out.append(text.data() + from, text.size() - from);
}

std::string MaskSecretsForLog(std::string_view text, std::span<const std::string_view> secret_names) {
  bool ok = false;
  std::string masked = MaskJson(text, secret_names, ok);
  if (ok) return masked;
  // A published frame: a topic word, one space, then the message.
  size_t space = text.find(' ');
  if (space != std::string_view::npos && space > 0 &&
      text.substr(0, space).find_first_of("{[\"") == std::string_view::npos) {
    masked = MaskJson(text.substr(space + 1), secret_names, ok);
    if (ok) return std::string(text.substr(0, space + 1)) + masked;
  }
  return MaskByScan(text, secret_names);
}

}  // namespace kirv
