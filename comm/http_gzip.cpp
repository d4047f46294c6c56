// Gzip of HTTP replies with zlib.
#include "comm/http_gzip.h"

#include <zlib.h>

#include <cstdlib>

#include "common/text.h"

namespace kirv {

namespace {

// Decides from an Accept-Encoding value whether a client takes gzip, and turns bytes into a gzip
// stream and back with zlib. AcceptsGzip cuts the value at commas and passes the parameters of
// each matching coding to QualityOf. The two stream functions share no state, as each call sets up
// its own z_stream; their output is meaningful only when they return true.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q value of a coding's parameters; 1 when none is given.
double QualityOf(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = TrimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.empty() || (p[0] != 'q' && p[0] != 'Q')) continue;
    const std::string_view rest = TrimBlanks(p.substr(1));
    if (!rest.empty() && rest.front() == '=') {
      // strtod needs a terminated string, which a view does not promise, so the number is copied
      // first.
      std::string value(TrimBlanks(rest.substr(1)));
      char* end = nullptr;
      const double q = std::strtod(value.c_str(), &end);
      // A value that does not start with a number counts as 1: "q=0.5" gives 0.5, "q=0" gives 0
      // and "q=abc" gives 1.
      return end == value.c_str() ? 1.0 : q;
    }
  }
  return 1.0;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = TrimBlanks(item.substr(0, semi));
    const std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    if (SameText(coding, "gzip") || SameText(coding, "x-gzip") || coding == "*") {
      // For "gzip;q=0, br" the first coding matches but has quality 0, the second does not match,
      // and the answer is false.
      if (QualityOf(params) > 0) return true;
    }
  }
  return false;
}

bool GzipCompress(std::string_view data, std::string& out) {
  z_stream zs{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // Room for the worst case lets a single deflate call finish the stream, so a result other than
  // Z_STREAM_END is a failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  out.resize(written);
  return true;
}

bool GzipDecompress(std::string_view data, std::string& out, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return false;
  out.clear();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - zs.avail_out);
    // Checked after each chunk, so the output passes the limit by at most 16384 bytes. The changed
    // code ends the loop and fails the call even if the stream had just ended.
    if (out.size() > limit) rc = Z_BUF_ERROR;
  }
  // Bytes left after the trailer are refused. Input that is cut short makes inflate report
  // Z_BUF_ERROR once it can make no progress, so it fails here too.
  const bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return ok;
}

}  // namespace kirv
