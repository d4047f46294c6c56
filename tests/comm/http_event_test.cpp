// The signed gateway over real HTTP on 127.0.0.1: the signature check, the
// token operations with and without a code store, the signed reply as a
// client verifies it, gzip, masked log lines and hostile parameters.
#include "comm/http_event.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <map>
#include <thread>

#include "comm/http_gzip.h"
#include "common/pub_func.h"
#include "common/text.h"
#include "tests/support/app_run_stub.h"
#include "tests/comm/log_capture.h"

namespace kirv {
namespace {

using testing_logs::LogCapture;

// The last character is not ASCII, so its UTF-8 and GBK bytes differ and a digest over the wrong
// encoding would not match.
const std::string kKey = "k3y-Secret-值";
// The order in which the fields are signed. It is not alphabetical, so walking the map instead
// would give another digest. The sign itself is not part of the text.
const char* const kOrder[] = {"app_id",    "method",  "format",         "charset",    "sign_type",
                              "timestamp", "version", "app_auth_token", "biz_content"};

// The client's side of the signature, written out independently.
std::string ClientSign(const std::map<std::string, std::string>& p, const std::string& key) {
  std::string text;
  for (const char* name : kOrder) {
    const auto it = p.find(name);
    // A missing field still adds its name and "=", so missing and empty fields sign alike. Nothing
    // separates the fields: with only method=m the text begins "app_id=method=mformat=charset=".
    text += std::string(name) + "=" + (it == p.end() ? "" : it->second);
  }
  // The key goes behind the last field, and the whole text is converted before hashing.
  return SHA1HexLower(Utf8ToAnsi(text + key));
}

httplib::Params Signed(std::map<std::string, std::string> p, const std::string& key = kKey) {
  // Parameters outside kOrder are sent too, but the signature does not cover them. Passing another
  // key produces a request signed with that key.
  httplib::Params out(p.begin(), p.end());
  out.emplace("sign", ClientSign(p, key));
  return out;
}

// A code store for the gateway tests: codes "good", "bad" and "old".
class TestCodeStore : public TAuthCodeStore {
 public:
  // The number picks the reply code, as TokenOperations expects: 0 leads to 9000, 1 to 9002, 2 to
  // 9003, and the 7 for an unknown code to 9001.
  int JudgeAuthCode(const std::string& code) override {
    if (code == "good-code-123") return 0;
    if (code == "bad") return 1;
    if (code == "old") return 2;
    return 7;
  }
  // Token and expiry are constants, so the tests can compare whole replies as text.
  bool IssueToken(const std::string&, std::string& token, TDateTime& expiry) override {
    token = "issued-token-XYZ";
    expiry = EncodeDateTime({2026, 12, 31, 23, 59, 58});
    return true;
  }
  // Sets only an expiry: the token in a refresh reply is the one the client sent.
  bool RefreshToken(const std::string&, const std::string&, TDateTime& expiry) override {
    expiry = EncodeDateTime({2027, 1, 2, 3, 4, 5});
    return true;
  }
};

// Unlike a bare service, this one is already running when a test body begins, with the event's
// handlers registered before Start.
class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    service.SetBindAddress("127.0.0.1");
    service.SetGatewayPath("/gw");
    event.RegisterOn(service);
    service.Start();
    // A fatal failure in SetUp skips the test body, so no test runs against a port that did not
    // open.
    ASSERT_TRUE(service.HttpActive());
  }
  void TearDown() override { service.Stop(); }
  httplib::Result Post(const httplib::Params& params, const httplib::Headers& headers = {}) {
    httplib::Client cli("127.0.0.1", service.HttpBoundPort());
    // Keeps the body as it came over the wire, so the gzip test can check the coding and inflate
    // it itself.
    cli.set_decompress(false);
    return cli.Post("/gw", headers, params);
  }
  // The reply's JSON with the sign member taken off, and the sign.
  static void SplitSign(const std::string& body, std::string& unsigned_text, std::string& sign) {
    // The sign is the last member, hence the search from the end. The assertions here return only
    // from this function, not from the calling test.
    const size_t at = body.rfind(",\"sign\":\"");
    ASSERT_NE(at, std::string::npos) << body;
    // Restores the text that was signed by closing the object again: {"a":1,"sign":"..."} becomes
    // {"a":1}.
    unsigned_text = body.substr(0, at) + "}";
    // The searched mark is 9 characters long and a SHA-1 digest has 40 hexadecimal digits, so the
    // closing quote and brace must stand at offset 49 and end the body.
    sign = body.substr(at + 9, 40);
    ASSERT_EQ(body.substr(at + 49), "\"}");
  }

