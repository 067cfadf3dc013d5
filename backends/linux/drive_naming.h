#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// How the Linux backend names the USB drives it finds: device interface paths in the form
// the station's path rules parse, and drive letters by the rule every backend keeps. Pure.
namespace tamblin::platform {

inline constexpr const char* kDiskClassGuid = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr const char* kCdRomClassGuid = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";

// A field of the path: printable ASCII in lower case; blanks, the path's own separators
// ('#', '&', '\\', ',') and anything else as '_'; trailing '_' dropped.
std::string PathField(std::string_view text);

// A serial number that can name a drive in its path: printable ASCII without the path's
// separators, not empty.
bool SerialUsable(std::string_view serial);

// The instance part of a drive's path: its serial number, or, when that cannot tell it
// apart (unusable, or another present drive of the same vendor and product has it), its
// USB port ("1-1.4"), which stays the same across resets and re-plugging into one socket.
std::string DriveInstance(std::string_view serial, std::string_view port, bool serial_taken);

// \\?\usbstor#disk&ven_V&prod_P&rev_R#INSTANCE&LUN#{class guid}
std::string UsbStorPath(bool cdrom, std::string_view vendor, std::string_view product,
                        std::string_view revision, std::string_view instance, unsigned lun);

// Drive letters D: to Z:. A unit gets back the letter it had last while that letter is
// free, else the lowest free one; a unit past Z: gets none. Units are remembered under
// keys the caller chooses (its identity and its port), looked up in the order given.
class LetterBook {
 public:
  // The letter for a unit known by `keys`, taken; 0 when none is free.
  char Take(const std::vector<std::string>& keys);
  // Gives the letter back; it stays remembered for the unit's keys.
  void Free(char letter);
  // Letters in use as a mask, C: (the system disk) always among them.
  uint32_t Mask() const;

 private:
  uint32_t used_ = 0;
  std::map<std::string, char> last_;
};

}  // namespace tamblin::platform
