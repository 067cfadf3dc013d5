#include "common/text_encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>

namespace tamblin {

namespace {

class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Converter() {
    if (Ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool Ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much as it can; stops at the first byte it cannot convert and leaves `in`
  // there. Returns false on such a byte.
  bool Convert(std::string_view& in, std::string& out) {
    char buffer[512];
    while (!in.empty()) {
      char* src = const_cast<char*>(in.data());
      size_t src_left = in.size();
      char* dst = buffer;
      size_t dst_left = sizeof buffer;
      size_t r = ::iconv(cd_, &src, &src_left, &dst, &dst_left);
      out.append(buffer, static_cast<size_t>(dst - buffer));
      in.remove_prefix(in.size() - src_left);
      if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::string ToUtf8(std::string_view bytes, const char* charset) {
  Converter conv("UTF-8", charset);
  std::string out;
  if (!conv.Ok()) {
    out.assign(bytes);
    return out;
  }
  while (!conv.Convert(bytes, out)) {
    out += "\xEF\xBF\xBD";
    bytes.remove_prefix(1);
  }
  return out;
}

std::optional<std::string> FromUtf8(std::string_view utf8, const char* charset) {
  Converter conv(charset, "UTF-8");
  std::string out;
  if (!conv.Ok() || !conv.Convert(utf8, out)) return std::nullopt;
  return out;
}

std::size_t DoubleByteCutPoint(std::string_view bytes, std::size_t limit) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t width = static_cast<uint8_t>(bytes[i]) >= 0x81 ? 2 : 1;
    if (i + width > limit) break;
    i += width;
  }
  return i;
}

}  // namespace tamblin