  LogCapture sys{GSysLog, "SYS.log"};
  LogCapture dbg{GDbgLog};
  // The gateway serves while the service runs; it outlives the server's threads.
  testing::ScopedAppRun app_run;
  // The order matters: the event is given a pointer to the store, and the service calls handlers
  // registered by the event. Destruction runs the other way round, so neither goes away before its
  // user.
  TestCodeStore store;
  THttpEvent event{kKey, &store};
  TCommService service{0, 0};
};

TEST(GatewaySign, DigestOfTheGbkText) {
  THttpEvent no_key("");
  // A literal digest, so the test does not depend on the conversion and hash helpers agreeing with
  // themselves.
  EXPECT_EQ(no_key.SignOf("张三"), "a1b519e4f93845ac32146c0a78a563ecd80c0090");
  THttpEvent keyed("三");  // the key goes behind the text
  // Text and key are simply joined, so one character with the other as key gives the same digest
  // as both with no key.
  EXPECT_EQ(keyed.SignOf("张"), no_key.SignOf("张三"));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A matching start is not enough; different lengths compare unequal.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  // An empty secret stays empty, so a log line can tell an unset key from a masked one.
  EXPECT_EQ(MaskedSecret(""), "");
  EXPECT_EQ(MaskedSecret("x"), "***");
}

TEST_F(Gateway, RequestWithoutParametersIsCheckedAgainstTheEmptyText) {
  // The nine field names with nothing behind them, which is also what ClientSign builds from an
  // empty map.
  const std::string sign = SHA1HexLower(
      Utf8ToAnsi("app_id=method=format=charset=sign_type=timestamp=version=app_auth_token=biz_content=" + kKey));
  auto passed = Post({{"sign", sign}});
  ASSERT_TRUE(passed);
  // A failed check would have answered with code 1001 in a JSON body, so 404 shows that the
  // request got past it to the routing.
  EXPECT_EQ(passed->status, 404);  // signature good, no method
  EXPECT_EQ(dbg.Count("Validation_error"), 0u);

  // The same digits in capitals are refused: the comparison is case-sensitive.
  auto upper = Post({{"sign", UpperAscii(sign)}});
  ASSERT_TRUE(upper);
  std::string text, reply_sign;
  SplitSign(upper->body, text, reply_sign);
  EXPECT_EQ(text, R"({"public_response":{"code":"1001","msg":"Validation_error"},"private_response":null})");
  // Refusals are signed as well, so a client can verify them like any other reply.
  EXPECT_EQ(reply_sign, SHA1HexLower(Utf8ToAnsi(text + kKey)));
  EXPECT_EQ(upper->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(dbg.Count("Validation_error : Recive-[" + UpperAscii(sign) + "] signKey-[***]"), 1u);
}

// Every run of 40 hexadecimal digits in a text.
std::vector<std::string> HexRuns(const std::string& text) {
  std::vector<std::string> out;
  size_t run = 0;
  // Goes one step past the last character, so that a run reaching the end of the text is closed
  // and counted too.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
      ++run;
      continue;
    }
    // Only a run of exactly 40 is taken; a longer one, such as a digest of 64 digits, is passed
    // over whole.
    if (run == 40) out.push_back(text.substr(i - run, run));
    run = 0;
  }
  return out;
}

