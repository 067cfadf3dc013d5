#include "platform/posix/errno_text.h"

#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/text_encoding.h"
#include "platform/system.h"

namespace tamblin::platform {

std::string ErrnoText(int err) {
  if (err == 0) return {};
  char buffer[256];
  // GNU strerror_r returns either buffer or a static text.
  const char* text = ::strerror_r(err, buffer, sizeof buffer);
  std::string_view view(text);
  // glibc words an unknown value as "Unknown error N": that is no text of the system's.
  if (view.starts_with("Unknown error")) return {};
  // The C library words it in the locale's character set (GB18030 under zh_CN.GB18030, say).
  const char* codeset = ::nl_langinfo(CODESET);
  const std::string_view set = codeset ? codeset : "";
  if (set.empty() || set == "UTF-8" || set == "ANSI_X3.4-1968") return std::string(view);
  return ToUtf8(view, codeset);
}

System::ErrorKind ErrnoKind(uint32_t code) {
  using Kind = System::ErrorKind;
  switch (code) {
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
      return Kind::NoDevice;
    case EIO:
      return Kind::Io;
    case ETIMEDOUT:
      return Kind::TimedOut;
    case ENOSPC:
      return Kind::NoSpace;
    case EACCES:
    case EPERM:
    case EROFS:
      return Kind::Permission;
    case EBUSY:
      return Kind::Busy;
    default:
      return Kind::Other;
  }
}

std::string ErrnoBasedErrorText(uint32_t code) {
  if (code == 0 || code > static_cast<uint32_t>(std::numeric_limits<int>::max())) return {};
  std::string text = ErrnoText(static_cast<int>(code));
  if (text.size() > kMaxErrorTextBytes) {
    // Not inside a character: back to the start of the one the limit falls in.
    std::size_t cut = kMaxErrorTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

}  // namespace tamblin::platform
