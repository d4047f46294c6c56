// Numeric IP addresses as the platform reads them: the same answers from
// inet_pton and from Winsock, so that AllowFrom admits the same stations on
// both.
#include "common/platform/net_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kirv::platform {
namespace {

TEST(PlatformNetAddress, ReadsNumericAddressesInNetworkOrder) {
  const struct {
    const char* text;
    bool v6;
    std::vector<uint8_t> bytes;  // the leading bytes; the rest are zero
  } cases[] = {
      {"192.168.1.20", false, {192, 168, 1, 20}},
      {"0.0.0.0", false, {0, 0, 0, 0}},
      {"255.255.255.255", false, {255, 255, 255, 255}},
      {"::1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fd00::5", true, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"FD00:0:0:0:0:0:0:5", true, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"::ffff:10.1.2.3", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}},
      {"::", true, {}},
  };
  for (const auto& c : cases) {
    IpAddress address;
    address.bytes.fill(0xAA);  // whatever was there before is replaced
    ASSERT_TRUE(ParseIpAddress(c.text, address)) << c.text;
    EXPECT_EQ(address.v6, c.v6) << c.text;
    std::array<uint8_t, 16> expected{};
    std::copy(c.bytes.begin(), c.bytes.end(), expected.begin());
    EXPECT_EQ(address.bytes, expected) << c.text;
  }
}

TEST(PlatformNetAddress, AnythingButANumericAddressIsRefused) {
  const std::string with_nul("10.0.0.1\0junk", 13);
  const std::string cases[] = {
      "",          "localhost", "256.1.1.1",  "1.2.3",   "1.2.3.4.5", " 1.2.3.4", "1.2.3.4 ",
      "1.2.3.4/8", "10.0.0.-1", "0x0a.0.0.1", "1::2::3", "12345::",   ":::",      "fd00::/8",
      "::1 ",      "g::1",      "1.2.3.4:80", "[::1]",   with_nul,
  };
  for (const std::string& text : cases) {
    IpAddress address;
    EXPECT_FALSE(ParseIpAddress(text, address)) << text;
  }
}

}  // namespace
}  // namespace kirv::platform