TEST_F(Gateway, DebugLogNeverHoldsTheSignatureAWrongRequestNeeded) {
  const std::map<std::string, std::string> wanted = {{"method", "AuthToken"},
                                                     {"biz_content", R"({"app_auth_code":"good-code-123"})"}};
  httplib::Params forged(wanted.begin(), wanted.end());
  // Has the length and digits of a real signature, so it is refused for its value and not for its
  // form.
  forged.emplace("sign", std::string(40, 'f'));
  auto refused = Post(forged);
  ASSERT_TRUE(refused);
  ASSERT_NE(refused->body.find("\"1001\""), std::string::npos);
  // Copied before the retries below, so the lines they add to the log do not change what is
  // searched.
  const std::string log = dbg.Text();
  EXPECT_EQ(log.find(ClientSign(wanted, kKey)), std::string::npos) << log;
  // An attacker who reads the log and resends with whatever it holds still
  // gets nothing but refusals.
  for (const std::string& candidate : HexRuns(log)) {
    // This is the forged value itself, logged as received and already refused above.
    if (candidate == std::string(40, 'f')) continue;
    httplib::Params retry(wanted.begin(), wanted.end());
    retry.emplace("sign", candidate);
    auto res = Post(retry);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find("\"9000\""), std::string::npos) << candidate;
  }
}

TEST_F(Gateway, ReceivedSignIsLoggedEscapedAndCut) {
  // A line break is escaped, so it cannot begin a log line of its own. The backslash becomes \x5c,
  // so a typed "\x41" differs from an escaped byte. Of 70 characters, 64 are kept and the full
  // length is noted.
  struct Case {
    std::string sent;
    std::string logged;
  } cases[] = {
      {"abc\r\n[03-15 08:00:01.250][1][EMG]:forged", "abc\\x0d\\x0a[03-15 08:00:01.250][1][EMG]:forged"},
      {"\\x41\x7f\xe5\xbc\xa0", "\\x5cx41\\x7f\\xe5\\xbc\\xa0"},
      {std::string(70, 'a'), std::string(64, 'a') + "...(70 bytes)"},
  };
  for (const Case& c : cases) {
    auto res = Post({{"method", "AuthToken"}, {"sign", c.sent}});
    ASSERT_TRUE(res);
    EXPECT_EQ(dbg.Count("Validation_error : Recive-[" + c.logged + "] signKey-[***]\r\n"), 1u) << c.logged;
  }
  EXPECT_EQ(dbg.Count("forged\r\n"), 0u);
}

TEST_F(Gateway, ServerTimeAnswers9000WhateverTheBody) {
  // A fixed clock lets the reply be compared to the second.
  ServiceClock::SetFixed(FromLocalTime({2026, 12, 14, 9, 8, 7}));
  for (const std::string biz : {"", "not json", "[1,2]", "{\"x\":1}"}) {
    // The odd capitals are deliberate: the method is found whatever its case, while the signature
    // covers it exactly as sent.
    auto res = Post(Signed({{"method", "authGETservertime"}, {"biz_content", biz}}));
    ASSERT_TRUE(res) << biz;
    std::string text, sign;
    SplitSign(res->body, text, sign);
    EXPECT_EQ(
        text,
        R"({"public_response":{"code":"9000","msg":"SUCCESS"},"private_response":{"servertime":"2026-12-14 09:08:07"}})")
        << biz;
    EXPECT_EQ(sign, SHA1HexLower(Utf8ToAnsi(text + kKey)));
  }
  // The fixed time was set through a static call and would otherwise outlast this test.
  ServiceClock::Reset();
  // Only one of the four bodies is this text, and it is logged unchanged.
  EXPECT_EQ(dbg.Count("获取时间 Rec: antu_token- biz_content-not json"), 1u);
}

