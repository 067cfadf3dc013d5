#pragma once

#include <cstdint>
#include <string_view>

namespace tamblin {

// Hexadecimal text to a number: an optional "0x"/"0X" prefix, then digits of either case.
// Any other character gives -1; an empty text (or a bare prefix) gives 0. Values wrap in
// 32 bits.
int32_t ParseHex(std::string_view text);

}  // namespace tamblin
