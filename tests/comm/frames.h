// Builders of terminal frames and packets shared by the terminal link's tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace kirv::testing_frames {

using Bytes = std::vector<uint8_t>;

// A TCP frame around `payload`: start byte, length field L = payload + 1
// (big-endian), seven header bytes, the payload and its 8-bit sum.
inline Bytes TcpFrame(const Bytes& payload, int length_field = -1, int checksum_delta = 0) {
  const int L = length_field >= 0 ? length_field : static_cast<int>(payload.size()) + 1;
  Bytes f = {0xAA, static_cast<uint8_t>(L >> 8), static_cast<uint8_t>(L & 0xFF), 1, 2, 3, 4, 5, 6, 7};
  uint8_t sum = 0;
  for (uint8_t b : payload) {
    f.push_back(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  f.push_back(static_cast<uint8_t>(sum + checksum_delta));
  return f;
}

// A terminal packet: AA, n, body (n - 1 bytes, the command at offset 3), sum.
inline Bytes Packet(const Bytes& body) {
  Bytes p = {0xAA, static_cast<uint8_t>(body.size() + 1)};
  uint8_t sum = 0;
  for (uint8_t b : body) {
    p.push_back(b);
    sum = static_cast<uint8_t>(sum + b);
  }
  p.push_back(sum);
  return p;
}

// `size` random bytes with frame starts of every bad length (0 and 247 to
// 65535) inserted at random places; the same seed gives the same bytes.
inline Bytes HostileNoise(size_t size, std::mt19937& rng) {
  Bytes noise(size);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  for (int L : {0, 247, 255, 256, 4096, 65535}) {
    const Bytes f = TcpFrame(Bytes(8, 0x11), L);
    noise.insert(noise.begin() + static_cast<long>(rng() % noise.size()), f.begin(), f.end());
  }
  return noise;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace kirv::testing_frames
