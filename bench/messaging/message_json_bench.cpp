// What the relay does with every station account message: parse it, set
// "timestamp" and "LastUpdateTimestamp" in place and write it compactly.
// Target: at most 8 µs for a 1.5 KB account message.
#include <benchmark/benchmark.h>

#include <array>
#include <iterator>
#include <string>
#include <vector>

#include "messaging/message_json.h"
#include "messaging/message_json_writer.h"
#include "messaging/relay_rewrite.h"
#include "messaging/secret_mask.h"
#include "messaging/station_messages.h"

namespace {

// An account message of about 1.5 KB: an account section, a card section
// and two purse sections with balances and period totals.
std::string AccountMessage() {
  std::string purse =
      R"({"AccountID":"20315","LimitDate":46752,"Enabled":true,"Balance":85.5,"TransNo":42,"CreateDate":45352.3541666667,"PutRightMoney":0,"PutRightCount":0)";
  for (int meal = 1; meal <= 8; ++meal) {
    std::string n = std::to_string(meal);
    purse += ",\"fcount" + n + "\":" + n + ",\"famount" + n + "\":14.5,\"fcountlimit" + n + "\":3,\"famountlimit" + n +
             "\":50";
  }
  purse += R"(,"fcount_d":1,"famount_d":14.5,"PurseCode":"1","PurseID":"2031501"})";
  return R"({"Acc":{"EmpCode":"E0315","Name":"张三","IDCard":"110101199001011234","DeptCode":"0102","ManTypeID":1,"PhoneNo":"13800000000","ConsGroup":255,"ActPwd":"","State":0,"HaveKhWater":0,"Rver":"00000000000A3F20","LastUpdateTimestamp":1733970000000,"AccountID":"20315"},)"
         R"("Card":{"AccountID":"20315","CardTypeID":1,"SerialID":"00001234","CardTransNo":0,"CardState":0,"CardBatchID":0,"CreateDate":45352.3541666667,"LimitDate":46752,"DeleteDate":0,"CardDeposit":20,"SerialNo":"5E3A9C17"},)"
         R"("Purse01":)" +
         purse +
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