TEST_F(Gateway, TokenOperations) {
  // Codes 9001 to 9004 separate an unknown code or unreadable body, an invalid code, an
  // expired-type failure from the store, and a missing code. Failures carry the zero date,
  // 1899-12-30. A refresh with a refused code still returns the client's token, but one without a
  // code returns an empty token.
  struct Case {
    const char* method;
    std::string biz;
    std::string token_param;
    std::string private_json;
    const char* code;
    const char* msg;
  } cases[] = {
      {"AuthToken", R"({"app_auth_code":"good-code-123"})", "",
       R"({"app_auth_token":"issued-token-XYZ","expirytime":"2026-12-31 23:59:58"})", "9000", "SUCCESS"},
      {"AuthToken", R"({"app_auth_code":"bad"})", "", R"({"app_auth_token":"","expirytime":"1899-12-30 00:00:00"})",
       "9002", "CODE_IS_INVALID"},
      {"AuthToken", R"({"app_auth_code":"old"})", "", R"({"app_auth_token":"","expirytime":"1899-12-30 00:00:00"})",
       "9003", "CODE_IS_FAILURE"},
      {"AuthToken", R"({"app_auth_code":"who"})", "", R"({"app_auth_token":"","expirytime":"1899-12-30 00:00:00"})",
       "9001", "UNKNOWN_ERROR"},
      {"AuthToken", R"({"other":1})", "", R"({"app_auth_token":"","expirytime":"1899-12-30 00:00:00"})", "9004",
       "AUTHCODE_IS_NULL"},
      {"AuthToken", "{broken", "", R"({"app_auth_token":"","expirytime":"1899-12-30 00:00:00"})", "9001",
       "UNKNOWN_ERROR"},
      {"AuthToken", R"(["app_auth_code"])", "", R"({"app_auth_token":"","expirytime":"1899-12-30 00:00:00"})", "9001",
       "UNKNOWN_ERROR"},
      {"AuthRefreshtoken", R"({"app_auth_code":"good-code-123"})", "old-token-777",
       R"({"app_auth_token":"old-token-777","expirytime":"2027-01-02 03:04:05"})", "9000", "SUCCESS"},
      {"AuthRefreshtoken", R"({"app_auth_code":"bad"})", "old-token-777",
       R"({"app_auth_token":"old-token-777","expirytime":"1899-12-30 00:00:00"})", "9002", "CODE_IS_INVALID"},
      {"AuthRefreshtoken", R"({"x":1})", "old-token-777", R"({"app_auth_token":"","expirytime":"1899-12-30 00:00:00"})",
       "9004", "AUTHCODE_IS_NULL"},
  };
  for (const auto& c : cases) {
    // The token parameter is sent even when empty, which signs the same as leaving it out.
    auto res = Post(Signed({{"method", c.method}, {"biz_content", c.biz}, {"app_auth_token", c.token_param}}));
    ASSERT_TRUE(res) << c.biz;
    std::string text, sign;
    SplitSign(res->body, text, sign);
    // Comparing the whole text also fixes the order of the members, which matters because the
    // signature is taken over the text and not over the parsed values.
    EXPECT_EQ(text, std::string(R"({"public_response":{"code":")") + c.code + R"(","msg":")" + c.msg +
                        R"("},"private_response":)" + c.private_json + "}")
        << c.method << " " << c.biz;
    EXPECT_EQ(sign, SHA1HexLower(Utf8ToAnsi(text + kKey)));
  }
  // No secret reaches the log: not the key, the codes, nor any token.
  const std::string log = dbg.Text();
  // Only the ASCII front of the key is searched for, since it reads the same in either encoding.
  for (const char* secret : {"good-code-123", "issued-token-XYZ", "old-token-777", "k3y-Secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  // Four AuthToken rows carry a code: the good one, "bad", "old" and "who". The rows without a
  // readable code are logged differently.
  EXPECT_EQ(dbg.Count("获取TOKEN Rec: antu_token- biz_content-{\"app_auth_code\":\"***\"}"), 4u);
  // All three refresh rows send a token, and each shows up masked.
  EXPECT_EQ(dbg.Count("刷新TOKEN Rec: antu_token-*** biz_content-"), 3u);
  // Only the first AuthToken row succeeds; the successful refresh is not logged under this label.
  EXPECT_EQ(dbg.Count("获取TOKEN Send:{\"public_response\":{\"code\":\"9000\""), 1u);
}

TEST_F(Gateway, WithoutACodeStoreEveryCodeIsUnknown) {
  // Built without a store, and declared before the service that calls its handlers, so it is
  // destroyed after it.
  THttpEvent bare(kKey);
  TCommService other(0, 0);
  other.SetBindAddress("127.0.0.1");
  other.SetGatewayPath("/gw");
  bare.RegisterOn(other);
  other.Start();
  httplib::Client cli("127.0.0.1", other.HttpBoundPort());
  // Even the code that TestCodeStore accepts is answered with 9001 here, for issuing and
  // refreshing alike.
  for (const char* method : {"AuthToken", "AuthRefreshtoken"}) {
    auto res = cli.Post(
        "/gw",
        Signed({{"method", method}, {"biz_content", R"({"app_auth_code":"good-code-123"})"}, {"app_auth_token", "t"}}));
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find(R"({"code":"9001","msg":"UNKNOWN_ERROR"})"), std::string::npos) << res->body;
  }
  other.Stop();
}

