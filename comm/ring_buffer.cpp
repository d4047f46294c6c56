// The terminal link's ring buffers and frame extraction.
#include "comm/ring_buffer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "common/text.h"

namespace kirv {

namespace {

// Stores bytes in a growable ring and cuts checked frames out of them. TCustomRingBuffer does the
// index work on a record, TMemoryRingBuffer owns one such record, and TMRingBuffer adds framing
// and generations. Bytes enter through WriteEx; ReadEx copies the front of the queue without
// removing it, lets NextFrameStep judge it, then drops what that step used up. Everything shares
// the record's lock, which is recursive because the layers take it again inside one another.
constexpr uint8_t kStartByte = 0xAA;

// Storage of `len` zeroed bytes, or empty when the allocation fails.
std::unique_ptr<uint8_t[]> AllocZeroed(int len) {
  // An empty result stands for both a length of 0 or less and a failed allocation; callers then
  // leave the capacity at 0 or keep the old storage.
  if (len <= 0) return nullptr;
  try {
    return std::make_unique<uint8_t[]>(static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int DataSizeOf(const TRBInfo& info) {
  // An empty ring is known by its index of -1, so a full one still counts correctly: capacity 10,
  // head 5, position 4 gives 10 - 5 + 4 + 1 = 10.
  if (info.HeadIndex < 0) return 0;
  if (info.Position >= info.HeadIndex) return info.Position - info.HeadIndex + 1;
  // The wrapped case: with capacity 10, head 8 and position 1, the bytes at 8, 9, 0 and 1 give 10
  // - 8 + 1 + 1 = 4.
  return info.BufferLen - info.HeadIndex + info.Position + 1;
}

}  // namespace

// ---- TCustomRingBuffer ----------------------------------------------------

int TCustomRingBuffer::Init(PRBInfo Info, int DefLen) {
  std::lock_guard<std::recursive_mutex> lock(Info->RTLCS);
  Info->Buffer = AllocZeroed(DefLen);
  // After a failed allocation the capacity is 0 and the record stays usable: a later Write with
  // AutoEnlarge tries to allocate again.
  Info->BufferLen = Info->Buffer ? DefLen : 0;
  Info->HeadIndex = -1;
  Info->Position = -1;
  return Info->BufferLen;
}

void TCustomRingBuffer::FreeInfo(PRBInfo Info) {
  std::lock_guard<std::recursive_mutex> lock(Info->RTLCS);
  Info->Buffer.reset();
  Info->BufferLen = 0;
  Info->HeadIndex = -1;
  Info->Position = -1;
}

int TCustomRingBuffer::Write(PRBInfo Info, const uint8_t* Data, int Len, bool AutoEnlarge) {
  if (Data == nullptr || Len <= 0) return 0;
  std::lock_guard<std::recursive_mutex> lock(Info->RTLCS);
  const int size = DataSizeOf(*Info);
  int free_space = Info->BufferLen - size;
  // Grow also when the data would fill the storage exactly, so a full ring
  // never has to be told apart from an empty one by its indexes.
  if (AutoEnlarge && Len >= free_space) {
    // With capacity 100, 30 bytes stored and 70 arriving, 70 >= 70 asks for 70 + 200 = 270. The
    // sum is formed in 64 bits and capped, since twice a large capacity would overflow an int.
    const int64_t wanted = static_cast<int64_t>(Len) + 2 * static_cast<int64_t>(Info->BufferLen);
    SetBufferSize(Info, static_cast<int>(std::min<int64_t>(wanted, INT_MAX)));
    // Worked out again from the real capacity, because the enlargement may have failed and left
    // the old one.
    free_space = Info->BufferLen - size;
  }
  // Without enough room only the first n bytes are stored, and the return value tells the caller
  // how many.
  const int n = std::min(Len, free_space);
  if (n <= 0) return 0;
  const int cap = Info->BufferLen;
  // An empty ring restarts at index 0. Otherwise writing goes on behind the newest byte and may
  // wrap: capacity 10, position 7 and 5 new bytes give start 8, two bytes at 8 and 9, three at 0
  // to 2, and a new position of 2.
  const int start = size == 0 ? 0 : (Info->Position + 1) % cap;
  const int first = std::min(n, cap - start);
  std::memcpy(Info->Buffer.get() + start, Data, static_cast<size_t>(first));
  if (n > first) std::memcpy(Info->Buffer.get(), Data + first, static_cast<size_t>(n - first));
  if (size == 0) Info->HeadIndex = start;
  Info->Position = (start + n - 1) % cap;
  return n;
}

int TCustomRingBuffer::Read(PRBInfo Info, uint8_t* Data, int Len, TRBReadStyle ReadStyle) {
  if (Data == nullptr || Len <= 0) return 0;
  std::lock_guard<std::recursive_mutex> lock(Info->RTLCS);
  const int size = DataSizeOf(*Info);
  const int n = std::min(Len, size);
  if (n <= 0) return 0;
  const int cap = Info->BufferLen;
  const int head = Info->HeadIndex;
  const int first = std::min(n, cap - head);
  std::memcpy(Data, Info->Buffer.get() + head, static_cast<size_t>(first));
  if (n > first) std::memcpy(Data + first, Info->Buffer.get(), static_cast<size_t>(n - first));
  if (ReadStyle == rsCat) {
    // Bytes taken out are zeroed, which keeps the rule that free storage holds 0.
    std::memset(Info->Buffer.get() + head, 0, static_cast<size_t>(first));
    if (n > first) std::memset(Info->Buffer.get(), 0, static_cast<size_t>(n - first));
    if (n == size) {
      Info->HeadIndex = -1;
      Info->Position = -1;
    } else {
      // Only the head moves; the newest byte stays where it is. With capacity 10, head 8 and 3
      // bytes taken, the new head is 11 % 10 = 1.
      Info->HeadIndex = (head + n) % cap;
    }
  }
  return n;
}

void TCustomRingBuffer::Clear(PRBInfo Info) {
  std::lock_guard<std::recursive_mutex> lock(Info->RTLCS);
  if (Info->Buffer) std::memset(Info->Buffer.get(), 0, static_cast<size_t>(Info->BufferLen));
  Info->HeadIndex = -1;
  Info->Position = -1;
}

int TCustomRingBuffer::GetDataSize(PRBInfo Info) {
  std::lock_guard<std::recursive_mutex> lock(Info->RTLCS);
  return DataSizeOf(*Info);
}

int TCustomRingBuffer::SetBufferSize(PRBInfo Info, int Len) {
  std::lock_guard<std::recursive_mutex> lock(Info->RTLCS);
  if (Len <= 0 || Len == Info->BufferLen) return Info->BufferLen;
  auto storage = AllocZeroed(Len);
  // The new storage is obtained before the ring is touched, so a failed allocation leaves data and
  // capacity as they were.
  if (!storage) return Info->BufferLen;
  // Shrinking keeps the oldest bytes and loses the newest: 30 stored bytes cut to a capacity of 20
  // leave the first 20, with head 0 and position 19.
  const int keep = std::min(DataSizeOf(*Info), Len);
  // Copying through Read also unwraps the data, so it starts at index 0 of the new storage. It
  // must run before the old storage is replaced.
  if (keep > 0) Read(Info, storage.get(), keep, rsCopy);
  Info->Buffer = std::move(storage);
  Info->BufferLen = Len;
  Info->HeadIndex = keep > 0 ? 0 : -1;
  Info->Position = keep - 1;
  return Info->BufferLen;
}

void TCustomRingBuffer::SetBufferByte(PRBInfo Info, int Index, uint8_t Value) {
  std::lock_guard<std::recursive_mutex> lock(Info->RTLCS);
  // Index counts from the start of the storage, not from the oldest byte, and the head and
  // position do not move, so the number of queued bytes is unchanged.
  if (Index >= 0 && Index < Info->BufferLen) Info->Buffer[static_cast<size_t>(Index)] = Value;
}

// ---- TMemoryRingBuffer ----------------------------------------------------

TMemoryRingBuffer::TMemoryRingBuffer() : TMemoryRingBuffer(100) {}

TMemoryRingBuffer::TMemoryRingBuffer(int BufferLen) { TCustomRingBuffer::Init(&FRBInfo, BufferLen); }

TMemoryRingBuffer::~TMemoryRingBuffer() { TCustomRingBuffer::FreeInfo(&FRBInfo); }

int TMemoryRingBuffer::Push(const uint8_t* Data, int Len) {
  // Held here because FAutoEnlarge is read under the same lock; Write then takes it a second time.
  std::lock_guard<std::recursive_mutex> lock(FRBInfo.RTLCS);
  return TCustomRingBuffer::Write(&FRBInfo, Data, Len, FAutoEnlarge);
}

int TMemoryRingBuffer::Pop(uint8_t* Data, int Len) { return TCustomRingBuffer::Read(&FRBInfo, Data, Len, rsCat); }

int TMemoryRingBuffer::Read(uint8_t* Data, int Len) { return TCustomRingBuffer::Read(&FRBInfo, Data, Len, rsCopy); }

int TMemoryRingBuffer::GetDataSize() { return TCustomRingBuffer::GetDataSize(&FRBInfo); }

int TMemoryRingBuffer::GetBufferSize() {
  std::lock_guard<std::recursive_mutex> lock(FRBInfo.RTLCS);
  return FRBInfo.BufferLen;
}

int TMemoryRingBuffer::SetBufferSize(int Len) { return TCustomRingBuffer::SetBufferSize(&FRBInfo, Len); }

void TMemoryRingBuffer::Clear() { TCustomRingBuffer::Clear(&FRBInfo); }

uint8_t TMemoryRingBuffer::GetBufferByte(int Index) {
  std::lock_guard<std::recursive_mutex> lock(FRBInfo.RTLCS);
  // An index out of range reads as 0, the same as a free byte; HasNull tells whether an index
  // holds stored data.
  if (Index < 0 || Index >= FRBInfo.BufferLen) return 0;
  return FRBInfo.Buffer[static_cast<size_t>(Index)];
}

void TMemoryRingBuffer::SetBufferByte(int Index, uint8_t Value) {
  TCustomRingBuffer::SetBufferByte(&FRBInfo, Index, Value);
}

bool TMemoryRingBuffer::HasNull(int Index) {
  std::lock_guard<std::recursive_mutex> lock(FRBInfo.RTLCS);
  const int head = FRBInfo.HeadIndex;
  const int pos = FRBInfo.Position;
  // True means that no stored byte lies at Index, which includes an empty ring and an index
  // outside the storage.
  if (head < 0 || Index < 0 || Index >= FRBInfo.BufferLen) return true;
  if (pos >= head) return Index < head || Index > pos;
  // In a wrapped ring the free bytes lie between the newest and the oldest: head 8 and position 1
  // make 2 to 7 free.
  return Index > pos && Index < head;
}

std::string TMemoryRingBuffer::GetInfoStr() {
  std::lock_guard<std::recursive_mutex> lock(FRBInfo.RTLCS);
  return StrFmt("数据头=%d 数据尾=%d 数据长度=%d 缓冲区长度=%d", FRBInfo.HeadIndex, FRBInfo.Position,
                DataSizeOf(FRBInfo), FRBInfo.BufferLen);
}

void TMemoryRingBuffer::SetAutoEnlarge(bool value) {
  std::lock_guard<std::recursive_mutex> lock(FRBInfo.RTLCS);
  FAutoEnlarge = value;
}

// ---- Terminal frames ------------------------------------------------------

TFrameStep NextFrameStep(const uint8_t* view, int n, bool bTCPData, uint8_t* Data, int room) {
  TFrameStep step;
  if (n <= 0) return step;
  const uint8_t* found = std::find(view, view + n, kStartByte);
  if (found == view + n) {
    // No start byte anywhere in view: all of it is line noise.
    step.consumed = n;
    return step;
  }
  const int i = static_cast<int>(found - view);
  const int header = bTCPData ? 3 : 2;  // start byte and length field
  // The length field may not have arrived yet; reading it then would go past the n bytes in view.
  const bool length_known = i + header <= n;
  int L = 0;
  if (length_known) L = bTCPData ? (view[i + 1] << 8) | view[i + 2] : view[i + 1];
  int skip = i;
  // A length the terminal packet can never have: drop the start byte with
  // the header bytes behind it.
  if (length_known && bTCPData && L >= 256) skip = std::min(i + 10, n);
  // Dropping ends the step, so the code below can rely on the frame starting at view[0]. Three
  // noise bytes before a start byte give consumed 3, and the next step sees the frame at the
  // front.
  if (skip > 0) {
    step.consumed = skip;
    return step;
  }
  // A TCP frame has 10 bytes before its payload, and L counts the payload plus one checksum byte.
  // L = 5 makes 15 bytes in all: payload at 10 to 13, checksum at 14. A raw frame with L = 3 has 5
  // bytes.
  const int total = bTCPData ? L + 10 : L + 2;
  if (!length_known || total > n) return step;  // the frame is still arriving
  step.consumed = total;
  if (!bTCPData) {
    // consumed is already set, so a frame too long for the caller's room is dropped instead of
    // staying at the front and blocking the queue.
    if (total > room) return step;
    std::memcpy(Data, view, static_cast<size_t>(total));
    step.frame = true;
    step.len = total;
    return step;
  }
  // A TCP frame of length 0 has no room for its checksum: it fails like a
  // frame with a wrong checksum.
  const int payload = total - 11;
  if (L == 0 || payload > room) return step;
  uint8_t sum = 0;
  // The sum covers the payload only and wraps at 256: 0xF0 + 0x20 gives 0x10. With L = 1 nothing
  // is added, so the checksum must be 0 and the result is a valid frame of length 0.
  for (int k = 10; k <= total - 2; ++k) sum = static_cast<uint8_t>(sum + view[k]);
  if (view[total - 1] != sum) return step;
  if (payload > 0) std::memcpy(Data, view + 10, static_cast<size_t>(payload));
  step.frame = true;
  step.len = payload;
  return step;
}

// ---- TMRingBuffer ---------------------------------------------------------

bool TMRingBuffer::WriteEx(const uint8_t* Data, int Len) {
  try {
    return Len > 0 && Push(Data, Len) == Len;
  } catch (const std::exception&) {
    return false;
  }
}

bool TMRingBuffer::ReadEx(uint8_t* Data, int& ALen, bool bTCPData) {
  // Held over all passes, so the bytes dropped are the very bytes that were judged, and no other
  // reader can take them in between.
  std::lock_guard<std::recursive_mutex> lock(FRBInfo.RTLCS);
  uint8_t view[kRingLookAhead];
  // Every pass either returns or takes at least one byte out of the queue.
  for (;;) {
    const int n = TCustomRingBuffer::Read(&FRBInfo, view, kRingLookAhead, rsCopy);
    const TFrameStep step = NextFrameStep(view, n, bTCPData, Data, ALen);
    // The start of an unfinished frame stays queued, so a later call can complete it once more
    // bytes are written.
    if (step.consumed == 0) return false;
    // Overwriting view does no harm here, since NextFrameStep has already copied a valid frame
    // into Data.
    TCustomRingBuffer::Read(&FRBInfo, view, step.consumed, rsCat);
    if (step.frame) {
      // ALen changes only on success; until then it still holds the room in Data for the next
      // pass.
      ALen = step.len;
      return true;
    }
  }
}

uint64_t TMRingBuffer::Generation() {
  std::lock_guard<std::recursive_mutex> lock(FRBInfo.RTLCS);
  return FGeneration;
}

uint64_t TMRingBuffer::Renew() {
  std::lock_guard<std::recursive_mutex> lock(FRBInfo.RTLCS);
  // Emptying and counting up happen under one hold of the lock, so nobody can see the old
  // generation with the new use's queue.
  TCustomRingBuffer::Clear(&FRBInfo);
  return ++FGeneration;
}

bool TMRingBuffer::WriteExOf(uint64_t generation, const uint8_t* Data, int Len) {
  std::lock_guard<std::recursive_mutex> lock(FRBInfo.RTLCS);
  // The lock spans the comparison and the write, so no Renew can slip between them. A caller that
  // noted generation 4 stores nothing and gets false once Renew has made it 5.
  return FGeneration == generation && WriteEx(Data, Len);
}

bool TMRingBuffer::ReadExOf(uint64_t generation, uint8_t* Data, int& ALen, bool bTCPData) {
  std::lock_guard<std::recursive_mutex> lock(FRBInfo.RTLCS);
  // A generation that no longer matches returns false with Data and ALen untouched, which looks to
  // the caller like a queue without a complete frame.
  return FGeneration == generation && ReadEx(Data, ALen, bTCPData);
}

}  // namespace kirv
