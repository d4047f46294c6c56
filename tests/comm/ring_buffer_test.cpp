// The ring buffers: growth, wrap-around, frame extraction and the slot set.
#include "comm/ring_buffer.h"

#include <gtest/gtest.h>

#include "comm/memory_rings.h"
#include "tests/comm/frames.h"

namespace kirv {
namespace {

using testing_frames::Bytes;
using testing_frames::Concat;
using testing_frames::TcpFrame;

// Counts upward from the given value, wrapping at the byte: Seq(250, 10) would run to 255 and go
// on from 0.
Bytes Seq(int from, int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) b.push_back(static_cast<uint8_t>(from + i));
  return b;
}

// Requires the buffer to take every byte. A failed ASSERT leaves just this helper, so the calling
// test still runs on.
void Push(TMemoryRingBuffer& rb, const Bytes& b) {
  ASSERT_EQ(rb.Push(b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
}

// A push grows the buffer as soon as it would leave no free byte, and the new size is the push
// plus twice the old size. 100 bytes into 100 free give 100 + 2 * 100 = 300.
TEST(RingBuffer, GrowsWhenTheDataWouldFillItExactly) {
  TMemoryRingBuffer rb;
  EXPECT_EQ(rb.GetBufferSize(), 100);
  Push(rb, Seq(0, 99));
  EXPECT_EQ(rb.GetBufferSize(), 100);  // 99 of 100: no growth
  TMemoryRingBuffer full;
  Push(full, Seq(0, 100));
  EXPECT_EQ(full.GetBufferSize(), 300);
  EXPECT_EQ(full.GetDataSize(), 100);
  Push(full, Seq(0, 250));  // 250 >= 200 free: 250 + 2 * 300
  EXPECT_EQ(full.GetBufferSize(), 850);
  // Both pushes come out as one run, so growing kept the 100 older bytes ahead of the 250 new
  // ones.
  Bytes out(350);
  EXPECT_EQ(full.Pop(out.data(), 350), 350);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), Seq(0, 100));
  EXPECT_EQ(Bytes(out.begin() + 100, out.end()), Seq(0, 250));
}

// With growth off, Push takes what fits and returns that count: 10 of 12, then 0 once the buffer
// is full.
TEST(RingBuffer, WithoutEnlargingAFullBufferTakesNothing) {
  TMemoryRingBuffer rb(10);
  rb.SetAutoEnlarge(false);
  const Bytes b = Seq(1, 12);
  EXPECT_EQ(rb.Push(b.data(), 12), 10);
  EXPECT_EQ(rb.Push(b.data(), 1), 0);
  EXPECT_EQ(rb.GetBufferSize(), 10);
}

TEST(RingBuffer, WrappedBytesReadInOrderAndCopyLeavesThemQueued) {
  TMemoryRingBuffer rb(10);
  Push(rb, Seq(1, 6));
  Bytes out(10);
  ASSERT_EQ(rb.Pop(out.data(), 4), 4);
  Push(rb, Seq(7, 6));  // 8 stored of 10: storage 4..9 then 0..1
  EXPECT_EQ(rb.GetBufferSize(), 10);
  // The text reports head, tail, data length and buffer size. The tail is the index of the last
  // stored byte, not of the next free one.
  EXPECT_EQ(rb.GetInfoStr(), "数据头=4 数据尾=1 数据长度=8 缓冲区长度=10");
  EXPECT_FALSE(rb.HasNull(0));
  EXPECT_TRUE(rb.HasNull(2));
  EXPECT_TRUE(rb.HasNull(3));
  EXPECT_FALSE(rb.HasNull(9));

  // Read is asked for 10 but returns the 8 stored. The unchanged head and tail below show that it
  // took nothing off the queue, unlike Pop.
  ASSERT_EQ(rb.Read(out.data(), 10), 8);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Seq(5, 8));
  EXPECT_EQ(rb.GetInfoStr(), "数据头=4 数据尾=1 数据长度=8 缓冲区长度=10");

  Bytes popped(8);
  ASSERT_EQ(rb.Pop(popped.data(), 8), 8);
  EXPECT_EQ(popped, Seq(5, 8));
  EXPECT_EQ(rb.GetDataSize(), 0);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rb.GetBufferByte(i), 0) << i;  // taken bytes are zeroed
    EXPECT_TRUE(rb.HasNull(i));
  }
}

