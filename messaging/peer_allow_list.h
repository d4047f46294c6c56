// The [ZEROMQ] AllowFrom setting: the addresses and CIDR ranges of the
// stations that may connect to the PULL and PUB endpoints. Parsed once at
// start; matched by the endpoints' ZAP handler for every new connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kirv {

class TPeerAllowList {
 public:
  // Entries separated by commas, semicolons or blanks: "192.168.1.20",
  // "10.0.0.0/8", "::1", "fd00::/8"; a range's length is decimal digits from
  // 0 to the address length (32 or 128). Entries that are not an address or
  // a range are collected in `rejected` and match nothing.
  static TPeerAllowList Parse(std::string_view setting, std::vector<std::string>* rejected = nullptr);

  // True when no entry was given: every peer is admitted.
  bool Empty() const { return ranges_.empty() && !had_entries_; }
  // True when the peer's address (as ZeroMQ reports it) lies in a range.
  // IPv4 addresses written as IPv4-mapped IPv6 match the IPv4 ranges.
  bool Allows(std::string_view address) const;
  size_t RangeCount() const { return ranges_.size(); }

 private:
  struct Range {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    int prefix = 0;
  };
  static bool ParseAddress(std::string_view text, Range& out);
  // The length after the "/" of a range: decimal digits only; the caller
  // checks it against the address length.
  static bool ParsePrefix(std::string_view bits, int& prefix);

  std::vector<Range> ranges_;
  bool had_entries_ = false;
};

}  // namespace kirv
