// The byte queues of the terminal link: a growable ring buffer, its framed
// variant that cuts terminal frames out of the bytes a connection delivers in
// pieces of any size, and the set of framed buffers keyed by connection
// handle (GRBuf, one slot per terminal connection plus the serial port).
#pragma once

#include <cstdint>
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

// The ring operations on a record; each takes the record's lock.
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
  TRBInfo FRBInfo;
  bool FAutoEnlarge = true;
  std::mutex FCl;  // taken by each public operation, around the record's own lock
};

// The longest frame ReadEx can return: a raw frame of length 255 (257 bytes);
// a TCP frame's payload is at most 254 bytes.
constexpr int kRingFrameMax = 257;
// How far ReadEx looks ahead: the longest TCP frame whose length field is
// accepted (255 + 10 bytes), so that every acceptable frame can complete.
constexpr int kRingLookAhead = 265;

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
  // the beginning of one that is still arriving). One reader at a time.
  bool ReadEx(uint8_t* Data, int& ALen, bool bTCPData);
};

// One slot of a TMemoryRings.
struct TMemoryRingBufferList {
  uint64_t iLinkHandle = 0;  // connection handle; 0 marks a free slot
  TDateTime iLastUseTime = 0;
  std::unique_ptr<TMRingBuffer> FMRingBuffer;  // owned by the set, kept when the slot is freed
};

// The framed buffers keyed by connection handle. The lock covers the slot
// array only; a slot's buffer is used after it is released (each buffer has
// its own lock, and each connection has one reader at a time).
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

 private:
  // Both run under FCl.
  TMRingBuffer* Find(uint64_t iLinkHandle);
  TMRingBuffer* AddLocked(uint64_t iLinkHandle);

  std::mutex FCl;
  bool FActive = true;
  std::vector<TMemoryRingBufferList> FRings;
};

// The set used by the terminal link and the serial port; exists between
// InitGRBuf and FinalGRBuf, which the host calls at process start and exit.
extern TMemoryRings* GRBuf;
void InitGRBuf();
void FinalGRBuf();

}  // namespace kirv
