// The set of framed buffers keyed by connection handle.
#include "comm/memory_rings.h"

namespace kirv {

// Gives each connection handle a byte buffer of its own and passes writes and frame reads on to
// it. WriteEx and ReadEx look up the slot under FCl, note the buffer's generation, release FCl and
// then work under the buffer's own lock. Freed slots keep their buffer and are reused, so FRings
// grows to the peak number of slots in use and shrinks only in the destructor. InitGRBuf has to
// run before GRBuf can be used.
TMemoryRings* GRBuf = nullptr;

TMemoryRings::TMemoryRings() = default;

TMemoryRings::~TMemoryRings() {
  std::lock_guard<std::mutex> lock(FCl);
  FActive = false;
  FRings.clear();
}

TMRingBuffer* TMemoryRings::add(uint64_t iLinkHandle) {
  std::lock_guard<std::mutex> lock(FCl);
  uint64_t generation = 0;
  return AddLocked(iLinkHandle, generation);
}

TMRingBuffer* TMemoryRings::AddLocked(uint64_t iLinkHandle, uint64_t& generation) {
  // Handle 0 has to be refused, because it marks free slots and a lookup for it would match one of
  // them.
  if (!FActive || iLinkHandle == 0) return nullptr;
  for (auto& slot : FRings) {
    if (slot.iLinkHandle != 0) continue;
    slot.iLinkHandle = iLinkHandle;
    slot.iLastUseTime = NowDateTime();
    // A slot handed on starts empty whatever its last connection left, in a
    // new generation that its last connection's late callers do not match.
    slot.iGeneration = slot.FMRingBuffer->Renew();
    generation = slot.iGeneration;
    return slot.FMRingBuffer.get();
  }
  TMemoryRingBufferList slot;
  slot.iLinkHandle = iLinkHandle;
  slot.iLastUseTime = NowDateTime();
  slot.FMRingBuffer = std::make_unique<TMRingBuffer>(100);
  slot.iGeneration = slot.FMRingBuffer->Generation();
  generation = slot.iGeneration;
  // Growing the vector moves the slots, but each buffer stays where it is behind its unique_ptr,
  // so pointers already returned remain valid.
  FRings.push_back(std::move(slot));
  return FRings.back().FMRingBuffer.get();
}

bool TMemoryRings::del(uint64_t iLinkHandle) {
  std::lock_guard<std::mutex> lock(FCl);
  if (!FActive || iLinkHandle == 0) return false;
  // Searched from the back: a handle added twice has two slots, and the newest of them is usually
  // freed first, while Find uses the one nearest the front.
  for (auto it = FRings.rbegin(); it != FRings.rend(); ++it) {
    if (it->iLinkHandle != iLinkHandle) continue;
    it->iLinkHandle = 0;
    it->iLastUseTime = 0;
    it->iGeneration = it->FMRingBuffer->Renew();
    return true;
  }
  return false;
}

int TMemoryRings::Count() {
  std::lock_guard<std::mutex> lock(FCl);
  return static_cast<int>(FRings.size());
}

TMRingBuffer* TMemoryRings::Find(uint64_t iLinkHandle, uint64_t& generation) {
  for (auto& slot : FRings) {
    if (slot.iLinkHandle == iLinkHandle) {
      slot.iLastUseTime = NowDateTime();
      generation = slot.iGeneration;
      return slot.FMRingBuffer.get();
    }
  }
  return nullptr;
}

bool TMemoryRings::WriteEx(uint64_t iLinkHandle, const uint8_t* Data, int Len) {
  TMRingBuffer* buffer = nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(FCl);
    if (!FActive || iLinkHandle == 0) return false;
    buffer = Find(iLinkHandle, generation);
    // A handle that was not added first gets its slot on its first write. ReadEx creates none and
    // just returns false.
    if (buffer == nullptr) buffer = AddLocked(iLinkHandle, generation);
  }
  if (FLookupPause) FLookupPause();
  return buffer != nullptr && buffer->WriteExOf(generation, Data, Len);
}

bool TMemoryRings::ReadEx(uint64_t iLinkHandle, uint8_t* Data, int& ALen, bool bTCPData) {
  TMRingBuffer* buffer = nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(FCl);
    if (!FActive || iLinkHandle == 0) return false;
    buffer = Find(iLinkHandle, generation);
  }
  if (FLookupPause) FLookupPause();
  return buffer != nullptr && buffer->ReadExOf(generation, Data, ALen, bTCPData);
}

int TMemoryRings::DataSize(uint64_t iLinkHandle) {
  std::lock_guard<std::mutex> lock(FCl);
  if (!FActive || iLinkHandle == 0) return 0;
  for (auto& slot : FRings) {
    // Takes the buffer's lock while holding FCl, the same order as in AddLocked and del. Taking
    // FCl while holding a buffer's lock could deadlock.
    if (slot.iLinkHandle == iLinkHandle) return slot.FMRingBuffer->GetDataSize();
  }
  return 0;
}

void InitGRBuf() {
  if (GRBuf == nullptr) GRBuf = std::make_unique<TMemoryRings>().release();
}

void FinalGRBuf() {
  // GRBuf is already null when the set is destroyed at the end of the scope. A null GRBuf is fine
  // here.
  std::unique_ptr<TMemoryRings> owned(GRBuf);
  GRBuf = nullptr;
}

}  // namespace kirv
