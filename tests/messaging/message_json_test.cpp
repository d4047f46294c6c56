// The message reader's refusals and typed reads, and the compact writer's
// bytes, as tables of cases.
#include "messaging/message_json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "messaging/message_json_writer.h"

namespace kirv {
namespace {

JsonDocument Parse(std::string_view text) {
  // For texts that must be valid. A refusal is recorded as a failure but does not stop the test,
  // since the fatal gtest checks cannot be used in a function that returns a value.
  JsonDocument doc;
  EXPECT_TRUE(ParseJson(text, doc)) << text;
  return doc;
}

struct ParseCase {
  // A std::string and not a C string, so that a case can hold a NUL byte with text after it.
  std::string text;
  bool ok;
};

// Shared by the copying and the in-place parser tests, so a new case here checks both. The length
// 9 in the NUL case counts the seven bytes of the object, the NUL and the brace behind it; without
// it the text would end early and be valid.
std::vector<ParseCase> ParseCases() {
  return {
      {R"({"a":1})", true},
      {" \r\n\t{\"a\":1} \n", true},  // white space around the object is ignored
      {"[1,2]", true},
      {"", false},
      {"   ", false},
      {"not json", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":1,})", false},
      {std::string("{\"a\":1}\0{", 9), false},           // a NUL byte must not end the text early
      {std::string("{\"a\":\"\xC3\x28\"}"), false},      // ill-formed UTF-8
      {std::string("{\"a\":\"\xED\xA0\x80\"}"), false},  // encoded surrogate
      {R"({"a":"\uD800"})", false},                      // lone surrogate escapes
      {R"({"a":"\uDDDD"})", false},
      {R"({"\uDC00":1})", false},
      {R"({"a":"\uD83D\uDE00"})", true},   // a pair is one character
      {"{\"a\":\"\xED\x9F\xBF\"}", true},  // U+D7FF, lead byte 0xED
      {std::string("{\"a\":\"\xE5\xBC\xA0\xE4\xB8\x89\"}"), true},
      {R"({"a":NaN})", false},
      {R"({"a":1e999})", false},
      // Ill-formed bytes outside a string, and a sequence cut off by the end.
      {"{\"a\":1}\xE5", false},
      {"{\"a\":\"\xE5\xBC", false},
      {"\xEF\xBB\xBF{\"a\":1}", false},  // no byte order mark
      // Escapes and plain runs longer than the parser's 16-byte blocks.
      {R"({"long":"abcdefghijklmnopqrstuvwxyz0123456789\n\"quoted\" and \\ more text after it","k":[1.5,-2,true]})",
       true},
      {"{\"name\":\"\xE5\xBC\xA0\xE4\xB8\x89 lives at number 17 of the long street\"}", true},
  };
}

TEST(ParseJson, AcceptsAndRefuses) {
  for (const auto& c : ParseCases()) {
    JsonDocument doc;
    EXPECT_EQ(ParseJson(c.text, doc), c.ok) << c.text;
    if (!c.ok) {
      // A refused text must leave the document null, so that no half-built value can be used by a
      // caller.
      EXPECT_TRUE(doc.IsNull());
    }
  }
}

