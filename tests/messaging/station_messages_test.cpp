// The service's own messages and the relayed forms, byte for byte as the
// stations receive them, and the masked log copies.
#include "messaging/station_messages.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "messaging/message_json_writer.h"
#include "messaging/relay_rewrite.h"
#include "messaging/secret_mask.h"

namespace kirv {
namespace {

// A fixed clock reading in milliseconds, passed in wherever a builder or the age check takes the
// time. Because the code under test gets its clock as an argument, whole messages can be compared
// exactly, stamps included.
constexpr int64_t kNow = 1733973605123;

TEST(StationMessages, CacheReload) {
  // The expected text also fixes the frame's shape: the topic, one space, then the compact JSON.
  // Member order counts, since the comparison is on the string and not on parsed JSON.
  EXPECT_EQ(MakePubFrame("00", BuildCacheReloadJson(kNow)),
            R"(00 {"cmd":"CACHE_RELOAD","stationid":"00","timestamp":1733973605123})");
}

TEST(StationMessages, AccDel) {
  EXPECT_EQ(
      MakePubFrame("00", BuildAccDelJson(kNow, "20315", "5E3A9C17")),
      R"(00 {"cmd":"ACC_DEL","stationid":"00","timestamp":1733973605123,"AccountID":"20315","SerialNo":"5E3A9C17"})");
  // An empty serial number is still written as a member with an empty value; it is not left out.
  EXPECT_EQ(BuildAccDelJson(kNow, "20315", ""),
            R"({"cmd":"ACC_DEL","stationid":"00","timestamp":1733973605123,"AccountID":"20315","SerialNo":""})");
}

TEST(StationMessages, HeartbeatEchoGoesToItsSender) {
  JsonDocument hb;
  ASSERT_TRUE(ParseJson(R"({"cmd":"HEARTBEAT","stationid":"07","timestamp":1733973604990})", hb));
  EXPECT_EQ(BuildHeartbeatEchoFrame(hb, "07", kNow),
            R"(07 {"cmd":"HEARTBEAT","stationid":"07","timestamp":1733973605123})");
  // Other members of a heartbeat travel unchanged.
  ASSERT_TRUE(ParseJson(R"({"cmd":"HEARTBEAT","stationid":"07","timestamp":1,"ver":"2.1","n":1.50})", hb));
  // The new time goes in where the old one stood, so "ver" and "n" still follow it. Numbers are
  // written afresh from the parsed value, which is why 1.50 comes back as 1.5.
  EXPECT_EQ(BuildHeartbeatEchoFrame(hb, "07", kNow),
            R"(07 {"cmd":"HEARTBEAT","stationid":"07","timestamp":1733973605123,"ver":"2.1","n":1.5})");
}

TEST(StationMessages, RelayedAccountMessageTakesTheServiceClock) {
  JsonDocument msg;
  ASSERT_TRUE(ParseJson(
      R"({"Purse01":{"Balance":85.5,"TransNo":42,"PurseCode":"1","PurseID":"2031501"},"cmd":"ACC_UPDATE","stationid":"03","timestamp":1733973605001,"AccountID":"20315","SerialNo":"5E3A9C17","LastUpdateTimestamp":1733973605001,"Rver":"00000000000A3F21"})",
      msg));
  // The two times differ by one millisecond so that swapping the arguments would show: "timestamp"
  // must end in 123 and "LastUpdateTimestamp" in 124. The frame goes out under topic 00, while the
  // sender's "stationid" of 03 stays in the body.
  EXPECT_EQ(
      BuildRelayedAccountFrame(msg, kNow, kNow + 1),
      R"(00 {"Purse01":{"Balance":85.5,"TransNo":42,"PurseCode":"1","PurseID":"2031501"},"cmd":"ACC_UPDATE","stationid":"03","timestamp":1733973605123,"AccountID":"20315","SerialNo":"5E3A9C17","LastUpdateTimestamp":1733973605124,"Rver":"00000000000A3F21"})");
  // A relayed number is re-encoded: 12.30 arrives as 12.3.
  ASSERT_TRUE(ParseJson(R"({"Purse01":{"Balance":12.30},"timestamp":1,"LastUpdateTimestamp":1})", msg));
  EXPECT_EQ(BuildRelayedAccountFrame(msg, 2, 3),
            R"(00 {"Purse01":{"Balance":12.3},"timestamp":2,"LastUpdateTimestamp":3})");
}

// The limit is inclusive on both sides: 1733973605123 - 1733973575123 = 30000 still passes and one
// millisecond more does not. The hugely negative stamp is there for the arithmetic: kNow minus
// that value does not fit in an int64_t, yet the answer must still be "too old".
TEST(StationMessages, AgeLimitOfThirtySecondsEitherWay) {
  struct Case {
    std::string message;
    bool fresh;
  } cases[] = {
      {R"({"timestamp":1733973575123})", true},    // exactly 30000 ms behind
      {R"({"timestamp":1733973575122})", false},   // 30001 ms behind
      {R"({"timestamp":1733973635123})", true},    // 30000 ms ahead
      {R"({"timestamp":1733973635124})", false},   // 30001 ms ahead
      {R"({"timestamp":"1733973605000"})", true},  // numeric text
      {R"({"timestamp":1733973605000.9})", true},
      {R"({"cmd":"HEARTBEAT"})", false},  // missing: counts as 0
      {R"({"timestamp":"soon"})", false},
      {R"({"timestamp":-9223372036854775807})", false},
      {R"([1733973605123])", false},  // not an object
  };
  for (const auto& c : cases) {
    JsonDocument doc;
    ASSERT_TRUE(ParseJson(c.message, doc));
    EXPECT_EQ(WithinAgeLimit(doc, kNow), c.fresh) << c.message;
  }
  // A missing timestamp is not refused for being missing; it is measured as 0. With the clock at
  // 30000 the distance is exactly the limit, so the empty object passes here, though the same kind
  // of message fails against kNow.
  JsonDocument zero;
  ASSERT_TRUE(ParseJson("{}", zero));
  EXPECT_TRUE(WithinAgeLimit(zero, 30000));
}

TEST(StationMessages, AccountMessageTrailer) {
  TJsonObjectWriter purse;
  // Amounts are given as whole ten-thousandths: 855000 / 10000 is written as 85.5, without
  // trailing zeros.
  purse.AddAmount("Balance", 855000);
  purse.AddInt("TransNo", 42);
  purse.AddString("PurseCode", "1");
  purse.AddString("PurseID", "2031501");
  // The trailer is filled by position: command, message time, account, serial number, last update
  // time, row version. It has no station field; the "00" in the expected text comes from the
  // builder, and the sections are written ahead of the trailer's members.
  TAccountTrailer trailer{"ACC_UPDATE", kNow, "20315", "5E3A9C17", kNow, "00000000000A3F21"};
  EXPECT_EQ(
      BuildAccountMessageJson({{"Purse01", purse.Finish()}}, trailer),
      R"({"Purse01":{"Balance":85.5,"TransNo":42,"PurseCode":"1","PurseID":"2031501"},"cmd":"ACC_UPDATE","stationid":"00","timestamp":1733973605123,"AccountID":"20315","SerialNo":"5E3A9C17","LastUpdateTimestamp":1733973605123,"Rver":"00000000000A3F21"})");
  // With no sections there is no message at all: the result is an empty string, not a message made
  // of the trailer alone.
  EXPECT_EQ(BuildAccountMessageJson({}, trailer), "");
}

// The cases follow the ways a text can be treated. Without a secret it comes back untouched, odd
// spacing and 12.30 included. When it parses, the member is matched by its decoded name in any
// letter case, and its value becomes "***" even if it was a number. When it does not parse, the
// value is found in the raw text, where a comma or an escaped quote inside the password must not
// end the mask early.
TEST(SecretMask, LoggedCopiesHideThePassword) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      // No secret: the text as received, byte for byte.
      {R"({"cmd":"HEARTBEAT", "stationid":"07","n":12.30})", R"({"cmd":"HEARTBEAT", "stationid":"07","n":12.30})"},
      {R"({"Acc":{"Name":"x","ActPwd":"123456","AccountID":"1"},"cmd":"ACC_ADD"})",
       R"({"Acc":{"Name":"x","ActPwd":"***","AccountID":"1"},"cmd":"ACC_ADD"})"},
      {R"(00 {"Acc":{"ActPwd":"secret"},"cmd":"ACC_UPDATE"})", R"(00 {"Acc":{"ActPwd":"***"},"cmd":"ACC_UPDATE"})"},
      {R"({"actpwd":123,"a":[{"ACTPWD":"x"}]})", R"({"actpwd":"***","a":[{"ACTPWD":"***"}]})"},
      // An escaped name is still the same member once parsed.
      {R"({"Act\u0050wd":"p"})", R"({"ActPwd":"***"})"},
      // Not JSON: masked where the name is written out.
      {R"({"Acc":{"ActPwd" : "se\"cret","Name":"x")", R"({"Acc":{"ActPwd" : "***","Name":"x")"},
      {R"({"ActPwd":123456,)", R"({"ActPwd":"***",)"},
      {"plain text", "plain text"},
      // A section sent as a string holding its JSON: masked whole, however
      // the name is written and however deep the string is nested.
      {R"({"Acc":"{\"ActPwd\":\"s3cr3t\",\"AccountID\":\"1\"}","cmd":"ACC_UPDATE"})",
       R"({"Acc":"***","cmd":"ACC_UPDATE"})"},
      {R"({"Acc":"{\"actPWD\":\"s3cr3t\"}"})", R"({"Acc":"***"})"},
      {R"({"Acc":"{\"Act\\u0050wd\":\"s3cr3t\"}"})", R"({"Acc":"***"})"},
      {R"({"Acc":"{\"X\":\"{\\\"ActPwd\\\":\\\"s3cr3t\\\"}\"}"})", R"({"Acc":"***"})"},
      {R"({"a":["{\"ActPwd\":1}"]})", R"({"a":["***"]})"},
      // Strings that cannot hold the member stay.
      {R"({"Acc":"{\"Name\":\"x\"}","Name":"ActPwd","Nick":"say \"hi\""})",
       R"({"Acc":"{\"Name\":\"x\"}","Name":"ActPwd","Nick":"say \"hi\""})"},
      // Not JSON, the section escaped within: masked to the value's own end.
      {R"({"Acc":"{\"ActPwd\":\"s3c,r\\\"3t\",\"AccountID\":\"1\"}")",
       R"({"Acc":"{\"ActPwd\":"***",\"AccountID\":\"1\"}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretsForLog(c.in), c.out) << c.in;
}

TEST(SecretMask, WriterSpansGiveTheSameLogCopy) {
  // The relay writes a frame once and masks its log copy from the spans the
  // writer noted: that copy must be what masking the frame gives.
  const char* cases[] = {
      R"({"cmd":"HEARTBEAT","stationid":"07"})",
      R"({"Acc":{"Name":"x","ActPwd":"123456","AccountID":"1"},"cmd":"ACC_ADD"})",
      R"({"actpwd":123,"a":[{"ACTPWD":"x"},{"b":{"ActPwd":null}}],"ActPwd":""})",
      R"({"ActPwd":{"nested":{"ActPwd":"inner"}},"after":[1,2]})",
      R"({"Act\u0050wd":"p","s":"\"quoted\" ActPwd"})",
      R"([{"ActPwd":"x"},"ActPwd"])",
      R"({"Acc":"{\"ActPwd\":\"s3cr3t\"}","Card":"{\"Name\":\"x\"}","a":["{\"Act\\u0050wd\":1}"]})",
      R"("{\"ActPwd\":1}")",
  };
  for (const char* text : cases) {
    JsonDocument doc;
    ASSERT_TRUE(ParseJson(text, doc)) << text;
    // The topic prefix is in the buffer before the JSON is appended, so the noted spans must count
    // from the start of the whole frame. AppendMaskedCopy is later given that same whole string.
    std::string written = "00 ";
    // The span {1, 2} lies inside the "00 " prefix, so if it were kept, the masked copy would be
    // damaged there and the last comparison would fail.
    std::vector<TSecretSpan> spans{{1, 2}};  // stale spans are dropped
    AppendCompactJsonNotingSecrets(written, doc, spans);
    // Noting the spans must not alter what is sent: the bytes equal those of the plain writer.
    EXPECT_EQ(written, "00 " + ToCompactJson(doc)) << text;
    // This prefix is longer than the frame's own, so the comparison also fails if span offsets are
    // taken as positions in the log text instead of in the frame.
    std::string logged = "ZMQ Relay : ";
    AppendMaskedCopy(logged, written, spans);
    EXPECT_EQ(logged, "ZMQ Relay : " + MaskSecretsForLog(written)) << text;
  }

  // The same text is parsed twice so that each overload gets a fresh document, and nothing the
  // first call does to its document can influence the second result.
  JsonDocument a;
  JsonDocument b;
  const char* message = R"({"Acc":{"ActPwd":"s3cr3t"},"cmd":"ACC_UPDATE","stationid":"03","timestamp":1})";
  ASSERT_TRUE(ParseJson(message, a));
  ASSERT_TRUE(ParseJson(message, b));
  std::vector<TSecretSpan> spans;
  const std::string frame = BuildRelayedAccountFrame(a, 7, 8, spans);
  EXPECT_EQ(frame, BuildRelayedAccountFrame(b, 7, 8));
  ASSERT_EQ(spans.size(), 1u);
  // A span is half-open and takes in the value's quotes. Here "00 " fills 0 to 2 and the value's
  // opening quote stands at 20, so the span is 20 to 28, eight characters for the six-letter
  // password and its two quotes.
  EXPECT_EQ(frame.substr(spans[0].begin, spans[0].end - spans[0].begin), R"("s3cr3t")");
}

