// The process-wide objects (GSysLog, GSQLPool, GBusiness, GPubServer,
// GClosing, ...) as a test sets them: installed for a scope and put back as
// they were when the scope ends, so that no test leaves a pointer to one of
// its own objects behind, and a failed ASSERT restores them as well as a
// test that runs to its end.
//
//   testing::TestLog sys("SYS", false);
//   testing::ScopedGlobal sys_log(GSysLog, &sys.Log());   // one global, one scope
//   {
//     testing::ScopedGlobal closing(GClosing, true);      // atomics too
//     ...
//   }
//
//   class SomeTest : public ::testing::Test {
//     ...
//     TestLog log_{"SYS", false};
//     TBusiness business_;
//     testing::TestProcessObjects objects_;   // declared after what it installs
//   };
//   objects_.Install(GSysLog, &log_.Log()).Install(GBusiness, &business_);
//
// Header only and free of the subsystems' headers: a test includes the
// header of each global it installs, and links nothing more for this.
// Not thread-safe: a test installs and restores from its own thread, while
// no thread of the code under test reads the global (before it starts, after
// it has been joined), exactly as the service's start-up and shut-down do.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace kirv::testing {

// What TestProcessObjects keeps: one installed global, restored when the
// object goes.
class ScopedGlobalBase {
 public:
  virtual ~ScopedGlobalBase() = default;
  ScopedGlobalBase() = default;
  ScopedGlobalBase(const ScopedGlobalBase&) = delete;
  ScopedGlobalBase& operator=(const ScopedGlobalBase&) = delete;
};

// Sets `global` to `value` on construction and puts the previous value back
// on destruction. Scopes on one global must nest (the later one goes
// first); the holder below keeps that order for the ones it installs.
template <typename T>
class ScopedGlobal final : public ScopedGlobalBase {
 public:
  template <typename V>
  ScopedGlobal(T& global, V&& value) : global_(global), previous_(std::exchange(global, std::forward<V>(value))) {}
  ~ScopedGlobal() override { global_ = previous_; }

 private:
  T& global_;
  T previous_;
};

// An atomic global (GClosing) is exchanged and stored as a whole.
template <typename T>
class ScopedGlobal<std::atomic<T>> final : public ScopedGlobalBase {
 public:
  ScopedGlobal(std::atomic<T>& global, T value) : global_(global), previous_(global.exchange(value)) {}
  ~ScopedGlobal() override { global_.store(previous_); }

 private:
  std::atomic<T>& global_;
  T previous_;
};

// `ScopedGlobal guard(GPubServer, nullptr)` and a derived object's address
// both give the global's own type.
template <typename T, typename V>
ScopedGlobal(T&, V&&) -> ScopedGlobal<T>;

// Any set of process-wide objects installed one after another and restored
// together, the last installed first: on Restore, else on destruction.
class TestProcessObjects {
 public:
  TestProcessObjects() = default;
  ~TestProcessObjects() { Restore(); }
  TestProcessObjects(const TestProcessObjects&) = delete;
  TestProcessObjects& operator=(const TestProcessObjects&) = delete;

  // Sets `global` to `value` until Restore; returns the holder for the next.
  template <typename T, typename V>
  TestProcessObjects& Install(T& global, V&& value) {
    installed_.push_back(std::make_unique<ScopedGlobal<T>>(global, std::forward<V>(value)));
    return *this;
  }

  // Puts back every global installed so far, the last installed first; the
  // holder may install again afterwards.
  void Restore() {
    while (!installed_.empty()) installed_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<ScopedGlobalBase>> installed_;
};

}  // namespace kirv::testing