TEST(RingBuffer, ResizeKeepsTheOldestBytesFromTheStart) {
  TMemoryRingBuffer rb(10);
  Push(rb, Seq(1, 8));
  Bytes out(8);
  rb.Pop(out.data(), 6);
  Push(rb, Seq(9, 5));  // wraps: 7 8 9 10 11 12 13
  // Seven bytes are stored and five fit, so 7 to 11 stay and the newest two, 12 and 13, are lost.
  // The data is moved to index 0, which puts the tail at 4.
  EXPECT_EQ(rb.SetBufferSize(5), 5);
  EXPECT_EQ(rb.GetInfoStr(), "数据头=0 数据尾=4 数据长度=5 缓冲区长度=5");
  ASSERT_EQ(rb.Pop(out.data(), 8), 5);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Seq(7, 5));
  // A size of 0 is not taken on: the buffer keeps its 5 bytes and returns that size.
  EXPECT_EQ(rb.SetBufferSize(0), 5);
}

// ReadEx over a queue filled with `input`: the payloads it returns, in order.
std::vector<Bytes> Frames(TMRingBuffer& rb, const Bytes& input, bool tcp = true) {
  if (!input.empty()) {
    EXPECT_TRUE(rb.WriteEx(input.data(), static_cast<int>(input.size())));
  }
  std::vector<Bytes> out;
  uint8_t data[kRingFrameMax];
  // len goes in as the room in data and comes back as the payload's length, so it has to be set
  // again before each further call. Otherwise a short frame would shrink the room for the next
  // one.
  int len = kRingFrameMax;
  while (rb.ReadEx(data, len, tcp)) {
    out.emplace_back(data, data + len);
    len = kRingFrameMax;
  }
  return out;
}

// The frame is 31 bytes long: a 10-byte header, 20 of payload and a checksum. The pieces hold 2,
// 13 and 16 bytes, and an incomplete frame stays queued whole between the calls.
TEST(RingReadEx, FrameInThreePiecesComesOutAfterTheLast) {
  TMRingBuffer rb;
  const Bytes frame = TcpFrame(Seq(0x10, 20));
  const Bytes a(frame.begin(), frame.begin() + 2), b(frame.begin() + 2, frame.begin() + 15),
      c(frame.begin() + 15, frame.end());
  EXPECT_TRUE(Frames(rb, a).empty());
  EXPECT_EQ(rb.GetDataSize(), 2);
  EXPECT_TRUE(Frames(rb, b).empty());
  EXPECT_EQ(rb.GetDataSize(), 15);
  EXPECT_EQ(Frames(rb, c), std::vector<Bytes>{Seq(0x10, 20)});
  EXPECT_EQ(rb.GetDataSize(), 0);
}

// Both payloads contain 0xAA, which must not be taken for a new start byte while the frame around
// it is still arriving. The two stray bytes between the frames are dropped.
TEST(RingReadEx, SplitAtEveryByte) {
  const Bytes packet = {0xAA, 0x03, 0x10, 0x20, 0x30};
  const Bytes stream = Concat({TcpFrame(packet), Bytes{0x00, 0x01}, TcpFrame(Seq(1, 240))});
  TMRingBuffer rb;
  std::vector<Bytes> got;
  for (uint8_t byte : stream) {
    for (auto& f : Frames(rb, Bytes{byte})) got.push_back(f);
  }
  EXPECT_EQ(got, (std::vector<Bytes>{packet, Seq(1, 240)}));
  EXPECT_EQ(rb.GetDataSize(), 0);
}

struct ExtractCase {
  const char* name;
  Bytes input;
  std::vector<Bytes> frames;
  int left;  // bytes still queued afterwards
};

