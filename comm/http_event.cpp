// The signed HTTP gateway's handlers.
#include "comm/http_event.h"

#include <httplib.h>

#include <algorithm>
#include <exception>

#include "common/log.h"
#include "common/platform/sha1.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "messaging/message_json.h"
#include "messaging/message_json_writer.h"
#include "messaging/secret_mask.h"

namespace kirv {

namespace {

// Checks the signature of gateway requests, answers the token and server-time requests and signs
// the replies. RegisterOn enters the handlers in the service's table; validation rebuilds the
// signed text from the request's parameters and compares digests, while the operations build their
// JSON with Reply and pass it to HttpSend, which adds the sign member. SignOf serves both
// directions, so requests and replies depend on the same key.
constexpr const char* kReplyContentType = "application/json; charset=utf-8";

// Member names whose values the gateway's log lines never show.
constexpr std::string_view kGatewaySecrets[] = {"app_auth_code", "app_auth_token"};

// The order is part of the signature: validation joins names and values in just this order, so
// moving, adding or dropping a name changes the digest that callers must match.
const char* const kSignedParams[] = {"app_id",    "method",  "format",         "charset",    "sign_type",
                                     "timestamp", "version", "app_auth_token", "biz_content"};

std::string MaskForLog(std::string_view json_text) { return MaskSecretsForLog(json_text, kGatewaySecrets); }

// The most of a caller's value a log line shows; a signature has 40 digits.
constexpr size_t kLoggedValueMax = 64;

std::string FormatExpiry(TDateTime value) { return FormatDateTimeSec(DecodeDateTime(value)); }

// private_json goes in as raw JSON, so it must already be well formed; HttpSend parses the whole
// text again and writes nothing if that fails.
std::string Reply(std::string_view code, std::string_view msg, std::string_view private_json) {
  TJsonObjectWriter pub;
  pub.AddString("code", code);
  pub.AddString("msg", msg);
  TJsonObjectWriter reply;
  reply.AddRaw("public_response", pub.Finish());
  reply.AddRaw("private_response", private_json);
  return reply.Finish();
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The length of a signature is no secret; its digits are.
  if (a.size() != b.size()) return false;
  // Two empty texts are equal without handing their data pointers, which may be null, to the
  // comparison.
  return a.empty() || platform::SameBytesInConstantTime(a.data(), b.data(), a.size());
}

std::string MaskedSecret(std::string_view secret) { return secret.empty() ? std::string() : std::string("***"); }

std::string LoggedValue(std::string_view value, size_t max_bytes) {
  std::string out;
  // The limit counts bytes of the value, not of the output: an escaped byte takes four characters,
  // so 64 bytes can fill 256. A value of 100 bytes shows its first 64 and then "...(100 bytes)".
  const size_t shown = std::min(value.size(), max_bytes);
  for (size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // The backslash is escaped too, so that a caller who sends the four characters \x0a cannot
    // make them look like an escaped line feed.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += StrFmt("\\x%02x", c);
    }
  }
  if (shown < value.size()) out += StrFmt("...(%zu bytes)", value.size());
  return out;
}

THttpEvent::THttpEvent(std::string signkey, TAuthCodeStore* code_store)
    : FSignKey(std::move(signkey)), FCodeStore(code_store) {
  // An empty key is only logged here; the object is still built, and validation does the refusing.
  if (FSignKey.empty()) {
    LogTo(GSysLog, "HTTP网关签名密钥为空([PORT] sSignKey),所有网关请求将被拒绝");
  }
}

std::string THttpEvent::SignOf(std::string_view text) const {
  std::string signed_text(text);
  signed_text.append(FSignKey);
  // The conversion comes after the key is appended, so the key's own non-ASCII characters are
  // hashed as GBK as well.
  return SHA1HexLower(Utf8ToAnsi(signed_text));
}

void THttpEvent::RegisterOn(TCommService& service, const std::string& token_method, const std::string& refresh_method,
                            const std::string& time_method) {
  // Each handler holds a bare this, so this object must stay alive and in place for as long as the
  // service can call them.
  service.RegHttpProc("validation",
                      [this](const httplib::Request& q, httplib::Response& r) { return validation(q, r); });
  service.RegHttpProc(token_method,
                      [this](const httplib::Request& q, httplib::Response& r) { return AuthToken(q, r); });
  service.RegHttpProc(refresh_method,
                      [this](const httplib::Request& q, httplib::Response& r) { return AuthRefreshtoken(q, r); });
  service.RegHttpProc(time_method,
                      [this](const httplib::Request& q, httplib::Response& r) { return AuthGetservertime(q, r); });
}

// On success the response is left untouched for the operation that follows; on a mismatch the
// refusal is written here, signed by HttpSend like other replies.
bool THttpEvent::validation(const httplib::Request& Request, httplib::Response& Response) {
  try {
    const std::string sign = RequestParam(Request, "sign");
    std::string text;
    for (const char* name : kSignedParams) {
      text.append(name);
      text.push_back('=');
      // A missing parameter still adds its name and the equals sign, so the signer has to include
      // it with an empty value.
      text.append(RequestParam(Request, name));
    }
    // Without a key anyone could sign: refuse everything then.
    if (!FSignKey.empty() && ConstantTimeEqual(SignOf(text), sign)) return true;
    // The signature the gateway expected is never logged: whoever reads the
    // log could sign any request with it.
    LogTo(GDbgLog, StrFmt("Validation_error : Recive-[%s] signKey-[%s]", LoggedValue(sign, kLoggedValueMax).c_str(),
                          MaskedSecret(FSignKey).c_str()));
    HttpSend(Response, R"({"public_response":{"code":"1001","msg":"Validation_error"},"private_response":null})");
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

bool THttpEvent::TokenOperation(const httplib::Request& Request, httplib::Response& Response, bool refresh) {
  const char* const subject = refresh ? "刷新TOKEN" : "获取TOKEN";
  // This code stays when biz_content is not a JSON object, when the code's judgement is unknown,
  // and when the store declines to issue or refresh.
  std::string code = "9001";
  std::string msg = "UNKNOWN_ERROR";
  std::string token;
  TDateTime expiry = 0;
  const std::string biz_content = RequestParam(Request, "biz_content");
  const std::string request_token = RequestParam(Request, "app_auth_token");
  JsonDocument doc;
  if (ParseJson(biz_content, doc) && doc.IsObject()) {
    LogTo(GDbgLog, StrFmt("%s Rec: antu_token-%s biz_content-%s", subject, MaskedSecret(request_token).c_str(),
                          MaskForLog(biz_content).c_str()));
    if (const JsonValue* member = FindMember(doc, "app_auth_code")) {
      std::string auth_code;
      // When the member does not convert to text, its compact JSON is judged as the code instead.
      if (!JsonAsText(*member, auth_code)) auth_code = ToCompactJson(*member);
      // A reply goes out on every path: the echoed token must be UTF-8 text.
      if (refresh) token = SanitizeUtf8(request_token);
      // Without a store the outcome is -1, which matches no branch below, so the null pointer is
      // never used and the reply keeps "9001".
      const int outcome = FCodeStore != nullptr ? FCodeStore->JudgeAuthCode(auth_code) : -1;
      if (outcome == 0) {
        // The store gets the token as the caller sent it; only the copy echoed in the reply is
        // sanitised.
        const bool done = refresh ? FCodeStore->RefreshToken(auth_code, request_token, expiry)
                                  : FCodeStore->IssueToken(auth_code, token, expiry);
        if (done) {
          code = "9000";
          msg = "SUCCESS";
        } else {
          // The store may have filled its output arguments before returning false, so they are
          // reset to keep a half-made result out of the reply. On a refresh the token is the
          // caller's own and is still echoed.
          expiry = 0;
          if (!refresh) token.clear();
        }
      } else if (outcome == 1) {
        code = "9002";
        msg = "CODE_IS_INVALID";
      } else if (outcome == 2) {
        code = "9003";
        msg = "CODE_IS_FAILURE";
      }
    } else {
      code = "9004";
      msg = "AUTHCODE_IS_NULL";
    }
  }
  TJsonObjectWriter priv;
  // A newly issued token comes straight from the store and has not been sanitised yet, unlike the
  // echoed one.
  priv.AddString("app_auth_token", SanitizeUtf8(token));
  priv.AddString("expirytime", FormatExpiry(expiry));
  const std::string send = Reply(code, msg, priv.Finish());
  // Logged before HttpSend adds the signature, so the sign member does not appear in this line.
  LogTo(GDbgLog, StrFmt("%s Send:", subject) + MaskForLog(send));
  return HttpSend(Response, send);
}

bool THttpEvent::AuthToken(const httplib::Request& Request, httplib::Response& Response) {
  return TokenOperation(Request, Response, false);
}

bool THttpEvent::AuthRefreshtoken(const httplib::Request& Request, httplib::Response& Response) {
  return TokenOperation(Request, Response, true);
}

bool THttpEvent::AuthGetservertime(const httplib::Request& Request, httplib::Response& Response) {
  const std::string biz_content = RequestParam(Request, "biz_content");
  LogTo(GDbgLog,
        StrFmt("获取时间 Rec: antu_token-%s biz_content-%s",
               MaskedSecret(RequestParam(Request, "app_auth_token")).c_str(), MaskForLog(biz_content).c_str()));
  TJsonObjectWriter priv;
  priv.AddString("servertime", FormatDateTimeSec(NowLocal()));
  const std::string send = Reply("9000", "SUCCESS", priv.Finish());
  LogTo(GDbgLog, "获取时间 Send:" + send);
  return HttpSend(Response, send);
}

bool THttpEvent::HttpSend(httplib::Response& Response, const std::string& sSend) {
  JsonDocument doc;
  if (!ParseJson(sSend, doc) || !doc.IsObject()) return false;
  // The body is written anew from the parsed document, which gives a known last character to cut
  // off for the sign member.
  std::string body = ToCompactJson(doc);
  body.pop_back();  // the closing brace; the sign member goes before it
  // {"a":1} becomes {"a":1,"sign":"..."}, while an empty object gets no comma and becomes
  // {"sign":"..."}.
  if (doc.MemberCount() > 0) body.push_back(',');
  AppendJsonString(body, "sign");
  body.push_back(':');
  // The digest is taken over sSend as passed in, before the sign member exists.
  AppendJsonString(body, SignOf(sSend));
  body.push_back('}');
  Response.set_content(body, kReplyContentType);
  return true;
}

}  // namespace kirv