TEST_F(Gateway, GzipWheneverAccepted) {
  // Gzip is used when the header names it, names x-gzip or gives "*", and not when its weight is
  // 0. Preference is not weighed: "br;q=1.0, gzip;q=0.5" still gets gzip.
  struct Case {
    const char* accept;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"br, gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, gzip;q=0.5", true},
      {"x-gzip", true},
      {"*", true},
      {"br", false},
      {"gzip;q=0", false},
      {"deflate", false},
      {"", false},
  };
  // Headers are not part of the signed text, so one signed set serves all rows.
  const auto params = Signed({{"method", "AuthGetservertime"}});
  for (const auto& c : cases) {
    httplib::Headers headers;
    // The empty row passes no such header, rather than one with an empty value.
    if (*c.accept != '\0') headers.emplace("Accept-Encoding", c.accept);
    auto res = Post(params, headers);
    ASSERT_TRUE(res) << c.accept;
    // A header that is absent reads as an empty string, so the plain rows also check that none was
    // sent.
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.gzip ? "gzip" : "") << c.accept;
    std::string body = res->body;
    if (c.gzip) {
      ASSERT_TRUE(GzipDecompress(res->body, body)) << c.accept;
    }
    EXPECT_EQ(body.rfind("{\"public_response\":{\"code\":\"9000\"", 0), 0u) << c.accept;
  }
}

TEST_F(Gateway, HostileParameters) {
  // Repeated parameters: the first one counts, for the signature as well.
  httplib::Params repeated = Signed({{"method", "AuthGetservertime"}});
  // Added after signing, and placed behind the first "method" because equal keys keep their
  // insertion order. Using the second value would give 1001 if it were signed, or a token reply if
  // it were routed.
  repeated.emplace("method", "AuthToken");
  auto res = Post(repeated);
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("servertime"), std::string::npos);

  // Invalid UTF-8 and text GBK cannot hold: signed as the GBK bytes, with
  // "?" for what has no GBK form, like any other text.
  for (const std::string& odd : {std::string("\xff\xfe\x80"), std::string("😀 and 张三"), std::string("a\0b", 3)}) {
    // Code 9001 means the signature matched and only the content was unusable; a difference in
    // conversion between client and gateway would show up as 1001.
    auto ok = Post(Signed({{"method", "AuthToken"}, {"biz_content", odd}, {"app_id", odd}}));
    ASSERT_TRUE(ok);
    EXPECT_NE(ok->body.find("\"9001\""), std::string::npos);
    auto wrong = Post({{"method", "AuthToken"}, {"biz_content", odd}, {"sign", std::string(40, '0')}});
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong->body.find("\"1001\""), std::string::npos);
    // The refusal must be valid text even though the request was not.
    EXPECT_TRUE(IsValidUtf8(wrong->body));
  }

  // A token that is no UTF-8 text still gets its reply.
  auto odd_token = Post(Signed({{"method", "AuthRefreshtoken"},
                                {"biz_content", R"({"app_auth_code":"bad"})"},
                                {"app_auth_token", "\xff\xfeT"}}));
  ASSERT_TRUE(odd_token);
  // Reaching 9002 shows that the signature passed and the store judged the code.
  EXPECT_NE(odd_token->body.find("\"9002\""), std::string::npos) << odd_token->body;
  // Each of the two invalid bytes comes back as U+FFFD and the "T" is kept, so the reply stays
  // valid UTF-8.
  EXPECT_NE(odd_token->body.find("\"app_auth_token\":\"\xEF\xBF\xBD\xEF\xBF\xBDT\""), std::string::npos);

  // A body close to the upload limit (each bracket travels as %5B) with a
  // deep JSON nest.
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  // 300000 brackets at three bytes each make about 900000 bytes, below the limit of 1048576.
  // Nesting 150000 deep must end in an ordinary 9001 and not exhaust the stack.
  auto big = Post(Signed({{"method", "AuthToken"}, {"biz_content", deep}}));
  ASSERT_TRUE(big);
  EXPECT_NE(big->body.find("\"9001\""), std::string::npos);
  // The value alone fills the limit, so the other fields push the body over it and the request
  // ends with a plain 413.
  auto too_big = Post(Signed({{"method", "AuthToken"}, {"biz_content", std::string(TCommService::kUploadLimit, 'x')}}));
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);
}