TEST(ParseJson, NumbersTakeTheirExactValue) {
  // `kind`: 'i' signed integer, 'u' unsigned integer, 'd' double.
  struct Case {
    std::string text;
    // Selects which of the three value fields is compared; the others are ignored for that case.
    // Integers up to 2^63-1 must be signed, those from there up to 2^64-1 unsigned, and anything
    // beyond either range a double.
    char kind;
    int64_t i;
    uint64_t u;
    double d;
  } cases[] = {
      {"0", 'i', 0, 0, 0},
      {"-0", 'i', 0, 0, 0},
      {"42", 'i', 42, 42, 0},
      {"-2147483649", 'i', -2147483649LL, 0, 0},
      {"9223372036854775807", 'i', INT64_MAX, 9223372036854775807ULL, 0},
      {"-9223372036854775808", 'i', INT64_MIN, 0, 0},
      {"18446744073709551615", 'u', 0, UINT64_MAX, 0},
      {"18446744073709551616", 'd', 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", 'd', 0, 0, -9223372036854775809.0},
      {"85.55", 'd', 0, 0, 85.55},
      {"0.1", 'd', 0, 0, 0.1},
      {"2.2250738585072011e-308", 'd', 0, 0, 2.2250738585072011e-308},
      {"1E+2", 'd', 0, 0, 100.0},
      {"1e-400", 'd', 0, 0, 0.0},
      {"-1e-400", 'd', 0, 0, -0.0},
      // A long number with a far exponent once made the parser read out of bounds.
      {"92222222222222222222222222222.2222222222222222222222222222222222222222222222222222222222222222222222222222e-"
       "427",
       'd', 0, 0, 0.0},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001e-300", 'd',
       0, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonDocument doc;
    ASSERT_TRUE(ParseJson("[" + c.text + "]", doc));
    const JsonValue& v = doc[0];
    switch (c.kind) {
      case 'i':
        ASSERT_TRUE(v.IsInt64());
        EXPECT_EQ(v.GetInt64(), c.i);
        break;
      case 'u':
        ASSERT_TRUE(v.IsUint64());
        // The unsigned kind is for values that do not fit the signed one, so both tests must not
        // be true for 18446744073709551615.
        EXPECT_FALSE(v.IsInt64());
        EXPECT_EQ(v.GetUint64(), c.u);
        break;
      default:
        ASSERT_TRUE(v.IsDouble());
        EXPECT_EQ(v.GetDouble(), c.d);
        // Zero and minus zero compare equal, so the sign is checked separately. It matters for
        // "-1e-400", which is too small for a double and must become -0.0, whereas "-0" is read as
        // the integer 0.
        EXPECT_EQ(std::signbit(v.GetDouble()), std::signbit(c.d));
    }
  }
  // Too large for a double: refused.
  for (const char* text : {"1e309", "-1e309", "123456789e99999999999999999999", "0.1e310"}) {
    JsonDocument doc;
    // The written exponent alone does not decide: "0.1e310" is 1e309, which is above the largest
    // double of about 1.8e308, so it is refused like the others rather than turned into infinity.
    EXPECT_FALSE(ParseJson(std::string("[") + text + "]", doc)) << text;
  }
  // Not numbers at all.
  for (const char* text : {"01", "1.", ".5", "+1", "1e", "-", "0x10"}) {
    JsonDocument doc;
    EXPECT_FALSE(ParseJson(std::string("[") + text + "]", doc)) << text;
  }
}

TEST(ParseJson, InPlaceParseAgreesWithTheCopyingOne) {
  // One buffer for all cases, reused as the relay reuses it.
  std::string buffer;
  for (const auto& c : ParseCases()) {
    JsonDocument copied;
    const bool copied_ok = ParseJson(c.text, copied);
    // The in-place parser works on the buffer itself, so it gets a copy and c.text stays whole for
    // the messages. The buffer must keep its content until the document has been compared.
    buffer.assign(c.text);
    JsonDocument in_place;
    EXPECT_EQ(ParseJsonInPlace(buffer, in_place), copied_ok) << c.text;
    if (copied_ok) {
      // Compared as compact text, which covers names, order, types and values at once without
      // walking both trees.
      EXPECT_EQ(ToCompactJson(in_place), ToCompactJson(copied)) << c.text;
    } else {
      EXPECT_TRUE(in_place.IsNull());
    }
  }
  // Builds arrays inside each other, "[[]]" for a depth of 2. The limit is inclusive:
  // kJsonMaxDepth levels are accepted and one more is refused, in place as well as with the
  // copying parser.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  JsonDocument doc;
  buffer = nested(kJsonMaxDepth);
  EXPECT_TRUE(ParseJsonInPlace(buffer, doc));
  buffer = nested(kJsonMaxDepth + 1);
  EXPECT_FALSE(ParseJsonInPlace(buffer, doc));
}

TEST(ParseJson, FloatingNumbersAreCorrectlyRounded) {
  // Short numbers keep the parser's quick value, the rest are converted from
  // their text: either way the value must be the correctly rounded one.
  std::mt19937_64 random(4711);
  // The generator has a fixed seed, so a failing text comes up again on the next run.
  for (int i = 0; i < 20000; ++i) {
    std::string text = random() % 4 == 0 ? "-" : "";
    const int int_digits = 1 + static_cast<int>(random() % 20);
    for (int k = 0; k < int_digits; ++k) {
      // JSON allows no leading zero, so the first of several digits is drawn from 1 to 9. A single
      // digit may be 0, which gives texts like "0.37".
      const auto digit = k == 0 && int_digits > 1 ? 1 + random() % 9 : random() % 10;  // no leading zero
      text.push_back(static_cast<char>('0' + digit));
    }
    if (random() % 3 != 0) {
      text.push_back('.');
      const int fraction_digits = 1 + static_cast<int>(random() % 20);
      for (int k = 0; k < fraction_digits; ++k) text.push_back(static_cast<char>('0' + random() % 10));
    }
    // Adds an exponent from -40 to 40 to about a third of the texts. With at most 20 digits before
    // the point, the values stay far inside the range of a double, so every text must parse.
    if (random() % 3 == 0) text += "e" + std::to_string(static_cast<int>(random() % 81) - 40);
    JsonDocument doc;
    ASSERT_TRUE(ParseJson("[" + text + "]", doc)) << text;
    // Texts without fraction and exponent are integers while they fit 64 bits. Longer ones, such
    // as most with 20 digits, become doubles and are checked below.
    if (!doc[0].IsDouble()) continue;  // an integer
    double exact = 0;
    // from_chars gives the double nearest to the decimal text and serves as the reference. The
    // comparison is exact, because a result off by one last bit is already wrong.
    std::from_chars(text.data(), text.data() + text.size(), exact);
    ASSERT_EQ(doc[0].GetDouble(), exact) << text;
  }
}

TEST(ParseJson, RefusesDeepNestingWithoutRecursion) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  JsonDocument doc;
  EXPECT_TRUE(ParseJson(nested(kJsonMaxDepth), doc));
  EXPECT_FALSE(ParseJson(nested(kJsonMaxDepth + 1), doc));
  // Far beyond what a recursive parser survives.
  EXPECT_FALSE(ParseJson(nested(1000000), doc));
  // Only opening brackets: the parser must give up cleanly without ever seeing a closing one. The
  // objects below do the same for the other kind of nesting.
  EXPECT_FALSE(ParseJson(std::string(1000000, '['), doc));
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(ParseJson(objects, doc));
  // Both objects and arrays count towards the depth, the number inside does not: this text has two
  // objects and one array, so a limit of 3 accepts it and 2 refuses it.
  EXPECT_TRUE(ParseJson(R"({"a":{"b":[1]}})", doc, 3));
  EXPECT_FALSE(ParseJson(R"({"a":{"b":[1]}})", doc, 2));
}

