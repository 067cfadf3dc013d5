#pragma once

#include <cstdint>
#include <span>

namespace tamblin {

// CRC-32 (IEEE 802.3, reflected, polynomial 0xEDB88320), the same as zlib's crc32. `crc` is
// the result over the bytes that came before, so an input may be taken in pieces; 0 starts
// anew. Flash journals and firmware images on disk hold these values.
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace tamblin