TEST(RingReadEx, CasesOfTheFrameSearch) {
  const Bytes p1 = Seq(0x21, 5), p2 = Seq(0x40, 9);  // neither holds nor sums to 0xAA
  // The two bytes after 0xAA hold the length, high byte first, counting the payload and its
  // checksum. A frame is therefore that length plus 10 bytes. An impossible length costs just the
  // header; the rest is searched again, so a good frame behind it is still found.
  const ExtractCase cases[] = {
      {"two frames in one delivery", Concat({TcpFrame(p1), TcpFrame(p2)}), {p1, p2}, 0},
      {"noise before the start byte", Concat({Bytes{1, 2, 3}, TcpFrame(p1)}), {p1}, 0},
      {"no start byte at all", Seq(0, 100), {}, 0},
      {"more noise than one look-ahead", Concat({Bytes(600, 0x55), TcpFrame(p1)}), {p1}, 0},
      {"length 256 dropped with its header, oldest byte", Concat({TcpFrame(p1, 256), TcpFrame(p2)}), {p2}, 0},
      {"length 65535 behind noise", Concat({Bytes{9}, TcpFrame(p1, 65535), TcpFrame(p2)}), {p2}, 0},
      {"wrong checksum, then a good frame", Concat({TcpFrame(p1, -1, 1), TcpFrame(p2)}), {p2}, 0},
      {"length 0 has no checksum", Concat({Bytes{0xAA, 0, 0, 1, 2, 3, 4, 5, 6, 0}, TcpFrame(p1)}), {p1}, 0},
      {"length 1 carries an empty payload", TcpFrame({}), {Bytes{}}, 0},
      {"incomplete frame waits", Bytes{0xAA, 0x00, 0x05, 1, 2}, {}, 5},
      {"start byte alone waits", Bytes{0xAA}, {}, 1},
  };
  // Each case gets a fresh ring, so bytes left waiting by one cannot complete a frame in the next.
  for (const auto& c : cases) {
    TMRingBuffer rb;
    EXPECT_EQ(Frames(rb, c.input), c.frames) << c.name;
    EXPECT_EQ(rb.GetDataSize(), c.left) << c.name;
  }
}

TEST(RingReadEx, LongestLengthsComplete) {
  // Lengths 247 to 255 make frames longer than 256 bytes; they must still
  // complete, or a connection's queue would wait for them forever.
  for (int L : {246, 247, 250, 255}) {
    TMRingBuffer rb;
    // The length includes the checksum byte, so the payload is L - 1 bytes. The whole frame is L +
    // 10: 256 bytes for 246, 265 for 255. The short frame behind it shows that the queue moves on.
    const Bytes payload = Seq(1, L - 1);
    EXPECT_EQ(Frames(rb, Concat({TcpFrame(payload), TcpFrame(Seq(3, 4))})), (std::vector<Bytes>{payload, Seq(3, 4)}))
        << L;
  }
}

// A raw frame is 0xAA, a count n and n bytes, with no checksum looked at here. It is returned
// whole, start byte and count included, where a TCP frame yields its payload alone. The second one
// has 2 + 255 = 257 bytes.
TEST(RingReadEx, RawFrames) {
  TMRingBuffer rb;
  const Bytes raw1 = {0xAA, 3, 1, 2, 3}, raw2 = Concat({Bytes{0xAA, 255}, Seq(0, 255)});
  EXPECT_EQ(Frames(rb, Concat({Bytes{7, 7}, raw1, raw2}), false), (std::vector<Bytes>{raw1, raw2}));
}

TEST(RingReadEx, FrameLargerThanTheCallersRoomIsDropped) {
  TMRingBuffer rb;
  const Bytes big = TcpFrame(Seq(0, 100)), small = TcpFrame(Seq(0, 3));
  const Bytes all = Concat({big, small});
  rb.WriteEx(all.data(), static_cast<int>(all.size()));
  uint8_t data[kRingFrameMax];
  // The caller offers 50 bytes, too few for the payload of 100. The same ReadEx call drops that
  // frame and goes on to the next, so the caller sees a success with len 3 and no sign of the
  // loss.
  int len = 50;
  ASSERT_TRUE(rb.ReadEx(data, len, true));
  EXPECT_EQ(Bytes(data, data + len), Seq(0, 3));
}

// One step of the search, without a ring: it looks at the bytes given and says how many to take
// off the queue and whether a frame came out. Noise is a step of its own that ends before the
// start byte. A bad checksum consumes the whole frame, an impossible length its 10-byte header,
// and an incomplete frame nothing.
TEST(FrameStep, DecidesOnTheBytesInView) {
  const Bytes p = Seq(0x21, 5);
  const Bytes good = TcpFrame(p);
  struct Case {
    const char* name;
    Bytes view;
    bool tcp;
    int consumed;
    bool frame;
    Bytes out;
  } cases[] = {
      {"nothing", {}, true, 0, false, {}},
      {"noise only", {1, 2, 3}, true, 3, false, {}},
      {"noise before a start byte", Concat({Bytes{1, 2}, good}), true, 2, false, {}},
      {"whole frame", good, true, static_cast<int>(good.size()), true, p},
      {"frame still arriving", Bytes(good.begin(), good.end() - 1), true, 0, false, {}},
      {"bad checksum", TcpFrame(p, -1, 1), true, static_cast<int>(good.size()), false, {}},
      {"impossible length", TcpFrame(p, 300), true, 10, false, {}},
      {"raw frame", {0xAA, 2, 7, 8, 9}, false, 4, true, {0xAA, 2, 7, 8}},
  };
  for (const Case& c : cases) {
    uint8_t out[kRingFrameMax] = {};
    const TFrameStep step = NextFrameStep(c.view.data(), static_cast<int>(c.view.size()), c.tcp, out, kRingFrameMax);
    EXPECT_EQ(step.consumed, c.consumed) << c.name;
    EXPECT_EQ(step.frame, c.frame) << c.name;
    // Without a frame, neither len nor the output is checked, so callers should not rely on them.
    if (c.frame) {
      EXPECT_EQ(Bytes(out, out + step.len), c.out) << c.name;
    }
  }
}