TEST(ParseJson, KeepsOrderAndFirstOfRepeatedNamesWins) {
  JsonDocument doc = Parse(R"({"Card":{"SerialNo":"A"},"b":2,"Card":{"SerialNo":"B"}})");
  std::string serial;
  // A fatal check, because the next line dereferences the result of the same search.
  ASSERT_NE(FindMember(doc, "Card"), nullptr);
  EXPECT_TRUE(ReadString(*FindMember(doc, "Card"), "SerialNo", serial));
  EXPECT_EQ(serial, "A");
  // Only the lookup prefers the first "Card". The document keeps both, and writing it out repeats
  // them in their places.
  EXPECT_EQ(ToCompactJson(doc), R"({"Card":{"SerialNo":"A"},"b":2,"Card":{"SerialNo":"B"}})");
}

TEST(ParseJson, LongFrameParses) {
  // Ten mebibytes in a single string, to show that no smaller limit on the text or on one value
  // cuts a frame short.
  std::string big = "{\"Name\":\"" + std::string(10 * 1024 * 1024, 'x') + "\"}";
  JsonDocument doc;
  ASSERT_TRUE(ParseJson(big, doc));
  std::string name;
  EXPECT_TRUE(ReadString(doc, "Name", name));
  EXPECT_EQ(name.size(), 10u * 1024 * 1024);
}

