// Station frames through the relay's message routine and, for account
// messages, through their application to a small cache held in memory (one
// account with a card and two purses, built afresh for every input). Whatever
// arrives, neither may crash, and the relay may only ever publish a frame
// that is a topic, one space and JSON that parses again, and never one for a
// message that repeats a member that may occur once. The station list
// must stay within its bound. Reloads find no database and fail.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cache/business.h"
#include "common/pub_func.h"
#include "messaging/message_json.h"
#include "messaging/message_json_writer.h"
#include "messaging/messaging_globals.h"
#include "messaging/station_messages.h"
#include "tests/cache/cache_test_util.h"
#include "tests/support/process_objects.h"
#include "threads/relay_thread.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void LoadSmallCache(kirv::testing::TestBusiness& b) {
  using namespace kirv;
  TTransCacheData a = testing::Account("20315");
  a.Rver = "00000000000A3F20";
  a.LastUpdateTimestamp = 1000;
  b.AddAccount(a);
  TCardItem card(testing::Card("5E3A9C17", "20315"));
  b.SetEmpCard("20315", "5E3A9C17", b.SetCardCache("5E3A9C17", &card), true);
  for (int code : {1, 2}) {
    TPurseSingleItem purse(testing::Purse("20315", code));
    b.SetEmpPurse("20315", PurseCodeText(code), b.SetPurseCache(MakePurseID("20315", code), &purse), true);
  }
}

void Relay(kirv::TZeroMQThread& relay, const std::string& text) {
  std::string out;
  const bool accepted = relay.RelayMessage(text, out);
  // A message that repeats a member that may occur once is never accepted,
  // whichever way the relay took it.
  kirv::JsonDocument in;
  if (kirv::ParseJson(text, in) && !kirv::RepeatedSingleMember(in).empty()) Check(!accepted && out.empty());
  if (!accepted || out.empty()) return;
  const size_t space = out.find(' ');
  Check(space != std::string::npos);
  kirv::JsonDocument doc;
  Check(kirv::ParseJson(std::string_view(out).substr(space + 1), doc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One station list for the whole run, as in the service.
  static kirv::TStations stations;
  static const kirv::testing::ScopedGlobal stations_installed(kirv::GStations, &stations);
  static kirv::TZeroMQThread relay(true);  // the routine only; the body never starts
  const std::string text(reinterpret_cast<const char*>(data), size);

  Relay(relay, text);
  // Most inputs are too old for the age limit: the same message stamped now,
  // and with a later stamp than the cache so that it is applied.
  kirv::JsonDocument doc;
  std::string stamped = text;
  if (kirv::ParseJson(text, doc) && doc.IsObject()) {
    kirv::SetMemberInt64(doc, doc, "timestamp", kirv::GetTimestampMs());
    Relay(relay, kirv::ToCompactJson(doc));
    kirv::SetMemberInt64(doc, doc, "LastUpdateTimestamp", 2000);
    stamped = kirv::ToCompactJson(doc);
  }
  Check(stations.Count() <= kirv::TZeroMQThread::kMaxStations);

  kirv::testing::TestBusiness business;
  LoadSmallCache(business);
  business.UpdateTransCacheFromZMQ(text);
  business.UpdateTransCacheFromZMQ(stamped);
  // What a message left behind is still a consistent cache.
  Check(business.GetEmpCount() <= 1);
  Check(business.GetCardCount() <= 1);
  Check(business.GetPurseCount() == 2);
  return 0;
}
