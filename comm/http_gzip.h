// Gzip of the gateway's replies, done by the dispatcher itself: the HTTP
// library would prefer brotli when a client offers both and leaves a JSON
// reply with a charset uncompressed, while the gateway's clients expect gzip
// whenever they accept it.
#pragma once

#include <string>
#include <string_view>

namespace kirv {

// Replies up to this many bytes go out as they are.
constexpr size_t kGzipMinBody = 32;

// True when an Accept-Encoding value accepts gzip: a "gzip", "x-gzip" or "*"
// coding whose q value is not 0.
bool AcceptsGzip(std::string_view accept_encoding);
// The gzip stream of `data`; false when zlib fails.
bool GzipCompress(std::string_view data, std::string& out);
// The inverse, for tests and tools; false for anything but one whole gzip
// stream (at most `limit` bytes of output).
bool GzipDecompress(std::string_view data, std::string& out, size_t limit = 16 << 20);

}  // namespace kirv
