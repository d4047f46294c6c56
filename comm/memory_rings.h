// The framed buffers of the terminal link keyed by connection handle (GRBuf,
// one slot per terminal connection plus the serial port).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "comm/ring_buffer.h"
#include "common/date_time.h"

namespace kirv {

// One slot of a TMemoryRings.
struct TMemoryRingBufferList {
  uint64_t iLinkHandle = 0;  // connection handle; 0 marks a free slot
  uint64_t iGeneration = 0;  // the buffer's generation while it serves iLinkHandle
  TDateTime iLastUseTime = 0;
  std::unique_ptr<TMRingBuffer> FMRingBuffer;  // owned by the set, kept when the slot is freed
};

// The framed buffers keyed by connection handle. The set's lock covers the
// slot array; a slot's buffer is used after it is released, under the
// buffer's own lock and only while the buffer still serves the connection it
// was found for (its generation): a slot freed and handed to a new connection
// in between is left alone.
class TMemoryRings {
 public:
  TMemoryRings();
  ~TMemoryRings();
  TMemoryRings(const TMemoryRings&) = delete;
  TMemoryRings& operator=(const TMemoryRings&) = delete;

  // Takes a slot for the handle (the first free one, emptied, or a new one).
  TMRingBuffer* add(uint64_t iLinkHandle);
  // Frees the last slot of the handle and empties its buffer.
  bool del(uint64_t iLinkHandle);
  int Count();
  bool WriteEx(uint64_t iLinkHandle, const uint8_t* Data, int Len);
  bool ReadEx(uint64_t iLinkHandle, uint8_t* Data, int& ALen, bool bTCPData);
  // Bytes queued under the handle (0 when it has no slot), for status lines.
  int DataSize(uint64_t iLinkHandle);

  // Tests only: runs between a WriteEx's or ReadEx's slot lookup and its use
  // of the buffer, so that a test can free and reuse the slot right there.
  // Set before the set is shared between threads.
  void SetLookupPauseForTest(std::function<void()> pause) { FLookupPause = std::move(pause); }

 private:
  // Both run under FCl; generation is the buffer's use the slot stands for.
  TMRingBuffer* Find(uint64_t iLinkHandle, uint64_t& generation);
  TMRingBuffer* AddLocked(uint64_t iLinkHandle, uint64_t& generation);

  std::mutex FCl;
  bool FActive = true;
  std::vector<TMemoryRingBufferList> FRings;
  std::function<void()> FLookupPause;
};

// The set used by the terminal link and the serial port; exists between
// InitGRBuf and FinalGRBuf, which the host calls at process start and exit.
extern TMemoryRings* GRBuf;
void InitGRBuf();
void FinalGRBuf();

}  // namespace kirv