TEST(TypedReads, Integers) {
  struct Case {
    const char* value;
    bool ok;
    int64_t expect;
  } cases[] = {
      {"42", true, 42},
      {"-7", true, -7},
      {"1733973605123", true, 1733973605123},
      {"12.9", true, 12},  // truncated toward zero
      {"-12.9", true, -12},
      {"\"17\"", true, 17},  // numeric text
      {"\"-3.7\"", true, -3},
      {"\"1e3\"", true, 1000},
      {"\"9223372036854775807\"", true, INT64_MAX},
      {"\"\"", false, 0},
      {"\"12a\"", false, 0},
      {"\" 12\"", false, 0},
      {"true", false, 0},
      {"null", false, 0},
      {"{}", false, 0},
      {"[1]", false, 0},
      {"18446744073709551615", false, 0},  // beyond the signed range
      {"1e300", false, 0},
      {"\"99999999999999999999\"", false, 0},
  };
  for (const auto& c : cases) {
    JsonDocument doc = Parse(std::string("{\"v\":") + c.value + "}");
    // A value that none of the cases yields. A refused read must leave it alone, so callers can
    // set a default beforehand and ignore the result.
    int64_t out = -99;
    // Text is held to the same range as numbers. The text of INT64_MAX must come through exactly,
    // which a detour over double would not give, since that rounds it up to 2^63.
    EXPECT_EQ(ReadInt64(doc, "v", out), c.ok) << c.value;
    EXPECT_EQ(out, c.ok ? c.expect : -99) << c.value;
  }
}

TEST(TypedReads, NarrowIntegersKeepTheLowBits) {
  // Values too wide for the target are accepted and cut, not refused: 257 leaves 1 in eight bits,
  // 300 leaves 44, -1 leaves 255, and 4294967297, which is 2^32+1, leaves 1 in 32 bits.
  JsonDocument doc = Parse(R"({"State":257,"Code":"300","Big":4294967297,"Neg":-1})");
  uint8_t state = 0, code = 0, neg8 = 0;
  int32_t big = 0;
  EXPECT_TRUE(ReadUInt8(doc, "State", state));
  EXPECT_TRUE(ReadUInt8(doc, "Code", code));
  EXPECT_TRUE(ReadInt32(doc, "Big", big));
  EXPECT_TRUE(ReadUInt8(doc, "Neg", neg8));
  EXPECT_EQ(state, 1);
  EXPECT_EQ(code, 44);
  EXPECT_EQ(big, 1);
  EXPECT_EQ(neg8, 255);
  int32_t untouched = 5;
  EXPECT_FALSE(ReadInt32(doc, "Missing", untouched));
  EXPECT_EQ(untouched, 5);
}

TEST(TypedReads, Booleans) {
  struct Case {
    const char* value;
    bool ok;
    bool expect;
  } cases[] = {
      {"true", true, true},       {"false", true, false}, {"1", true, true},      {"0", true, false},
      {"-2", true, true},         {"0.5", true, true},    {"0.0", true, false},   {"\"TRUE\"", true, true},
      {"\"False\"", true, false}, {"\"1\"", true, true},  {"\"0\"", true, false}, {"\"yes\"", false, false},
      {"\"\"", false, false},     {"null", false, false}, {"[]", false, false},
  };
  for (const auto& c : cases) {
    JsonDocument doc = Parse(std::string("{\"v\":") + c.value + "}");
    bool out = false;
    // A number is true when it is not zero, and 0.5 shows that it is not truncated first. Text is
    // accepted only as true or false in either case, or as a number like "1"; "yes" and the empty
    // text are refused.
    EXPECT_EQ(ReadBool(doc, "v", out), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(out, c.expect) << c.value;
    }
  }
}

