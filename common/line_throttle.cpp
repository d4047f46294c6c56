// Rate limit and size limit of log lines a peer provokes.
#include "common/line_throttle.h"

#include "common/text.h"

namespace kirv {

bool TLineThrottle::Pass(TimePoint now, uint64_t& left_out) {
  if (FWritten && now - FLast < FSpan) {
    ++FLeftOut;
    return false;
  }
  left_out = FLeftOut;
  FLeftOut = 0;
  FWritten = true;
  FLast = now;
  return true;
}

std::string LeftOutSuffix(uint64_t left_out) {
  if (left_out == 0) return std::string();
  return StrFmt(" (%llu more not logged)", static_cast<unsigned long long>(left_out));
}

std::string CutForLog(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  // Back to the first byte of a character: a continuation byte is 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + StrFmt("... (%zu bytes)", text.size());
}

}  // namespace kirv
