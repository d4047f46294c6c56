// The platform's GBK conversion and SHA-1 against known values.
#include <gtest/gtest.h>

#include <string>

#include "common/platform/ansi_codec.h"
#include "common/platform/sha1.h"

namespace kirv::platform {
namespace {

std::string Hex(const Sha1Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

TEST(AnsiCodec, ConvertsBothWays) {
  const struct {
    const char* utf8;
    const char* gbk;
  } cases[] = {
      {"", ""},
      {"plain ASCII 123", "plain ASCII 123"},
      {"一卡通", "\xD2\xBB\xBF\xA8\xCD\xA8"},
      {"加载缓存...OK", "\xBC\xD3\xD4\xD8\xBB\xBA\xB4\xE6...OK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk) << c.utf8;
    EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8) << c.utf8;
  }
}

TEST(AnsiCodec, WhatGbkCannotHoldBecomesOneQuestionMarkEach) {
  const struct {
    const char* utf8;
    const char* gbk;
  } cases[] = {
      {"a\xF0\x9F\x98\x80"
       "b",
       "a?b"},  // an emoji: one character, one "?"
      {"\xE0\xB8\x81"
       "卡",
       "?\xBF\xA8"},        // Thai
      {"x\xC3(y", "x?(y"},  // a cut two-byte sequence
      {"\xFF\xFE"
       "z",
       "??z"},  // bytes that start nothing
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk) << c.utf8;
}

TEST(AnsiCodec, BytesThatAreNoGbkCharacterBecomeOneQuestionMarkEach) {
  const struct {
    std::string gbk;
    const char* utf8;
  } cases[] = {
      {"\xFF"
       "a",
       "?a"},                             // no lead byte
      {"a\xD2", "a?"},                    // a lead byte at the end
      {std::string("\xD2 b", 3), "? b"},  // a lead byte before a blank
      {"\xD2\xBB\xFF\xCD\xA8", "一?通"},
  };
  for (const auto& c : cases) EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8) << c.utf8;
}

TEST(Sha1, KnownDigests) {
  EXPECT_EQ(Hex(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hex(Sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // A zero byte and bytes above 0x7F are hashed as they are.
  EXPECT_EQ(Hex(Sha1(std::string("\x00\xFF", 2))), "aa3e5dcdd77b153f2e59bd0d8794fde33cb4e486");
}

}  // namespace
}  // namespace kirv::platform
