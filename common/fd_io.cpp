/*
 * Repeats write(2), moving past the bytes each call took; a size of 0 succeeds without any call.
 */
#include "common/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace tamblin {

bool WriteAll(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tamblin
