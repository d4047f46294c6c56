// Log copies of station messages without their secrets. Account messages
// carry the account password ("ActPwd"); every line that logs a message goes
// through MaskSecretsForLog, while the frames published or relayed stay as
// they are.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "messaging/message_json.h"

namespace kirv {

// The member names whose values never reach a log, compared without regard
// to case.
inline constexpr std::string_view kSecretMembers[] = {"ActPwd"};

// The text to log for a message or a published frame ("00 {...}"): the text
// unchanged when it holds no secret member; otherwise the message with every
// secret member's value, at any depth, replaced by "***" (written compactly).
// Text that does not parse as JSON is searched for the secret names as
// written and masked the same way.
std::string MaskSecretsForLog(std::string_view text,
                              std::span<const std::string_view> secret_names = kSecretMembers);

// The same masking on a message already parsed, for a caller that has the
// document at hand and logs its own serialisation: every secret member's
// value, at any depth, becomes "***" in place. True when one was found.
bool MaskSecretsInPlace(JsonDocument& doc, std::span<const std::string_view> secret_names = kSecretMembers);

}  // namespace kirv
