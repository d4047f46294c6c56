// The barrier between the cache's writers and the reload's swap.
#include "cache/writer_barrier.h"

#include <utility>
#include <vector>

namespace kirv {

int& TWriterBarrier::Depth() {
  // One entry per barrier this thread is inside; a thread is inside very
  // few at once.
  thread_local std::vector<std::pair<const TWriterBarrier*, int>> depths;
  for (auto& [barrier, depth] : depths)
    if (barrier == this) return depth;
  return depths.emplace_back(this, 0).second;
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
