// Parsing and matching of the AllowFrom addresses and ranges.
#include "messaging/peer_allow_list.h"

#include <charconv>
#include <cstring>

#include "common/platform/net_address.h"

namespace kirv {

bool TPeerAllowList::ParseAddress(std::string_view text, Range& out) {
  std::string s(text);
  // IPv4-mapped IPv6 peers are IPv4 peers.
  if (s.size() > 7 && (s.compare(0, 7, "::ffff:") == 0 || s.compare(0, 7, "::FFFF:") == 0) &&
      s.find('.') != std::string::npos)
    s.erase(0, 7);
  platform::IpAddress address;
  if (!platform::ParseIpAddress(s, address)) return false;
  out.v6 = address.v6;
  out.bytes = address.bytes;
  out.prefix = address.v6 ? 128 : 32;
  return true;
}

bool TPeerAllowList::ParsePrefix(std::string_view bits, int& prefix) {
  // Digits only: from_chars would take "-0" as /0 (every address) and "-8"
  // as a negative length that then reads as a host entry.
  if (bits.empty()) return false;
  for (char c : bits)
    if (c < '0' || c > '9') return false;
  // Digits too large for an int come back as an error, so such a length is rejected and not
  // wrapped.
  return std::from_chars(bits.data(), bits.data() + bits.size(), prefix).ec == std::errc();
}

TPeerAllowList TPeerAllowList::Parse(std::string_view setting, std::vector<std::string>* rejected) {
  TPeerAllowList list;
  size_t i = 0;
  auto is_sep = [](char c) { return c == ',' || c == ';' || c == ' ' || c == '\t'; };
  while (i < setting.size()) {
    while (i < setting.size() && is_sep(setting[i])) ++i;
    size_t start = i;
    while (i < setting.size() && !is_sep(setting[i])) ++i;
    // Reached with nothing read only when separators end the setting.
    if (start == i) continue;
    std::string_view entry = setting.substr(start, i - start);
    // Set before the entry is checked: a list whose entries were all rejected must not look empty,
    // because an empty list admits everyone.
    list.had_entries_ = true;
    Range range;
    std::string_view address = entry;
    int prefix = -1;
    bool ok = true;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      address = entry.substr(0, slash);
      ok = ParsePrefix(entry.substr(slash + 1), prefix);
    }
    ok = ok && ParseAddress(address, range);
    if (ok && prefix >= 0) {
      ok = prefix <= range.prefix;
      range.prefix = prefix;
    }
    if (ok) {
      list.ranges_.push_back(range);
    } else if (rejected != nullptr) {
      rejected->emplace_back(entry);
    }
  }
  return list;
}

bool TPeerAllowList::Allows(std::string_view address) const {
  if (Empty()) return true;
  Range peer;
  if (!ParseAddress(address, peer)) return false;
  for (const Range& r : ranges_) {
    if (r.v6 != peer.v6) continue;
    int full = r.prefix / 8;
    int rest = r.prefix % 8;
    if (std::memcmp(r.bytes.data(), peer.bytes.data(), static_cast<size_t>(full)) != 0) continue;
    // With /128 all 16 bytes are already compared, and reading byte 16 would pass the end of the
    // array.
    if (rest != 0) {
      uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
      if ((r.bytes[static_cast<size_t>(full)] & mask) != (peer.bytes[static_cast<size_t>(full)] & mask)) continue;
    }
    return true;
  }
  return false;
}

}  // namespace kirv