TEST_F(Gateway, ManyClientsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // The loop variable is captured by value because it changes while the threads run; the counter
    // is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Every third request of a thread is wrongly signed, shifted by the thread's number, so
        // accepted and refused requests overlap.
        const bool signed_ok = (i + t) % 3 != 0;
        auto params = signed_ok ? Signed({{"method", "AuthToken"}, {"biz_content", R"({"app_auth_code":"bad"})"}})
                                : httplib::Params{{"method", "AuthToken"}, {"sign", "x"}};
        auto res = Post(params);
        // A request that got no response is not counted, so it shows up as a total below 8 x 25 =
        // 200.
        if (res && res->body.find(signed_ok ? "\"9002\"" : "\"1001\"") != std::string::npos) ++good;
      }
    });
  }
  // The counter is read, and the fixture torn down, only once all clients are done.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 200);
}

TEST(GatewayWithoutKey, RefusesEveryRequestAndSaysSoAtStart) {
  // The captures come before the event, because its constructor already writes the line checked
  // below.
  LogCapture sys{GSysLog, "SYS.log"};
  LogCapture dbg{GDbgLog};
  testing::ScopedAppRun app_run;
  THttpEvent event("");
  EXPECT_EQ(sys.Count("HTTP网关签名密钥为空([PORT] sSignKey),所有网关请求将被拒绝"), 1u);
  TCommService service(0, 0);
  service.SetBindAddress("127.0.0.1");
  service.SetGatewayPath("/gw");
  event.RegisterOn(service);
  service.Start();
  httplib::Client cli("127.0.0.1", service.HttpBoundPort());
  // Even a request signed correctly with the empty key is refused.
  auto res = cli.Post("/gw", Signed({{"method", "AuthGetservertime"}}, ""));
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("\"1001\""), std::string::npos);
  // The brackets are empty instead of holding the mask, so the log shows that no key is set.
  EXPECT_EQ(dbg.Count("signKey-[]"), 1u);
  service.Stop();
}

TEST(GatewayReply, HttpSendWritesOnlyJsonObjects) {
  THttpEvent event(kKey);
  // HttpSend is called directly on a local response, so no server is needed.
  httplib::Response res;
  EXPECT_FALSE(event.HttpSend(res, "not json"));
  EXPECT_FALSE(event.HttpSend(res, "[1]"));
  // A refused text leaves the response untouched, with no partial reply in it.
  EXPECT_TRUE(res.body.empty());
  EXPECT_TRUE(event.HttpSend(res, "{}"));
  // With no other member the sign stands without a leading comma, and the signed text is "{}"
  // followed by the key.
  EXPECT_EQ(res.body, "{\"sign\":\"" + SHA1HexLower(Utf8ToAnsi("{}" + kKey)) + "\"}");
}

}  // namespace
}  // namespace kirv
