#include "platform/posix/errno_text.h"

#include <cstring>
#include <limits>
#include <string_view>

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
  return std::string(view);
}

std::string ErrnoBasedErrorText(uint32_t code) {
  if (code == 0 || code > static_cast<uint32_t>(std::numeric_limits<int>::max())) return {};
  std::string text = ErrnoText(static_cast<int>(code));
  if (text.size() > kMaxErrorTextBytes) text.resize(kMaxErrorTextBytes);
  return text;
}

}  // namespace tamblin::platform