// An amount is held in ten-thousandths, so 85.5 becomes 855000. Working on the digits makes
// 0.00025 exactly 2.5, a tie that goes to the even 2, while 1.5e-4 is 1.5 and also gives 2.
TEST(TypedReads, AmountsRoundHalfToEvenOnTheDecimalDigits) {
  struct Case {
    const char* value;
    bool ok;
    int64_t expect;
  } cases[] = {
      {"85.5", true, 855000},
      {"100", true, 1000000},
      {"12.00005", true, 120000},  // tie, 0 is even
      {"12.00015", true, 120002},  // tie, 1 goes up to 2
      {"12.000151", true, 120002},
      {"12.000149", true, 120001},
      {"0.00015", true, 2},  // 0.00015 * 10000 is 1.4999999999999998 in binary
      {"0.00025", true, 2},
      {"-0.00015", true, -2},
      {"-85.5", true, -855000},
      {"0.000049", true, 0},
      {"0.00000001", true, 0},
      {"1.5e-4", true, 2},
      {"1e3", true, 10000000},
      {"\"85.5\"", true, 855000},  // numeric text accepted
      {"\"12.00015\"", true, 120002},
      {"\"+1\"", true, 10000},
      {"\"922337203685477.5807\"", true, INT64_MAX},
      {"\"922337203685477.5808\"", false, 0},
      {"1e300", false, 0},
      {"\"abc\"", false, 0},
      {"\"1.\"", true, 10000},
      {"\".5\"", true, 5000},
      {"\".\"", false, 0},
      {"\"1e\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    JsonDocument doc = Parse(std::string("{\"v\":") + c.value + "}");
    int64_t out = -99;
    // Quoted amounts follow looser rules than JSON numbers: "+1", "1." and ".5" are accepted, but
    // a digit is required. The largest amount is 922337203685477.5807, where the scaled value
    // reaches INT64_MAX; one step more is refused.
    EXPECT_EQ(ReadAmount(doc, "v", out), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(out, c.expect) << c.value;
    }
  }
}

TEST(TypedReads, StringsDatesAndTexts) {
  JsonDocument doc = Parse(R"({"Name":123,"ID":"20315","D":45352.3541666667,"DS":"45352","I":7,"F":12.30})");
  std::string s = "keep";
  EXPECT_FALSE(ReadString(doc, "Name", s));  // a number for a string member is ignored
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(ReadString(doc, "ID", s));
  EXPECT_EQ(s, "20315");
  double d = 0;
  EXPECT_TRUE(ReadDate(doc, "D", d));
  EXPECT_DOUBLE_EQ(d, 45352.3541666667);
  // Unlike the integer and amount reads, a date does not accept numeric text, so "45352" in quotes
  // is refused. An integer such as 7 is accepted and widened to a double.
  EXPECT_FALSE(ReadDate(doc, "DS", d));  // dates only from numbers
  EXPECT_TRUE(ReadDate(doc, "I", d));
  EXPECT_EQ(d, 7.0);
  std::string t;
  EXPECT_TRUE(ReadText(doc, "I", t));  // a number as its decimal text
  EXPECT_EQ(t, "7");
  // The text is made from the parsed value and not copied from the source, which is why the final
  // zero of 12.30 is gone.
  EXPECT_TRUE(ReadText(doc, "F", t));
  EXPECT_EQ(t, "12.3");
  EXPECT_FALSE(ReadText(doc, "Missing", t));
}

