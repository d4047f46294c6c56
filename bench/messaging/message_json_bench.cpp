// What the relay does with every station account message: parse it, set
// "timestamp" and "LastUpdateTimestamp" in place and write it compactly.
// Target: at most 8 µs for a 1.5 KB account message.
#include <benchmark/benchmark.h>

#include <array>
#include <iterator>
#include <string>
#include <vector>

#include "bench/support/account_message.h"
#include "messaging/message_json.h"
#include "messaging/message_json_writer.h"
#include "messaging/relay_rewrite.h"
#include "messaging/secret_mask.h"
#include "messaging/station_messages.h"

namespace {

// An account message of about 1.5 KB: an account section, a card section
// and two purse sections with balances and period totals.
std::string AccountMessage() {
  return "{" + kirv::bench::AccountSections() +
         R"(,"Purse02":{"Balance":120.25,"TransNo":7,"fcount_d":2,"famount_d":30.5,"fcount_w":4,"famount_w":61,"PurseCode":"2","PurseID":"2031502"})" +
         R"(,"cmd":"ACC_UPDATE","stationid":"03","timestamp":1733973605001,"AccountID":"20315","SerialNo":"5E3A9C17","LastUpdateTimestamp":1733973605001,"Rver":"00000000000A3F21"})";
}

void BM_RelayAccountMessage(benchmark::State& state) {
  const std::string message = AccountMessage();
  int64_t now = 1733973605123;
  for (auto _ : state) {
    kirv::JsonDocument doc;
    if (!kirv::ParseJson(message, doc)) state.SkipWithError("parse failed");
    std::string frame = kirv::BuildRelayedAccountFrame(doc, now, now + 1);
    benchmark::DoNotOptimize(frame);
    ++now;
  }
  state.counters["message_bytes"] = static_cast<double>(message.size());
}
BENCHMARK(BM_RelayAccountMessage)->Unit(benchmark::kMicrosecond);

// The relay's own way: one pass in place, no document, with the stamps set,
// the secrets' places noted and the members it tests (or must find only
// once) read.
void BM_RewriteInPlace(benchmark::State& state) {
  const std::string message = AccountMessage();
  std::string text, frame;
  std::vector<kirv::TJsonSpan> spans;
  int64_t now = 1733973605123;
  for (auto _ : state) {
    const kirv::TStampMember stamps[] = {{"timestamp", now}, {"LastUpdateTimestamp", now + 1}};
    // As the relay: every member that may occur once is read.
    std::array<kirv::TReadMember, std::size(kirv::kSingleStationMembers)> reads;
    for (size_t k = 0; k < reads.size(); ++k) reads[k].name = kirv::kSingleStationMembers[k];
    text.assign(message);
    frame.assign("00 ");
    if (!kirv::RewriteCompactJsonInPlace(text, stamps, kirv::kSecretMembers, spans, reads, frame))
      state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(frame);
    ++now;
  }
}
BENCHMARK(BM_RewriteInPlace)->Unit(benchmark::kMicrosecond);

void BM_ParseOnly(benchmark::State& state) {
  const std::string message = AccountMessage();
  for (auto _ : state) {
    kirv::JsonDocument doc;
    benchmark::DoNotOptimize(kirv::ParseJson(message, doc));
  }
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);
void BM_WriteOnly(benchmark::State& state) {
  kirv::JsonDocument doc;
  kirv::ParseJson(AccountMessage(), doc);
  for (auto _ : state) benchmark::DoNotOptimize(kirv::ToCompactJson(doc));
}
BENCHMARK(BM_WriteOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
