#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/drive_description.h"
#include "sim/firmware_image.h"

// Block 0 of a virtual drive's flash as its controller reads it at power-on: the
// configuration sector, the firmware image from the second page on, the end-of-code marker
// behind it and the block list in the last page. Parsing it is a pure function of those
// bytes and the flash geometry; the boot itself reads what the block list points to.
namespace tamblin::sim {

// What the controller runs after power-on or reset.
enum class BootMode {
  Rom,     // no configuration sector in block 0: ROM identity, no medium
  Loader,  // configuration byte 30 = 0x88 and scan code: accepts the block test, no medium
  Normal,  // configuration byte 30 = 0x11 and production code: zones presented as LUNs
  Failed,  // a configuration sector, but no firmware or system area it accepts: no medium
};
const char* BootModeName(BootMode m);

struct UsbIdentity {
  uint16_t VendorId = 0;
  uint16_t ProductId = 0;
  std::string Manufacturer;
  std::string Product;
  std::string Serial;
};

struct InquiryIdentity {
  uint8_t PeripheralType = 0;
  bool Removable = true;
  std::string Vendor;    // 8 characters as sent
  std::string Product;   // 16 characters as sent
  std::string Revision;  // 4 characters as sent
};

// One logical unit as presented after a normal boot.
struct LunInfo {
  int Zone = 1;                     // 1 to 3
  uint64_t FirstLogicalSector = 0;  // in the drive's logical sector space
  uint64_t Sectors = 0;
  uint8_t ZoneType = 128;  // 0 local disk, 128 removable, 133 CD-ROM
  bool WriteProtected = false;
};

// What a configured block 0 tells the firmware.
struct BlockZero {
  FirmwareInfo Firmware;
  UsbIdentity Usb;
  InquiryIdentity Inquiry;  // as LUN 0 answers it
  uint16_t ReservedBlocks = 0;
  // The SYSINFO block that the block list names (not checked against the flash); none when
  // the last page holds no block list.
  std::optional<uint16_t> InfoBlock;
  // The zones the configuration presents, in the logical sector space: one public zone of
  // all public sectors on a flash with a second area, else up to three, a hidden zone 2
  // left out.
  std::vector<LunInfo> Luns;
};

// The boot that `block0` (one whole block of the first area) asks for: Rom without a
// configuration sector, Failed (with the reason in *message) when the configuration's boot
// byte, firmware or end-of-code marker is not one the controller accepts, else Loader or
// Normal with *out filled. *message also says why the ROM runs.
BootMode ParseBlockZero(std::span<const uint8_t> block0, const FlashGeometry& g, BlockZero* out,
                        std::string* message);

}  // namespace tamblin::sim
