// Per-thread objects released at their thread's end: on the ending thread,
// once, with that thread's own value, and never for a thread that stored
// none.
#include "common/platform/thread_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kirv::platform {
namespace {

// What the release calls saw.
struct Released {
  std::mutex lock;
  std::vector<std::pair<void*, std::thread::id>> calls;
};
Released released;

void Record(void* value) {
  std::lock_guard<std::mutex> g(released.lock);
  released.calls.emplace_back(value, std::this_thread::get_id());
}

TEST(ThreadEndSlot, EachEndingThreadReleasesItsOwnValueOnce) {
  static ThreadEndSlot slot(Record);
  int first = 0, second = 0;
  std::thread::id first_id, second_id;
  std::thread a([&] {
    first_id = std::this_thread::get_id();
    EXPECT_EQ(slot.Get(), nullptr);
    slot.Set(&first);
    EXPECT_EQ(slot.Get(), &first);
  });
  std::thread b([&] {
    second_id = std::this_thread::get_id();
    slot.Set(&second);
  });
  std::thread none([&] { EXPECT_EQ(slot.Get(), nullptr); });
  a.join();
  b.join();
  none.join();
  // This thread's value is its own, and it has none.
  EXPECT_EQ(slot.Get(), nullptr);

  std::lock_guard<std::mutex> g(released.lock);
  ASSERT_EQ(released.calls.size(), 2U);
  for (const auto& [value, on] : released.calls) {
    if (value == &first) {
      EXPECT_EQ(on, first_id);
    } else {
      EXPECT_EQ(value, &second);
      EXPECT_EQ(on, second_id);
    }
  }
  EXPECT_NE(released.calls[0].first, released.calls[1].first);
}

struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() { ++alive; }
  ~Counted() { --alive; }
  int uses = 0;
};

TEST(ThreadOwned, OneObjectPerLiveThreadDestroyedWhenItsThreadEnds) {
  static ThreadOwned<Counted> owned;
  const int before = Counted::alive;
  // Both threads hold their object until both have one: two threads alive
  // together never share one, and each gets the same object on every call.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  int alive_with_both = 0;
  const Counted* objects[2] = {nullptr, nullptr};
  auto run = [&](int i) {
    Counted& mine = owned.Get();
    ++mine.uses;
    EXPECT_EQ(++owned.Get().uses, 2);
    objects[i] = &mine;
    std::unique_lock<std::mutex> g(m);
    // The second to arrive counts while the first still waits.
    if (++arrived == 2) alive_with_both = Counted::alive;
    cv.notify_all();
    cv.wait(g, [&] { return arrived == 2; });
  };
  std::thread first(run, 0);
  std::thread second(run, 1);
  first.join();
  second.join();
  EXPECT_NE(objects[0], objects[1]);
  EXPECT_EQ(alive_with_both, before + 2);
  EXPECT_EQ(Counted::alive, before);
}

}  // namespace
}  // namespace kirv::platform
