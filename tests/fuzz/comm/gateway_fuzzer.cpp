// Fuzzes the gateway's request handling: the input is a list of lines, the
// first the Accept-Encoding value, the others "name=value" parameters; the
// value "auto" of "sign" stands for the correct signature, so the token
// operations behind the signature check are reached too.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comm/comm_service.h"
#include "comm/http_event.h"
#include "comm/http_gzip.h"
#include "tests/support/app_run_stub.h"
#include "common/pub_func.h"
#include "common/text.h"

namespace {

class FuzzCodeStore : public kirv::TAuthCodeStore {
 public:
  int JudgeAuthCode(const std::string& code) override { return code.empty() ? 9 : code[0] % 4; }
  bool IssueToken(const std::string& code, std::string& token, kirv::TDateTime& expiry) override {
    token = code;
    expiry = 46000.5;
    return code.size() % 2 == 0;
  }
  bool RefreshToken(const std::string&, const std::string&, kirv::TDateTime& expiry) override {
    expiry = 1e9;  // far outside any calendar the formatter knows well
    return true;
  }
};

struct Gateway {
  FuzzCodeStore store;
  kirv::THttpEvent event{"fuzz-key", &store};
  // The gateway serves while the service runs.
  kirv::testing::ScopedAppRun app_run;
  kirv::TCommService service{0, 0};
  Gateway() {
    service.SetGatewayPath("/gw");
    event.RegisterOn(service);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Gateway* gateway = new Gateway();  // lives for the whole run
  const std::string input(reinterpret_cast<const char*>(data), size);
  httplib::Request req;
  req.path = "/gw";
  size_t at = 0;
  bool first = true;
  bool auto_sign = false;
  while (at <= input.size()) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(at, end - at);
    at = end + 1;
    if (first) {
      req.headers.emplace("Accept-Encoding", line);
      first = false;
      continue;
    }
    const size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    if (name == "sign" && value == "auto") {
      auto_sign = true;
    } else {
      req.params.emplace(name, value);
    }
  }
  if (auto_sign) {
    std::string text;
    for (const char* name : {"app_id", "method", "format", "charset", "sign_type", "timestamp", "version",
                             "app_auth_token", "biz_content"}) {
      text += std::string(name) + "=" + kirv::RequestParam(req, name);
    }
    req.params.emplace("sign", gateway->event.SignOf(text));
  }
  httplib::Response res;
  gateway->service.Dispatch(req, res);
  if (res.get_header_value("Content-Encoding") == "gzip") {
    std::string plain;
    if (!kirv::GzipDecompress(res.body, plain)) std::abort();
    res.body = plain;
  }
  // Every reply is one JSON object with the sign last, in valid UTF-8.
  if (!res.body.empty()) {
    if (!kirv::IsValidUtf8(res.body) || res.body.front() != '{' || res.body.back() != '}') std::abort();
    const size_t sign_at = res.body.rfind("\"sign\":\"");
    if (sign_at == std::string::npos || res.body.size() - sign_at != 50) std::abort();
  }
  return 0;
}
