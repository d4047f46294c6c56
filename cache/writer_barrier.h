// TWriterBarrier: lets the cache's writers run side by side and lets the
// reload close the door on all of them for the moment it puts a new cache
// in place. Re-entrant per thread: an operation inside the barrier may call
// another that enters it again; the thread that closed it counts as inside,
// so it can apply the messages it replays. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

namespace kirv {

class TWriterBarrier {
 public:
  TWriterBarrier() = default;
  TWriterBarrier(const TWriterBarrier&) = delete;
  TWriterBarrier& operator=(const TWriterBarrier&) = delete;

  // A writer's stay inside; waits while the barrier is closed by another
  // thread.
  class Scope {
   public:
    explicit Scope(TWriterBarrier& barrier);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TWriterBarrier& barrier_;
    bool outermost_;
  };

  // Closes the barrier and waits until no other writer is inside; the
  // calling thread then counts as inside until Open.
  void Close();
  void Open();

 private:
  int& Depth();

  std::mutex lock_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool closed_ = false;
};

}  // namespace kirv
