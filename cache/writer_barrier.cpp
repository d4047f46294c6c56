// The barrier between the cache's writers and the reload's swap.
#include "cache/writer_barrier.h"

#include <cstddef>
#include <stdexcept>

namespace kirv {

int& TWriterBarrier::Depth() {
  // One slot per barrier this thread is inside; a thread is inside very few
  // at once, and a slot whose depth is back at 0 is free for another
  // barrier. Plain data: on Windows a per-thread object's destructor runs
  // at the thread's end after mingw's emulated thread storage that holds
  // the object has been released.
  struct Slot {
    const TWriterBarrier* barrier;
    int depth;
  };
  constexpr size_t kSlots = 16;
  thread_local Slot slots[kSlots] = {};
  Slot* free_slot = nullptr;
  for (Slot& slot : slots) {
    if (slot.barrier == this) return slot.depth;
    if (free_slot == nullptr && slot.depth == 0) free_slot = &slot;
  }
  if (free_slot == nullptr) throw std::length_error("a thread is inside too many writer barriers at once");
  free_slot->barrier = this;
  return free_slot->depth;
}

TWriterBarrier::Scope::Scope(TWriterBarrier& barrier) : barrier_(barrier), outermost_(barrier.Depth()++ == 0) {
  if (!outermost_) return;
  std::unique_lock g(barrier_.lock_);
  barrier_.changed_.wait(g, [this] { return !barrier_.closed_; });
  ++barrier_.inside_;
}

TWriterBarrier::Scope::~Scope() {
  --barrier_.Depth();
  if (!outermost_) return;
  std::lock_guard g(barrier_.lock_);
  --barrier_.inside_;
  barrier_.changed_.notify_all();
}

void TWriterBarrier::Close() {
  std::unique_lock g(lock_);
  changed_.wait(g, [this] { return !closed_; });
  closed_ = true;
  changed_.wait(g, [this] { return inside_ == 0; });
  ++Depth();
}

void TWriterBarrier::Open() {
  --Depth();
  std::lock_guard g(lock_);
  closed_ = false;
  changed_.notify_all();
}

}  // namespace kirv
