// The lock every cache record carries around its fields. It is always the
// innermost lock: taken after any collection lock, never held while another
// lock is taken or while code outside the record runs, so it cannot take
// part in a deadlock. Four bytes instead of a mutex's forty keep the memory
// of a 100,000-account cache down.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace kirv {

class TRecordLock {
 public:
  void lock() noexcept {
    // The guarded sections only copy a few fields: a short spin is usually
    // enough; otherwise sleep on the flag.
    for (int spin = 0; flag_.test_and_set(std::memory_order_acquire); ++spin) {
      if (spin >= 64) flag_.wait(true, std::memory_order_relaxed);
    }
  }
  void unlock() noexcept {
    flag_.clear(std::memory_order_release);
    flag_.notify_one();
  }

 private:
  std::atomic_flag flag_;
};

// Fields of a record behind a TRecordLock. Readers take a consistent copy
// (Snapshot, Get) or read under the lock (Read); writers replace fields under
// the lock (Store, Set, Update). The functions given to Read and Update must
// not take other locks.
template <class Data>
class TGuardedFields {
 public:
  TGuardedFields() = default;
  explicit TGuardedFields(Data data) : data_(std::move(data)) {}
  TGuardedFields(const TGuardedFields&) = delete;
  TGuardedFields& operator=(const TGuardedFields&) = delete;

  Data Snapshot() const {
    std::lock_guard guard(lock_);
    return data_;
  }
  void Store(Data data) {
    std::lock_guard guard(lock_);
    data_ = std::move(data);
  }
  template <class M>
  M Get(M Data::*field) const {
    std::lock_guard guard(lock_);
    return data_.*field;
  }
  template <class M, class V>
  void Set(M Data::*field, V&& value) {
    std::lock_guard guard(lock_);
    data_.*field = std::forward<V>(value);
  }
  template <class F>
  decltype(auto) Read(F&& f) const {
    std::lock_guard guard(lock_);
    return std::forward<F>(f)(std::as_const(data_));
  }
  template <class F>
  decltype(auto) Update(F&& f) {
    std::lock_guard guard(lock_);
    return std::forward<F>(f)(data_);
  }

 private:
  mutable TRecordLock lock_;
  Data data_;
};

}  // namespace kirv
