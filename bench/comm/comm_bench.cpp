// Figures of the terminal link and the gateway: frames cut per second out of
// whole and split deliveries, and the cost of signing a gateway request and
// reply.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "comm/http_event.h"
#include "comm/memory_rings.h"
#include "comm/socket_event.h"

namespace kirv {
namespace {

// Builds `count` equal frames back to back: a 10-byte head, the payload and one sum byte. A
// payload of 5 gives L = 6 and 16 bytes a frame.
std::vector<uint8_t> Frames(int count, int payload) {
  std::vector<uint8_t> out;
  for (int f = 0; f < count; ++f) {
    // The length field covers the payload and the sum byte, not the head; it goes out high byte
    // first.
    const int L = payload + 1;
    const uint8_t head[] = {0xAA, static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(L), 1, 2, 3, 4, 5, 6, 7};
    out.insert(out.end(), head, head + 10);
    uint8_t sum = 0;
    for (int i = 0; i < payload; ++i) {
      const uint8_t b = static_cast<uint8_t>(i * 3 + 1);
      out.push_back(b);
      // Sums the payload alone, modulo 256; the head stays out of it.
      sum = static_cast<uint8_t>(sum + b);
    }
    out.push_back(sum);
  }
  return out;
}

// One delivery of 64 frames, all cut out.
void BM_ReadExWholeDelivery(benchmark::State& state) {
  const auto bytes = Frames(64, static_cast<int>(state.range(0)));
  TMRingBuffer rb;
  uint8_t data[kRingFrameMax];
  for (auto _ : state) {
    rb.WriteEx(bytes.data(), static_cast<int>(bytes.size()));
    int len = kRingFrameMax;
    int n = 0;
    while (rb.ReadEx(data, len, true)) {
      ++n;
      // ReadEx takes len by reference, so the full room of data is given again before each call.
      len = kRingFrameMax;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 64);
  // Bytes include head and sum: 64 frames of payload 5 count as 1024 per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
// Payload 254 makes L = 255, the largest length that leaves the high byte zero.
BENCHMARK(BM_ReadExWholeDelivery)->Arg(5)->Arg(64)->Arg(254);

// The receive handler fed 7 bytes at a time, as a slow line delivers them.
void BM_RecvBufferSplit(benchmark::State& state) {
  // Set up once, outside the timed loop, and paired with FinalGRBuf after it.
  InitGRBuf();
  const auto bytes = Frames(64, 20);
  for (auto _ : state) {
    // A frame is 31 bytes, no multiple of 7, so the cuts drift through head, payload and sum. The
    // 1984 bytes take 284 calls, the last with 3 bytes.
    for (size_t at = 0; at < bytes.size(); at += 7) {
      const size_t n = std::min<size_t>(7, bytes.size() - at);
      TSocketEvent::RecvBuffer(nullptr, bytes.data() + at, n, 0);
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
  FinalGRBuf();
}
BENCHMARK(BM_RecvBufferSplit);

void BM_GatewayValidation(benchmark::State& state) {
  THttpEvent event("bench-key");
  httplib::Request req;
  req.params = {{"app_id", "2026001"},
                {"method", "AuthToken"},
                {"format", "JSON"},
                {"charset", "utf-8"},
                {"sign_type", "SHA1"},
                {"timestamp", "2026-12-14 10:00:00"},
                {"version", "1.0"},
                {"app_auth_token", "0123456789abcdef0123456789abcdef"},
                {"biz_content", R"({"app_auth_code":"食堂-0001-abcdef"})"}};
  // 40 characters, the length of a SHA-1 digest in hex.
  req.params.emplace("sign", std::string(40, '0'));
  for (auto _ : state) {
    httplib::Response res;
    benchmark::DoNotOptimize(event.validation(req, res));
  }
}
BENCHMARK(BM_GatewayValidation);

void BM_GatewaySignedReply(benchmark::State& state) {
  THttpEvent event("bench-key");
  const std::string send =
      R"({"public_response":{"code":"9000","msg":"SUCCESS"},"private_response":{"servertime":"2026-12-14 10:00:00"}})";
  for (auto _ : state) {
    // A new response per pass keeps one reply from piling onto the last; building it is part of
    // the measured time.
    httplib::Response res;
    benchmark::DoNotOptimize(event.HttpSend(res, send));
  }
}
BENCHMARK(BM_GatewaySignedReply);

}  // namespace
}  // namespace kirv
