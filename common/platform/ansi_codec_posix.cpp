// GBK through iconv: one descriptor per thread and direction, since an
// iconv_t is not thread-safe.
#include "common/platform/ansi_codec.h"

#include <iconv.h>

#include <cerrno>

#include "common/text.h"

namespace kirv::platform {
namespace {

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts; a byte sequence the target cannot hold becomes "?" and the
  // input moves on by one character (or one byte when the input is ill-formed).
  std::string Run(std::string_view in, bool input_is_utf8) {
    std::string out;
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::string(in);
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.resize(in.size() * 2 + 16);
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    size_t written = 0;
    while (src_left > 0) {
      char* dst = out.data() + written;
      size_t dst_left = out.size() - written;
      const size_t r = iconv(cd_, &src, &src_left, &dst, &dst_left);
      written = out.size() - dst_left;
      if (r != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // EILSEQ or EINVAL: skip the offending character, write "?".
      const size_t skip = input_is_utf8 ? Utf8CharLength(std::string_view(src, src_left)) : 1;
      src += skip;
      src_left -= skip;
      if (written + 1 > out.size()) out.resize(out.size() * 2);
      out[written++] = '?';
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(written);
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string Utf8ToGbk(std::string_view utf8) {
  thread_local Converter conv("GBK", "UTF-8");
  return conv.Run(utf8, true);
}

std::string GbkToUtf8(std::string_view gbk) {
  thread_local Converter conv("UTF-8", "GBK");
  return conv.Run(gbk, false);
}

}  // namespace kirv::platform
