// The service clock. Every "now" of the program (log lines, time stamps of
// station messages, day changes, liveness) is read here, so that tests can set
// or shift the time instead of waiting for midnight.
#pragma once

#include <chrono>

namespace kirv {

using SysTime = std::chrono::system_clock::time_point;

class ServiceClock {
 public:
  // The current time of the service: the system clock, unless a test has
  // frozen it or moved it by an offset.
  static SysTime Now();

  // Freezes the clock at `at` until Reset or another Set call.
  static void SetFixed(SysTime at);
  // Lets the clock run with the system clock, shifted by `offset`.
  static void SetOffset(std::chrono::milliseconds offset);
  // Back to the plain system clock.
  static void Reset();
};

}  // namespace kirv
