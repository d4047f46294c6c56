// The handlers of the signed HTTP gateway: the signature check run before
// every request, the three token-service operations and the reply step that
// signs every JSON reply. Signatures are SHA-1 over the GBK text with the
// shared key appended, in lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

#include "comm/comm_service.h"
#include "common/date_time.h"

namespace kirv {

// Judges authorisation codes and issues tokens for the gateway. The service
// has no such store of its own; a deployment that offers tokens provides one.
class TAuthCodeStore {
 public:
  virtual ~TAuthCodeStore() = default;
  // 0: valid; 1: invalid ("9002"); 2: failed ("9003"); anything else: unknown.
  virtual int JudgeAuthCode(const std::string& app_auth_code) = 0;
  // The token for a valid code and its expiry; false issues none.
  virtual bool IssueToken(const std::string& app_auth_code, std::string& token, TDateTime& expiry) = 0;
  // The new expiry of a token refreshed with a valid code; false refreshes nothing.
  virtual bool RefreshToken(const std::string& app_auth_code, const std::string& app_auth_token, TDateTime& expiry) = 0;
};

class THttpEvent {
 public:
  // signkey: the shared signing key ([PORT] sSignKey); with an empty key every
  // request is refused. code_store may be null: then every code is unknown.
  // Neither is owned; both outlive the handlers.
  explicit THttpEvent(std::string signkey, TAuthCodeStore* code_store = nullptr);

  bool validation(const httplib::Request& Request, httplib::Response& Response);
  bool AuthToken(const httplib::Request& Request, httplib::Response& Response);
  bool AuthRefreshtoken(const httplib::Request& Request, httplib::Response& Response);
  bool AuthGetservertime(const httplib::Request& Request, httplib::Response& Response);
  // Signs sSend (a JSON object text) and writes it with the sign member
  // appended; writes nothing when sSend is not a JSON object.
  bool HttpSend(httplib::Response& Response, const std::string& sSend);

  // Registers "validation" and the three operations under the given method
  // names (request names are matched without regard to case).
  void RegisterOn(TCommService& service, const std::string& token_method = "AuthToken",
                  const std::string& refresh_method = "AuthRefreshtoken",
                  const std::string& time_method = "AuthGetservertime");

  // The digest of a UTF-8 text with the key appended, over its GBK bytes.
  std::string SignOf(std::string_view text) const;

 private:
  bool TokenOperation(const httplib::Request& Request, httplib::Response& Response, bool refresh);

  const std::string FSignKey;
  TAuthCodeStore* const FCodeStore;
};

// Equal texts, compared in a time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// The logged copy of a secret: "***", or empty when the secret is empty.
std::string MaskedSecret(std::string_view secret);
// The logged copy of a value a caller sent: at most max_bytes of it, printable
// ASCII as it is and every other byte (and the backslash) as \xNN, followed by
// "...(N bytes)" when it was cut. One line whatever the value holds.
std::string LoggedValue(std::string_view value, size_t max_bytes);

}  // namespace kirv
