/*
 * Reads hex digits from left to right into an unsigned value, so that overflow wraps instead of
 * being undefined.
 */
#include "settings/parse_hex.h"

namespace tamblin {

int32_t ParseHex(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  uint32_t value = 0;
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  // "FFFFFFFF" also comes out as -1, so a caller that must tell it from bad input checks the
  // digits first, as SetFlashField does.
  return static_cast<int32_t>(value);
}

}  // namespace tamblin
