#include "common/text_encoding.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tamblin {

namespace {

// One converter per direction for the whole process, taken in turns: opening one loads a
// module and closing it unloads that module again, which costs more than the short texts
// converted here, and unloading while another thread loads one is what race checkers flag.
class Converter {
 public:
  static Converter& For(const char* to, const char* from) {
    static std::mutex mutex;
    // Never freed: a conversion may still run while the process exits.
    static auto* converters =
        new std::map<std::pair<std::string, std::string>, std::unique_ptr<Converter>>();
    std::lock_guard lock(mutex);
    std::unique_ptr<Converter>& converter = (*converters)[{to, from}];
    if (!converter) converter.reset(new Converter(::iconv_open(to, from)));
    return *converter;
  }

  // Holds the converter for one text, starting from its initial state.
  class Lease {
   public:
    explicit Lease(Converter& converter) : converter_(converter), lock_(converter.mutex_) {
      if (Ok()) ::iconv(converter_.cd_, nullptr, nullptr, nullptr, nullptr);
    }
    bool Ok() const { return converter_.cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts as much as it can; stops at the first byte it cannot convert and leaves
    // `in` there. Returns false on such a byte.
    bool Convert(std::string_view& in, std::string& out) {
      char buffer[512];
      while (!in.empty()) {
        char* src = const_cast<char*>(in.data());
        size_t src_left = in.size();
        char* dst = buffer;
        size_t dst_left = sizeof buffer;
        size_t r = ::iconv(converter_.cd_, &src, &src_left, &dst, &dst_left);
        out.append(buffer, static_cast<size_t>(dst - buffer));
        in.remove_prefix(in.size() - src_left);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;
      }
      return true;
    }

   private:
    Converter& converter_;
    std::lock_guard<std::mutex> lock_;
  };

 private:
  explicit Converter(iconv_t cd) : cd_(cd) {}

  std::mutex mutex_;
  const iconv_t cd_;
};

// Code pages that keep ASCII as it is. Most texts are ASCII alone and need no converter
// then, so a short command (a label, an English message) does not load a module for them.
bool KeepsAscii(const char* charset) {
  const std::string_view name(charset);
  return name == kGbk || name == kBig5 || name == "UTF-8";
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string ToUtf8(std::string_view bytes, const char* charset) {
  if (KeepsAscii(charset) && IsAscii(bytes)) return std::string(bytes);
  Converter::Lease conv(Converter::For("UTF-8", charset));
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
  if (KeepsAscii(charset) && IsAscii(utf8)) return std::string(utf8);
  Converter::Lease conv(Converter::For(charset, "UTF-8"));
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

std::string QuotedBytes(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out + "\"";
}

}  // namespace tamblin