TEST(MemoryRings, FreedSlotIsTakenAgainAndStartsEmpty) {
  TMemoryRings rings;
  // Handle 0 is refused and takes no slot, which is why Count is 2 after the next two calls.
  EXPECT_EQ(rings.add(0), nullptr);
  TMRingBuffer* a = rings.add(1000001);
  TMRingBuffer* b = rings.add(1000002);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(rings.Count(), 2);
  // Length 9 announces a frame of 19 bytes, of which 5 are here, so they stay queued until the
  // slot is freed.
  const Bytes half = {0xAA, 0x00, 0x09, 1, 2};
  EXPECT_TRUE(rings.WriteEx(1000001, half.data(), 5));
  EXPECT_EQ(a->GetDataSize(), 5);

  EXPECT_TRUE(rings.del(1000001));
  EXPECT_FALSE(rings.del(1000001));
  EXPECT_EQ(rings.add(1000003), a);
  EXPECT_EQ(rings.Count(), 2);
  EXPECT_EQ(a->GetDataSize(), 0);  // nothing of the closed connection remains

  // The new connection's first frame is not glued to the old half frame.
  const Bytes frame = TcpFrame(Seq(5, 3));
  EXPECT_TRUE(rings.WriteEx(1000003, frame.data(), static_cast<int>(frame.size())));
  uint8_t data[kRingFrameMax];
  int len = kRingFrameMax;
  ASSERT_TRUE(rings.ReadEx(1000003, data, len, true));
  EXPECT_EQ(Bytes(data, data + len), Seq(5, 3));
}

// Writing adds a slot for a handle it does not know, except for 0, and the second write finds that
// same slot. Reading or deleting an unknown handle just returns false.
TEST(MemoryRings, WriteAddsASlotForAnUnknownHandle) {
  TMemoryRings rings;
  const Bytes b = {1, 2, 3};
  EXPECT_FALSE(rings.WriteEx(0, b.data(), 3));
  EXPECT_TRUE(rings.WriteEx(999999, b.data(), 3));
  EXPECT_TRUE(rings.WriteEx(999999, b.data(), 3));
  EXPECT_EQ(rings.Count(), 1);
  uint8_t data[kRingFrameMax];
  int len = kRingFrameMax;
  EXPECT_FALSE(rings.ReadEx(42, data, len, true));
  EXPECT_FALSE(rings.del(42));
  EXPECT_FALSE(rings.del(0));
}

TEST(MemoryRings, DelFreesTheLastSlotOfAHandle) {
  TMemoryRings rings;
  TMRingBuffer* first = rings.add(7);
  TMRingBuffer* second = rings.add(7);  // add does not look for the handle
  ASSERT_NE(first, second);
  EXPECT_TRUE(rings.del(7));
  // The pointer given to handle 8 tells which of the two slots del had freed.
  EXPECT_EQ(rings.add(8), second);
}

TEST(GRBufLifetime, InitAndFinal) {
  // The set is a global, so this test needs earlier tests in the same program to have called
  // FinalGRBuf.
  ASSERT_EQ(GRBuf, nullptr);
  InitGRBuf();
  ASSERT_NE(GRBuf, nullptr);
  TMemoryRings* first = GRBuf;
  InitGRBuf();  // a second call keeps the set
  EXPECT_EQ(GRBuf, first);
  FinalGRBuf();
  EXPECT_EQ(GRBuf, nullptr);
  // Finishing again with the set already gone must do no harm.
  FinalGRBuf();
}

}  // namespace
}  // namespace kirv
