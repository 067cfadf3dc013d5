#pragma once

#include <cstddef>
#include <cstdint>

// The controller's configuration sector: the first 512 bytes of block 0 (page 0 of chip 0).
// It tells the controller what to run and how to present the drive: its LEDs, its zones,
// its USB descriptors and its INQUIRY answer. The station builds it, writes it with the
// code image, reads it back to tell a drive coming back from its reset, and the copy step
// rewrites its two flag bytes. Bytes not named here are zero.
//
// Offsets are from the start of the sector. Both byte orders occur: each field's comment
// gives its width and order.
namespace tamblin::config_sector {

inline constexpr std::size_t kSize = 512;

// 2 bytes: kSignatureFirst, kSignatureSecond. Without them block 0 holds no configuration.
inline constexpr std::size_t kSignature = 0;
inline constexpr uint8_t kSignatureFirst = 0xAA;
inline constexpr uint8_t kSignatureSecond = 0x55;

// 1 byte: the status LED's code (the station's kLedStatusCodes).
inline constexpr std::size_t kLedStatus = 2;
// 1 byte: the work LED's blink rate code (the station's kWorkLedCodes).
inline constexpr std::size_t kWorkLed = 3;

// 2 bytes, both kFillByte; no setting varies them.
inline constexpr std::size_t kFill = 4;
inline constexpr uint8_t kFillByte = 0xFF;

// 1 byte: kZone2HiddenOn keeps zone 2 from being presented, 0 shows it. The copy step
// rewrites it after the reset from the live settings, so a drive read back may differ here
// from what the slot wrote.
inline constexpr std::size_t kZone2Hidden = 6;
inline constexpr uint8_t kZone2HiddenOn = 0x55;

// 1 byte: the number of zones minus one.
inline constexpr std::size_t kZoneCount = 7;

// Per zone: its size in blocks (2 bytes, big-endian) and its type (1 byte: 0 local disk,
// kZoneRemovable, kZoneCdRom). The loader pass gives every zone kZoneRemovable.
inline constexpr std::size_t kZone1Blocks = 8;
inline constexpr std::size_t kZone1Type = 10;
inline constexpr std::size_t kZone2Blocks = 11;
inline constexpr std::size_t kZone2Type = 13;
inline constexpr std::size_t kZone3Blocks = 14;
inline constexpr std::size_t kZone3Type = 16;
inline constexpr uint8_t kZoneRemovable = 128;
inline constexpr uint8_t kZoneCdRom = 133;

// A flash type with a second area overlays bytes 6..11 with the areas' geometry, each
// 2 bytes big-endian: the first area's blocks per chip twice, then the second area's. The
// zone bytes they cover are written first and overwritten.
inline constexpr std::size_t kArea1BlocksPerChip = 6;
inline constexpr std::size_t kArea1BlocksPerChipAgain = 8;
inline constexpr std::size_t kArea2BlocksPerChip = 10;

// 1 byte: kProtectOn makes zone 1 read-only, kProtectOff leaves it writable. Like
// kZone2Hidden, the copy step rewrites it: protection must wait until the files are on.
inline constexpr std::size_t kZone1Protect = 17;
inline constexpr uint8_t kProtectOn = 0x88;
inline constexpr uint8_t kProtectOff = 0x11;

// 2 bytes, big-endian: the private zone's size in blocks.
inline constexpr std::size_t kPrivateBlocks = 18;
// 4 bytes, little-endian: sectors of the three public zones together.
inline constexpr std::size_t kPublicSectors = 20;
// 4 bytes, little-endian: sectors of the private zone.
inline constexpr std::size_t kPrivateSectors = 24;
// 2 bytes, little-endian: the flash type's reserved blocks. The recovery reads it back to
// size an old mapping table.
inline constexpr std::size_t kReservedBlocks = 28;

// 1 byte: kBootLoader for the scan code of a loader pass, kBootProduction for the
// production code. A loader left on a drive is told by it.
inline constexpr std::size_t kBoot = 30;
inline constexpr uint8_t kBootLoader = 0x88;
inline constexpr uint8_t kBootProduction = 0x11;

// USB device descriptors (18 bytes each, USB's own layout): one for a high-speed
// connection, one for a full-speed one, alike but for bcdUSB.
inline constexpr std::size_t kHighSpeedDevice = 36;
inline constexpr std::size_t kFullSpeedDevice = 72;
inline constexpr uint16_t kHighSpeedBcdUsb = 0x0200;
inline constexpr uint16_t kFullSpeedBcdUsb = 0x0110;

// String descriptor 0 (4 bytes: length 4, type 3, then the language id, 2 bytes
// little-endian), the one language the string descriptors below are in.
inline constexpr std::size_t kLanguages = 108;
inline constexpr std::size_t kLanguageId = 110;
inline constexpr uint8_t kLanguagesLength = 4;
inline constexpr uint8_t kStringDescriptorType = 3;

// String descriptors (length, type 3, then UTF-16LE characters): the manufacturer of
// kVendorChars characters, the product and the serial of kProductChars and kSerialChars.
inline constexpr std::size_t kManufacturer = 144;
inline constexpr std::size_t kProduct = 180;
inline constexpr std::size_t kSerial = 216;
inline constexpr std::size_t kVendorChars = 8;
inline constexpr std::size_t kProductChars = 16;
// The serial's last character is the slot's hex digit, so that no two slots' drives are
// alike (the loader pass keeps its serial whole).
inline constexpr std::size_t kSerialChars = 16;

// The INQUIRY answer, by zone 1's type, in SCSI's standard 36 bytes from 252: the
// peripheral type (kInquiryCdRom or 0, a disk), the removable bit, version, response
// format, the count of bytes that follow, 3 zero bytes, then the vendor, product and
// revision texts, blank-padded. The revision is one the arrival check accepts, so a
// drive produced here is taken again.
inline constexpr std::size_t kInquiryPeripheral = 252;
inline constexpr std::size_t kInquiryRemovable = 253;
inline constexpr std::size_t kInquiryVersion = 254;
inline constexpr std::size_t kInquiryResponseFormat = 255;
inline constexpr std::size_t kInquiryAdditionalLength = 256;
inline constexpr std::size_t kInquiryVendor = 260;    // kVendorChars characters
inline constexpr std::size_t kInquiryProduct = 268;   // kProductChars characters
inline constexpr std::size_t kInquiryRevision = 284;  // kRevisionChars characters
inline constexpr uint8_t kInquiryCdRom = 5;
inline constexpr uint8_t kInquiryRemovableBit = 0x80;
inline constexpr uint8_t kInquiryScsi2 = 2;  // both the version and the response format
inline constexpr uint8_t kInquiryAdditionalBytes = 31;
inline constexpr std::size_t kRevisionChars = 4;
inline constexpr char kRevisionText[kRevisionChars + 1] = "1.0A";

}  // namespace tamblin::config_sector
