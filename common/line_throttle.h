// How often one kind of log line may be written when a peer can provoke it
// at will (dropped frames, refused connections): at most one line per span,
// and the line that is written says how many were left out since the last.
//
//   TLineThrottle throttle(std::chrono::seconds(1));
//   uint64_t left_out = 0;
//   if (throttle.Pass(std::chrono::steady_clock::now(), left_out))
//     Log(text + LeftOutSuffix(left_out));
//
// Not thread-safe: one thread (or the caller's lock) owns a throttle. The
// time is the caller's, so that tests step it instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kirv {

class TLineThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit TLineThrottle(std::chrono::milliseconds span) : FSpan(span) {}

  // True when a line may be written at `now`: the first call, and the first
  // one a span or more after the last line written. Then `left_out` is the
  // number of calls refused since that line; else it is untouched and the
  // call is counted.
  bool Pass(TimePoint now, uint64_t& left_out);
  void SetSpan(std::chrono::milliseconds span) { FSpan = span; }

 private:
  std::chrono::milliseconds FSpan;
  bool FWritten = false;
  TimePoint FLast{};
  uint64_t FLeftOut = 0;
};

// " (N more not logged)" for a count above 0, else empty.
std::string LeftOutSuffix(uint64_t left_out);

// A peer's text as a log line shows it: whole up to `limit` bytes, else its
// first `limit` bytes (not ending inside a UTF-8 character) and
// "... (N bytes)", N the whole text's length.
std::string CutForLog(const std::string& text, size_t limit);

}  // namespace kirv
