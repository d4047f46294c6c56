// Fuzzes the terminal link's frame extraction: the input arrives in pieces
// whose sizes the input itself chooses, and after every piece the queue must
// have given up every complete frame, so it never holds more than one frame
// still arriving.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "comm/memory_rings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool tcp = (data[0] & 1) != 0;
  const int room = (data[0] & 2) != 0 ? kirv::kRingFrameMax : 40;
  ++data;
  --size;
  kirv::TMemoryRings rings;
  const uint64_t handle = 1000000;
  rings.add(handle);
  size_t at = 0;
  while (at < size) {
    // A piece: one length byte, then up to that many bytes.
    const size_t want = data[at++] + 1;
    const size_t piece = want < size - at ? want : size - at;
    if (piece > 0 && !rings.WriteEx(handle, data + at, static_cast<int>(piece))) std::abort();
    at += piece;
    uint8_t frame[kirv::kRingFrameMax];
    int len = room;
    while (rings.ReadEx(handle, frame, len, tcp)) {
      if (len < 0 || len > room) std::abort();
      len = room;
    }
    if (rings.DataSize(handle) >= kirv::kRingLookAhead) std::abort();
  }
  rings.del(handle);
  if (rings.add(handle + 1) == nullptr || rings.DataSize(handle + 1) != 0) std::abort();
  return 0;
}