TEST(CompactWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"}, {"\t\n\f\r", R"("\t\n\f\r")"},
      {"\b", R"("\u0008")"},       {std::string("\x00\x01\x1F", 3), R"("\u0000\u0001\u001F")"},
      {"a/b", R"("a/b")"},         {"\x7F", "\"\x7F\""},
      {"张三", "\"张三\""},        {"two  spaces", "\"two  spaces\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(CompactWriter, EscapesAtEveryPlaceOfALongString) {
  // Plain runs are passed eight bytes at a time: an escape must be found at
  // whatever place of a block it stands.
  struct Special {
    std::string in;
    std::string out;
  } specials[] = {{"\"", "\\\""},
                  {"\\", "\\\\"},
                  {"\n", "\\n"},
                  {std::string(1, '\0'), "\\u0000"},
                  {"\x1F", "\\u001F"},
                  {"\x7F", "\x7F"},
                  {"\xE5\xBC\xA0", "\xE5\xBC\xA0"},
                  {" ", " "}};
  for (const auto& sp : specials) {
    // Positions 0 to 20 put the special character at each place of an eight-byte block at least
    // twice, and also in the shorter rest at the end. The entries that need no escape show that
    // such bytes are not changed by mistake.
    for (size_t at = 0; at <= 20; ++at) {
      const std::string in = std::string(at, 'a') + sp.in + std::string(20 - at, 'b');
      std::string out;
      AppendJsonString(out, in);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + sp.out + std::string(20 - at, 'b') + "\"") << at;
    }
  }
}