TEST(RewriteCompactJson, OnePassWritesWhatTheDocumentWayWrites) {
  // The relay rewrites account messages in one pass over the text; for any
  // object it must write, note and read what parsing into a document,
  // setting the stamps and writing the document gives.
  const std::vector<std::string> cases = {
      R"({"Acc":{"ActPwd":"s3cr3t","Name":"张三"},"cmd":"ACC_UPDATE","stationid":"03","timestamp":1,"LastUpdateTimestamp":2})",
      R"({"cmd":"ACC_ADD","stationid":3,"timestamp":"17","x":[1,-2,3.5,1e300,-0,18446744073709551615,true,false,null]})",
      R"({"timestamp":{"ActPwd":"hidden","deep":[{"a":1}]},"ActPwd":["a",{"b":2}],"LastUpdateTimestamp":[1,[2]]})",
      R"({"timestamp":1,"timestamp":2,"stationid":"07","stationid":"08","LastUpdateTimestamp":null})",
      R"({"a":{"timestamp":5,"ACTPWD":{"x":{"actpwd":1}}},"s":"\"q\" \\ \/ \b\f\n\r\t \u0001 \u00e9 \ud83d\ude00"})",
      R"({"Act\u0050wd":"p","e":{},"f":[],"g":[{}],"h":[[]]})",
      R"({})",
      R"(  {"stationid":"","cmd":12.30,"n":45352.354166666664}  )",
      std::string(31, '[') + std::string(31, ']'),
      "{\"a\":" + std::string(30, '[') + std::string(30, ']') + "}",
      "{\"a\":" + std::string(31, '[') + std::string(31, ']') + "}",
      // Texts already in the written form are copied; these lie on the edges
      // of that form, on both sides.
      R"({"n":[0.0001,-0.5,99999999999999.9,123456789012.345,0.000123456789012345,-0.1]})",
      R"({"n":[0.0001,0.00001]})",
      R"({"n":[5.0]})",
      R"({"n":[1.10]})",
      R"({"n":[100000000000000.5]})",
      R"({"n":[0.0001234567890123456]})",
      R"({"n":[1.0e2,1E2,1e-2]})",
      R"({"i":[0,-1,4294967295,4294967296,-2147483648,-2147483649,123456789012345678,-123456789012345678]})",
      R"({"i":[-0]})",
      R"({"i":[1234567890123456789]})",
      R"({"i":[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,01]})",
      R"({"cmd":"ACC_UPDATE","stationid":-12,"timestamp":-2147483649,"LastUpdateTimestamp":4294967296})",
      R"({"cmd":"ACC_UPDATE","stationid":0.25,"timestamp":1733973605001.5,"LastUpdateTimestamp":true})",
      " \t\r\n{ \"timestamp\" : [ 1 , { \"ActPwd\" : \"x\" } ] ,\n\"Name\":\"张 三\" , \"ActPwd\" :\t{ \"ActPwd\" : [ "
      "\"y\" ] } } \n",
      R"({"ActPwd":"a","actpwd":"b","x":{"ACTPWD":null,"y":[{"ActPwd":1.5}]},"timestamp":false,"LastUpdateTimestamp":"s"})",
      R"({"s":"plain then \u00e9scaped","t":"tab	inside","k":"ok"})",
      R"({"a":tru})",
      R"({"a":nul,"b":1})",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":[1,]})",
      R"({"a":-})",
      R"({"a":1.})",
      R"({"a":"unterminated})",
      R"({"a":1} {"b":2})",
      "{\"a\":\"\xE5\xBC\xA0\"}\x0B",
  };
  // The values differ by one so that a mix-up between the two members shows in the output.
  const TStampMember stamps[] = {{"timestamp", 1733973605123}, {"LastUpdateTimestamp", 1733973605124}};
  for (const std::string& text : cases) {
    JsonDocument doc;
    // The result is kept and not asserted, because the list holds broken texts on purpose.
    // ParseJson's verdict is the yardstick, also for the deeply nested cases, so no nesting limit
    // is written into this test.
    const bool parsed = ParseJson(text, doc);
    std::array<TReadMember, 4> reads{TReadMember("timestamp"), TReadMember("stationid"), TReadMember("cmd"),
                                     TReadMember("LastUpdateTimestamp")};
    // The rewrite works in the buffer it is handed, so it gets a copy; the original text is still
    // needed for the failure messages.
    std::string buffer = text;
    std::string rewritten = "00 ";
    std::vector<TJsonSpan> spans{{9, 9}};
    const bool ok = RewriteCompactJsonInPlace(buffer, stamps, kSecretMembers, spans, reads, rewritten);
    ASSERT_EQ(ok, parsed && doc.IsObject()) << text;
    // A text may be refused only at its very end, as with a second object after the first. By then
    // output may have been produced, so a refusal must leave just the prefix, and must also drop
    // the stale {9, 9} span.
    if (!ok) {
      EXPECT_EQ(rewritten, "00 ");
      EXPECT_TRUE(spans.empty());
      continue;
    }
    // The reads are compared before the document is stamped below, because they must give what the
    // sender wrote: for "timestamp":1 that is 1, not the new time. Moving this loop after the
    // stamping would compare against the wrong values.
    for (const TReadMember& read : reads) {
      const JsonValue* member = FindMember(doc, read.name);
      ASSERT_EQ(read.found, member != nullptr) << read.name << " in " << text;
      if (member == nullptr) continue;
      std::string a, b;
      // Both sides start from the same values, so the outputs can be compared even when neither
      // conversion succeeds.
      int64_t x = -1, y = -1;
      EXPECT_EQ(JsonAsText(read.value, a), JsonAsText(*member, b)) << read.name << " in " << text;
      EXPECT_EQ(a, b);
      EXPECT_EQ(JsonAsInt64(read.value, x), JsonAsInt64(*member, y)) << read.name << " in " << text;
      EXPECT_EQ(x, y);
    }
    // Stamping replaces the whole old value, whatever its type. Where "timestamp" was an object
    // holding an ActPwd, that password disappears with it, so the one-pass way must not leave a
    // span for it either.
    for (const TStampMember& stamp : stamps) SetMemberInt64(doc, doc, stamp.name, stamp.value);
    std::string written = "00 ";
    std::vector<TJsonSpan> doc_spans;
    AppendCompactJsonNotingMembers(written, doc, kSecretMembers, doc_spans);
    EXPECT_EQ(rewritten, written) << text;
    // The sizes must match before the loop indexes both lists, hence an assertion that stops the
    // test.
    ASSERT_EQ(spans.size(), doc_spans.size()) << text;
    for (size_t k = 0; k < spans.size(); ++k) {
      EXPECT_EQ(spans[k].begin, doc_spans[k].begin) << text;
      EXPECT_EQ(spans[k].end, doc_spans[k].end) << text;
    }
  }
  // Refused texts and texts that are not objects leave the output alone.
  const std::vector<std::string> refused = {"[1,2]",
                                            "\"ACC_UPDATE\"",
                                            "12",
                                            "{\"a\":1",
                                            "{\"a\":\"\xC3\x28\"}",
                                            "{\"a\":1}x",
                                            std::string(40, '[') + std::string(40, ']')};
  // Here the refusal is stated outright instead of being taken from ParseJson, so it would be
  // noticed if both ways began to accept such a text. In the \xC3\x28 case the first byte opens a
  // two-byte UTF-8 sequence that the second cannot continue.
  for (const std::string& text : refused) {
    std::array<TReadMember, 1> reads{TReadMember("timestamp")};
    std::string buffer = text;
    std::string out = "00 ";
    std::vector<TJsonSpan> spans;
    EXPECT_FALSE(RewriteCompactJsonInPlace(buffer, stamps, kSecretMembers, spans, reads, out)) << text;
    EXPECT_EQ(out, "00 ");
  }
}

}  // namespace
}  // namespace kirv
