// Log copies of station messages without their secrets. Account messages
// carry the account password ("ActPwd"); every line that logs a message goes
// through MaskSecretsForLog, or, for a frame the service has just written,
// through the spans its writer noted, while the frames published or relayed
// stay as they are.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/message_json.h"
#include "messaging/message_json_writer.h"

namespace kirv {

// The member names whose values never reach a log, compared without regard
// to case.
inline constexpr std::string_view kSecretMembers[] = {"ActPwd"};

// The text to log for a message or a published frame ("00 {...}"): the text
// unchanged when it holds no secret member; otherwise the message with every
// secret member's value, at any depth, replaced by "***" (written compactly).
// A string value that may hold secret members for a reader that parses it
// as JSON (a section sent as a string, nested or escaped: see
// StringMayHoldMembers) is replaced by "***" whole. Text that does not parse
// as JSON is searched for the secret names in quotes, plain or escaped, and
// their values masked the same way.
std::string MaskSecretsForLog(std::string_view text, std::span<const std::string_view> secret_names = kSecretMembers);

// Where the value of a secret member lies in a written text.
using TSecretSpan = TJsonSpan;

// Appends the compact text of a parsed message exactly as AppendCompactJson
// does, and notes in `spans` (cleared first) where the value of every secret
// member, and every string that may hold one, lies in `out`, in order; a
// secret member's value is one span whatever it holds. The log copy of a message the service writes anyway is
// then that text with the spans replaced (AppendMaskedCopy), which costs a
// copy instead of a second serialisation.
void AppendCompactJsonNotingSecrets(std::string& out, const JsonValue& value, std::vector<TSecretSpan>& spans,
                                    std::span<const std::string_view> secret_names = kSecretMembers);

// Appends `text` with every span of `spans` (in order, not overlapping)
// replaced by "***" as a JSON string: for a text written by
// AppendCompactJsonNotingSecrets, the same bytes as MaskSecretsForLog gives.
void AppendMaskedCopy(std::string& out, std::string_view text, const std::vector<TSecretSpan>& spans);

}  // namespace kirv
