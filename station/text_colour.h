#pragma once

#include <cstdint>

namespace tamblin {

// Text colours of a slot's bar, as the station's colour values.
enum class TextColour : uint32_t {
  Black = 0x000000,
  Blue = 0xFF0000,    // progress and success
  Red = 0x0000FF,     // errors
  Purple = 0x800080,  // a stop
};

}  // namespace tamblin
