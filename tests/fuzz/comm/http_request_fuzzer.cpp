// Fuzzes the gateway's whole request path over a real socket on 127.0.0.1:
// the server's reading of the head and of chunked, sized and gzip-coded
// bodies, the byte counting and the dispatch. The first input byte chooses
// the framing, the rest is the form body:
//   bit 0  gzip the body (a valid stream the server inflates)
//   bit 1  declare gzip for the body as it is (mostly a broken stream)
//   bit 2  send it chunked, in pieces of (byte >> 3) + 1 bytes
// Every request must get an HTTP answer, never a crash or a hang.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "comm/comm_service.h"
#include "comm/http_event.h"
#include "comm/http_gzip.h"
#include "tests/support/app_run_stub.h"
#include "common/text.h"
#include "tests/comm/raw_client.h"

namespace {

struct Gateway {
  kirv::THttpEvent event{"fuzz-key"};
  // The gateway serves while the service runs.
  kirv::testing::ScopedAppRun app_run;
  kirv::TCommService service{0, 0};
  Gateway() {
    service.SetBindAddress("127.0.0.1");
    service.SetGatewayPath("/gw");
    service.SetHttpTimeouts(std::chrono::milliseconds(500), std::chrono::milliseconds(2000));
    event.RegisterOn(service);
    service.Start();
    if (!service.HttpActive()) std::abort();
  }
};

std::string Request(uint8_t mode, std::string body) {
  std::string head =
      "POST /gw?method=AuthGetservertime HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n";
  if ((mode & 1) != 0) {
    std::string packed;
    if (!kirv::GzipCompress(body, packed)) std::abort();
    body = std::move(packed);
  }
  if ((mode & 3) != 0) head += "Content-Encoding: gzip\r\n";
  if ((mode & 4) == 0) return head + kirv::StrFmt("Content-Length: %zu\r\n\r\n", body.size()) + body;
  head += "Transfer-Encoding: chunked\r\n\r\n";
  const size_t piece = (mode >> 3) + 1;
  for (size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    head += kirv::StrFmt("%zx\r\n", part.size()) + part + "\r\n";
  }
  return head + "0\r\n\r\n";
}

std::string Exchange(uint16_t port, const std::string& request) {
  kirv::testing_sockets::RawClient client(port, std::chrono::seconds(5));
  if (!client.Connected()) std::abort();
  client.Send(request);  // the server may answer and close before all is sent
  client.ShutdownWrite();
  return client.ReadAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Gateway* gateway = new Gateway();  // lives for the whole run
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string answer = Exchange(gateway->service.HttpBoundPort(), Request(data[0], body));
  if (answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
