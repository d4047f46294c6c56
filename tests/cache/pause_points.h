// Control of the cache's pause points for the race tests: one thread is
// stopped at a named point until the test lets it go, and the test can see
// which points other threads have reached (a writer waiting at an account's
// gate, for instance), so every interleaving is chosen, not hoped for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "cache/test_points.h"

namespace kirv::testing {

class PausePoints {
 public:
  PausePoints() {
    SetCachePauseHandler([this](std::string_view point, std::string_view account) { Hit(point, account); });
  }
  ~PausePoints() {
    Release();
    SetCachePauseHandler({});
  }

  // The first thread to reach `point` for `account` stops there.
  void Hold(std::string point, std::string account = {}) {
    std::lock_guard g(lock_);
    hold_ = {std::move(point), std::move(account)};
    holding_ = true;
    held_ = false;
  }
  // Waits (10 s at most) until the held point is reached.
  bool WaitHeld() {
    return WaitFor([this] { return held_; });
  }
  void Release() {
    std::lock_guard g(lock_);
    holding_ = false;
    changed_.notify_all();
  }
  // How often `point` has been reached for `account`.
  int Reached(const std::string& point, const std::string& account = {}) {
    std::lock_guard g(lock_);
    auto it = counts_.find({point, account});
    return it == counts_.end() ? 0 : it->second;
  }
  // Waits (10 s at most) until `done` holds; `done` is called under no lock
  // of this object.
  static bool WaitUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock g(lock_);
    return changed_.wait_for(g, std::chrono::seconds(10), done);
  }
  void Hit(std::string_view point, std::string_view account) {
    std::unique_lock g(lock_);
    ++counts_[{std::string(point), std::string(account)}];
    if (!holding_ || held_ || hold_.first != point || hold_.second != account) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(g, [this] { return !holding_; });
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::pair<std::string, std::string> hold_;
  bool holding_ = false;
  bool held_ = false;
  std::map<std::pair<std::string, std::string>, int> counts_;
};

}  // namespace kirv::testing
