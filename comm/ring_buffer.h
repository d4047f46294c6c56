// The byte queues of the terminal link: a growable ring buffer and its framed
// variant that cuts terminal frames out of the bytes a connection delivers in
// pieces of any size. The set of them keyed by connection handle is in
// comm/memory_rings.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/date_time.h"

namespace kirv {

// One ring: the stored bytes run from HeadIndex to Position, wrapping at the
// end of the storage when Position < HeadIndex. Free storage bytes hold 0.
struct TRBInfo {
  std::recursive_mutex RTLCS;  // guards every operation on this record
  int HeadIndex = -1;          // oldest stored byte; -1 when empty
  int Position = -1;           // newest stored byte; -1 when empty
  int BufferLen = 0;           // capacity in bytes
  std::unique_ptr<uint8_t[]> Buffer;
};
using PRBInfo = TRBInfo*;

enum TRBReadStyle { rsCat, rsCopy };

// The ring operations on a record; each takes the record's lock (a caller
// that already holds it, for a sequence of operations, takes it again at no
// cost beyond the count).
class TCustomRingBuffer {
 public:
  static int Init(PRBInfo Info, int DefLen);
  static void FreeInfo(PRBInfo Info);
  static int Write(PRBInfo Info, const uint8_t* Data, int Len, bool AutoEnlarge);
  static int Read(PRBInfo Info, uint8_t* Data, int Len, TRBReadStyle ReadStyle);
  static void Clear(PRBInfo Info);
  static int GetDataSize(PRBInfo Info);
  static int SetBufferSize(PRBInfo Info, int Len);
  static void SetBufferByte(PRBInfo Info, int Index, uint8_t Value);
};

class TMemoryRingBuffer {
 public:
  TMemoryRingBuffer();
  explicit TMemoryRingBuffer(int BufferLen);
  virtual ~TMemoryRingBuffer();
  TMemoryRingBuffer(const TMemoryRingBuffer&) = delete;
  TMemoryRingBuffer& operator=(const TMemoryRingBuffer&) = delete;

  int Push(const uint8_t* Data, int Len);
  int Pop(uint8_t* Data, int Len);
  int Read(uint8_t* Data, int Len);
  int GetDataSize();
  int GetBufferSize();
  int SetBufferSize(int Len);
  void Clear();
  uint8_t GetBufferByte(int Index);
  void SetBufferByte(int Index, uint8_t Value);
  bool HasNull(int Index);
  std::string GetInfoStr();

  bool AutoEnlarge() const { return FAutoEnlarge; }
  void SetAutoEnlarge(bool value);

 protected:
  // Every public operation takes the record's lock, and only that one.
  TRBInfo FRBInfo;
  bool FAutoEnlarge = true;  // guarded by FRBInfo.RTLCS
};

// The longest frame ReadEx can return: a raw frame of length 255 (257 bytes);
// a TCP frame's payload is at most 254 bytes.
constexpr int kRingFrameMax = 257;
// How far ReadEx looks ahead: the longest TCP frame whose length field is
// accepted (255 + 10 bytes), so that every acceptable frame can complete.
constexpr int kRingLookAhead = 265;

// One step of cutting frames out of a byte queue.
struct TFrameStep {
  int consumed = 0;    // bytes to drop from the front of the queue
  bool frame = false;  // a complete, valid frame was copied out
  int len = 0;         // its length when frame is true
};

// Looks at the first n bytes of a queue (n at most kRingLookAhead suffices)
// and decides what comes next: a frame to copy into Data (room bytes there)
// and drop, garbage or a bad frame to drop, or, with consumed 0 and no frame,
// that the bytes in view start a frame still arriving (or there are none).
// A TCP frame yields its payload, a raw frame (bTCPData false) all of itself.
// A plain function over bytes: no state, no lock.
TFrameStep NextFrameStep(const uint8_t* view, int n, bool bTCPData, uint8_t* Data, int room);

class TMRingBuffer : public TMemoryRingBuffer {
 public:
  using TMemoryRingBuffer::TMemoryRingBuffer;

  // Push; true when all Len bytes were stored.
  bool WriteEx(const uint8_t* Data, int Len);
  // Cuts the next complete, valid frame out of the queue. On entry ALen is the
  // room in Data (kRingFrameMax always suffices); on success it is the length
  // of what was copied: the payload of a TCP frame (bTCPData) or the whole raw
  // frame. Garbage and frames that fail their check are dropped on the way, so
  // false means the queue holds no complete frame (it is empty or starts with
  // the beginning of one that is still arriving). The whole extraction runs
  // under the buffer's lock.
  bool ReadEx(uint8_t* Data, int& ALen, bool bTCPData);

  // The buffer's use count: Renew starts a new use (emptied), and the *Of
  // operations act only while the buffer is still in the use they name, so
  // that a reader or writer that found the buffer for one connection never
  // touches it once it serves another.
  uint64_t Generation();
  uint64_t Renew();
  bool WriteExOf(uint64_t generation, const uint8_t* Data, int Len);
  bool ReadExOf(uint64_t generation, uint8_t* Data, int& ALen, bool bTCPData);

 private:
  uint64_t FGeneration = 0;  // guarded by FRBInfo.RTLCS
};

}  // namespace kirv
