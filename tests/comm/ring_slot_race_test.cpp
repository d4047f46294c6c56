// A late reader or writer of a terminal slot that was freed and handed to a
// new connection in between: the pause point holds it between its slot
// lookup and its use of the buffer while the test frees and reuses the slot,
// so the interleaving is the same on every run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "comm/memory_rings.h"
#include "tests/comm/frames.h"

namespace kirv {
namespace {

using testing_frames::Bytes;
using testing_frames::TcpFrame;

// The first caller of the pause point waits there until released.
class Gate {
 public:
  void Pause() {
    if (!FArmed.exchange(false)) return;
    std::unique_lock<std::mutex> lock(FLock);
    FHeld = true;
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return FReleased; });
  }
  void WaitHeld() {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return FHeld; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(FLock);
    FReleased = true;
    FChanged.notify_all();
  }

 private:
  std::atomic<bool> FArmed{true};
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FHeld = false;
  bool FReleased = false;
};

constexpr uint64_t kOld = 1000001;
constexpr uint64_t kNew = 1000002;

// Frees the old connection's slot and gives it to the new one, which then
// receives a frame of its own.
void ReuseSlot(TMemoryRings& rings, TMRingBuffer* slot, const Bytes& new_frame) {
  ASSERT_TRUE(rings.del(kOld));
  ASSERT_EQ(rings.add(kNew), slot);
  ASSERT_TRUE(rings.WriteEx(kNew, new_frame.data(), static_cast<int>(new_frame.size())));
}

TEST(RingSlotRace, LateReaderOfAFreedSlotGetsNothingOfTheNewConnection) {
  TMemoryRings rings;
  Gate gate;
  rings.SetLookupPauseForTest([&] { gate.Pause(); });
  TMRingBuffer* slot = rings.add(kOld);
  const Bytes old_half = {0xAA, 0x00, 0x09, 1, 2};  // the old connection's frame never completed
  ASSERT_TRUE(slot->WriteEx(old_half.data(), static_cast<int>(old_half.size())));

  bool late_got = true;
  Bytes late_frame;
  std::thread late_reader([&] {
    uint8_t data[kRingFrameMax];
    int len = kRingFrameMax;
    late_got = rings.ReadEx(kOld, data, len, true);
    if (late_got) late_frame.assign(data, data + len);
  });
  gate.WaitHeld();
  const Bytes secret = {'P', 'I', 'N', '4', '2'};
  ReuseSlot(rings, slot, TcpFrame(secret));
  gate.Release();
  late_reader.join();

  EXPECT_FALSE(late_got) << "late reader got " << late_frame.size() << " bytes of the new connection";
  // The new connection's frame is still there for its own reader.
  uint8_t data[kRingFrameMax];
  int len = kRingFrameMax;
  ASSERT_TRUE(rings.ReadEx(kNew, data, len, true));
  EXPECT_EQ(Bytes(data, data + len), secret);
}

TEST(RingSlotRace, LateWriterOfAFreedSlotAddsNothingToTheNewConnection) {
  TMemoryRings rings;
  Gate gate;
  rings.SetLookupPauseForTest([&] { gate.Pause(); });
  TMRingBuffer* slot = rings.add(kOld);

  const Bytes stale = TcpFrame({0xAA, 0x02, 0x66, 0x66});
  std::thread late_writer([&] { rings.WriteEx(kOld, stale.data(), static_cast<int>(stale.size())); });
  gate.WaitHeld();
  const Bytes mine = {1, 2, 3};
  ReuseSlot(rings, slot, TcpFrame(mine));
  gate.Release();
  late_writer.join();

  uint8_t data[kRingFrameMax];
  int len = kRingFrameMax;
  ASSERT_TRUE(rings.ReadEx(kNew, data, len, true));
  EXPECT_EQ(Bytes(data, data + len), mine);
  len = kRingFrameMax;
  EXPECT_FALSE(rings.ReadEx(kNew, data, len, true));
  EXPECT_EQ(rings.DataSize(kNew), 0);
}

}  // namespace
}  // namespace kirv
