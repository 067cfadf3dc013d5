/*
 * Builds device paths from a drive's reported texts and hands out letters from a bit mask in which
 * bit 0 is A. The path functions keep no state; LetterBook keeps the letters in use apart from
 * those remembered, so a freed letter can go back to its unit.
 */
#include "backends/linux/drive_naming.h"

#include <cctype>

namespace tamblin::platform {

namespace {

bool Separator(char c) { return c == '#' || c == '&' || c == '\\' || c == ','; }

constexpr uint32_t kSystemDiskMask = 1u << 2;

}  // namespace

std::string PathField(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7F && !Separator(c)) {
      // "Flash Disk " becomes "flash_disk": the inner blank turns into '_', the last one is
      // dropped below.
      out += static_cast<char>(std::tolower(u));
    } else {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

bool SerialUsable(std::string_view serial) {
  if (serial.empty()) return false;
  for (char c : serial) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || Separator(c)) return false;
  }
  return true;
}

std::string DriveInstance(std::string_view serial, std::string_view port, bool serial_taken) {
  if (SerialUsable(serial) && !serial_taken) return std::string(serial);
  // Port "1-1.4" gives "7&port_1-1.4&0".
  return "7&port_" + PathField(port) + "&0";
}

std::string UsbStorPath(bool cdrom, std::string_view vendor, std::string_view product,
                        std::string_view revision, std::string_view instance, unsigned lun) {
  return std::string("\\\\?\\usbstor#") + (cdrom ? "cdrom" : "disk") + "&ven_" + PathField(vendor) +
         "&prod_" + PathField(product) + "&rev_" + PathField(revision) + "#" +
         std::string(instance) + "&" + std::to_string(lun) + "#" +
         (cdrom ? kCdRomClassGuid : kDiskClassGuid);
}

char LetterBook::Take(const std::vector<std::string>& keys) {
  char letter = 0;
  for (const std::string& key : keys) {
    auto it = last_.find(key);
    if (it != last_.end() && !(used_ & (1u << (it->second - 'A')))) {
      letter = it->second;
      break;
    }
  }
  // Bit 3 is D, so A to C are never handed out.
  for (int bit = 3; !letter && bit < 26; ++bit) {
    if (!(used_ & (1u << bit))) letter = static_cast<char>('A' + bit);
  }
  if (!letter) return 0;
  used_ |= 1u << (letter - 'A');
  // Every key now points to this letter, replacing what it remembered; when no letter was free,
  // the memory stays as it was.
  for (const std::string& key : keys) last_[key] = letter;
  return letter;
}

void LetterBook::Free(char letter) {
  // Also ignores 0, the letter of a unit that got none.
  if (letter >= 'D' && letter <= 'Z') used_ &= ~(1u << (letter - 'A'));
}

uint32_t LetterBook::Mask() const { return used_ | kSystemDiskMask; }

}  // namespace tamblin::platform