TEST(CompactWriter, Numbers) {
  struct Case {
    double value;
    const char* text;
  } doubles[] = {
      {85.5, "85.5"},     {40.0, "40"},     {12.30, "12.3"},    {45352.354166666664, "45352.3541666667"},
      {46752.0, "46752"}, {-0.0, "0"},      {0.1 + 0.2, "0.3"}, {-1.25, "-1.25"},
      {1e20, "1e+20"},    {1.0 / 0.0, "0"}, {0.0 / 0.0, "0"},
  };
  // Fifteen significant digits hide binary noise: 0.1 + 0.2 is written as 0.3. JSON has no form
  // for infinity or NaN, so these become 0, and minus zero loses its sign.
  for (const auto& c : doubles) {
    std::string out;
    AppendJsonDouble(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
  struct AmountCase {
    int64_t amount;
    const char* text;
  } amounts[] = {{855000, "85.5"}, {1000000, "100"}, {120002, "12.0002"}, {-5, "-0.0005"}, {0, "0"}, {200000, "20"}};
  // The reverse of ReadAmount: four decimals at most, with trailing zeros and a bare point left
  // out. For -5 the whole part is 0, so the sign must not be taken from it; the text is "-0.0005".
  for (const auto& c : amounts) {
    std::string out;
    AppendJsonAmount(out, c.amount);
    EXPECT_EQ(out, c.text) << c.amount;
  }
}

TEST(CompactWriter, DoublesFollowTheFifteenDigitRuleEverywhere) {
  // The writer takes a shorter way for most values; whatever the value, the
  // text must be the 15-significant-digit form.
  auto rule = [](double v) {
    // The reference form, made by the standard library. Its general format switches to an exponent
    // below 1e-4 and from 1e15 on, after rounding, so 999999999999999.9 already comes out as
    // "1e+15".
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    return std::string(buf, r.ptr);
  };
  // Chosen around the places where the notation changes and where rounding to 15 digits carries
  // over, with the smallest positive double as the extreme.
  std::vector<double> values = {1e-4,   9.99999999999999e-5, 1e15,      999999999999999.0, 999999999999999.9,
                                1e14,   123456789012345.6,   0.1 + 0.2, 1.0 / 3,           2.0 / 3,
                                100000, 45352.354166666664,  0.00012,   -0.00012,          5e-324};
  std::mt19937_64 random(20315);
  for (int i = 0; i < 20000; ++i) {
    // Values with four decimals between -100000 and 100000, the shape of amounts; the next line
    // adds values from 45000 upwards with three decimals.
    values.push_back(static_cast<double>(static_cast<int64_t>(random() % 2000000000) - 1000000000) / 10000.0);
    values.push_back(static_cast<double>(random() % 100000000) / 1000.0 + 45000.0);
    double bits;
    const uint64_t raw = random();
    std::memcpy(&bits, &raw, sizeof bits);
    // Random bit patterns reach exponents the other values do not. Infinity, NaN and zero are left
    // out because the writer turns them into "0", while the reference would give "inf", "nan" or
    // "-0".
    if (std::isfinite(bits) && bits != 0.0) values.push_back(bits);
    values.push_back(std::ldexp(static_cast<double>(random() % 1000000), static_cast<int>(random() % 80) - 40));
  }
  for (double v : values) {
    std::string out;
    AppendJsonDouble(out, v);
    // Shown in hexadecimal on failure, since that form gives the exact double, while a rounded
    // decimal could fit several neighbours.
    ASSERT_EQ(out, rule(v)) << std::hexfloat << v;
  }
}

TEST(CompactWriter, RewritesParsedTextCompactly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"( { "a" : 1 , "b" : [ true , false , null ] } )", R"({"a":1,"b":[true,false,null]})"},
      {R"({"Balance":12.30,"x":40.0,"t":1733973605123,"n":-0})", R"({"Balance":12.3,"x":40,"t":1733973605123,"n":0})"},
      {R"({"s":"\b\u0041\/"})", R"({"s":"\u0008A/"})"},
      {R"({"u":18446744073709551615})", R"({"u":18446744073709551615})"},
      {R"({"e":{},"a":[]})", R"({"e":{},"a":[]})"},
      {R"({"name":"\u5f20\u4e09"})", "{\"name\":\"张三\"}"},
      // Floating numbers are converted exactly from their text (RapidJSON's
      // own exact conversion makes arbitrary values of these).
      {R"({"a":0e-77,"b":-0.000e+40,"c":[0.0e25,0E-30],"d":1e-77,"e":10e-78,"f":0.5e-30})",
       R"({"a":0,"b":0,"c":[0,0],"d":1e-77,"e":1e-77,"f":5e-31})"},
      {R"({"g":184467440737095516155161115,"h":-99999999999999999999999,"i":1e-400})",
       R"({"g":1.84467440737096e+26,"h":-1e+23,"i":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToCompactJson(Parse(c.in)), c.out);
  JsonDocument zero;
  // A number may also be the whole text, with no array or object around it, and must be converted
  // just as exactly there.
  ASSERT_TRUE(ParseJson("0e-77", zero));
  EXPECT_EQ(ToCompactJson(zero), "0");
  std::string in_place = "[0e-77]";
  ASSERT_TRUE(ParseJsonInPlace(in_place, zero));
  EXPECT_EQ(ToCompactJson(zero), "[0]");
}

TEST(CompactWriter, ObjectWriterKeepsCallOrder) {
  TJsonObjectWriter w;
  EXPECT_TRUE(w.Empty());
  w.AddString("b", "x");
  w.AddInt("a", -3);
  w.AddBool("t", true);
  w.AddAmount("m", 855000);
  w.AddDouble("d", 46752);
  // The raw text goes in as it is, without quotes or escapes, so the caller must pass complete,
  // valid JSON.
  w.AddRaw("o", R"({"k":1})");
  EXPECT_EQ(w.MemberCount(), 6);
  EXPECT_EQ(w.Finish(), R"({"b":"x","a":-3,"t":true,"m":85.5,"d":46752,"o":{"k":1}})");
}

TEST(SetMemberInt64, ReplacesInPlaceOrAppends) {
  JsonDocument doc = Parse(R"({"timestamp":"old","a":1,"timestamp":2})");
  // Replaces only the first "timestamp", the one a lookup finds, and keeps its place although the
  // type changes from string to number. The second stays at 2, and a name that is absent is added
  // at the end.
  EXPECT_TRUE(SetMemberInt64(doc, doc, "timestamp", 5));
  EXPECT_TRUE(SetMemberInt64(doc, doc, "LastUpdateTimestamp", 6));
  EXPECT_EQ(ToCompactJson(doc), R"({"timestamp":5,"a":1,"timestamp":2,"LastUpdateTimestamp":6})");
  JsonDocument arr = Parse("[1]");
  // An array has no members to set, so the call reports false instead of changing it.
  EXPECT_FALSE(SetMemberInt64(arr, arr, "timestamp", 1));
}

}  // namespace
}  // namespace kirv
