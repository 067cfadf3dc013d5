#pragma once

#include <cstddef>
#include <cstdint>

namespace tamblin {

// Writes all `size` bytes to the descriptor, going on after short writes and EINTR. False
// when write(2) fails (errno says why) or moves nothing, which would otherwise loop forever.
bool WriteAll(int fd, const uint8_t* data, std::size_t size);

}  // namespace tamblin
