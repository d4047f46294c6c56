// Waiting in a test for what another thread, process or server makes true.
#pragma once

#include <chrono>
#include <thread>

namespace kirv::testing {

// Polls `check` every `step` until it holds or `limit` passes; the answer of
// a last call at the limit. The limit only bounds a failing test: a passing
// one returns as soon as the condition holds.
template <typename Check>
bool WaitUntil(Check check, std::chrono::milliseconds limit = std::chrono::seconds(30),
               std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(step);
  }
  return check();
}

}  // namespace kirv::testing
