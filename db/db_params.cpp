/*
 * Prepares text for a quoted SQL literal; the caller adds the enclosing quotes.
 */
#include "db/db_params.h"

namespace kirv {

std::string EscapeSQLText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out += c;
    // For example, O'Hara becomes O''Hara.
    if (c == '\'') out += '\'';
  }
  return out;
}

}  // namespace kirv
