/*
 * Builds firmware images and checks them against the same layout. The builder fills the whole
 * buffer with generated bytes, lays the header and marker over them and seals the result with a
 * CRC. The parser works from the header inwards and stops at the first check that fails, handing
 * back its reason. Both sides share ImageCrc, which leaves out the speed byte, so a speed patched
 * in later does not spoil the checksum.
 */
#include "sim/firmware_image.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "common/crc32.h"

namespace tamblin::sim {

namespace {

constexpr uint8_t kMagic[4] = {'T', 'B', 'V', 'F'};
constexpr uint32_t kHeaderBytes = 32;
constexpr uint32_t kMarkerAt = 64;

// CRC of the image as it was built: CRC field and speed byte count as 0.
uint32_t ImageCrc(std::span<const uint8_t> image, uint32_t marker_offset) {
  if (image.size() < 16) return 0;
  std::vector<uint8_t> copy(image.begin(), image.end());
  std::fill(copy.begin() + 12, copy.begin() + 16, uint8_t{0});
  if (marker_offset + 4 < copy.size()) copy[marker_offset + 4] = 0;
  return Crc32(copy);
}

std::optional<size_t> FindMarker(std::span<const uint8_t> bytes) {
  auto it =
      std::search(bytes.begin(), bytes.end(), std::begin(kSpeedMarker), std::end(kSpeedMarker));
  if (it == bytes.end()) return std::nullopt;
  return static_cast<size_t>(it - bytes.begin());
}

}  // namespace

std::vector<uint8_t> BuildFirmwareImage(FirmwareKind kind, uint32_t size_kb, uint8_t speed) {
  // 0 becomes 1 and 40 becomes 24, so the header and marker fit in the smallest image and the size
  // fits its one header byte.
  size_kb = std::clamp<uint32_t>(size_kb, 1, kMaxFirmwareKb);
  std::vector<uint8_t> image(size_kb * 1024);
  // Code bytes: a fixed pseudo-random stream, so that a misplaced or damaged copy shows.
  uint32_t x = 0x2545F491u ^ (static_cast<uint32_t>(kind) << 8) ^ size_kb;
  for (uint8_t& b : image) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    b = static_cast<uint8_t>(x >> 24);
  }
  std::memcpy(image.data(), kMagic, 4);
  image[4] = 1;
  image[5] = static_cast<uint8_t>(kind);
  image[6] = static_cast<uint8_t>(size_kb);
  image[7] = 0;
  StoreLe32(image.data() + 8, kMarkerAt);
  std::memset(image.data() + 16, 0, 16);
  const char* name = kind == FirmwareKind::Scan ? "tamblin vc scan" : "tamblin vc prod";
  std::memcpy(image.data() + 16, name, std::strlen(name));
  // Only one marker: any chance occurrence in the code bytes is broken up.
  for (size_t i = kHeaderBytes; i + 4 <= image.size(); ++i) {
    // The marker holds no zero byte, so this write cannot form a new one.
    if (std::memcmp(image.data() + i, kSpeedMarker, 4) == 0) image[i] = 0x00;
  }
  std::memcpy(image.data() + kMarkerAt, kSpeedMarker, 4);
  image[kMarkerAt + 4] = speed;
  // Has to come last: any later change other than to the speed byte breaks the CRC.
  StoreLe32(image.data() + 12, ImageCrc(image, kMarkerAt));
  return image;
}

std::optional<FirmwareInfo> ParseFirmwareImage(std::span<const uint8_t> bytes, std::string* why) {
  auto fail = [why](const char* text) -> std::optional<FirmwareInfo> {
    if (why) *why = text;
    return std::nullopt;
  };
  // The length check comes first, so that the header fields below can be read without further
  // tests.
  if (bytes.size() < 1024 || std::memcmp(bytes.data(), kMagic, 4) != 0) {
    return fail("no firmware image");
  }
  if (bytes[4] != 1) return fail("unknown firmware format version");
  if (bytes[5] != static_cast<uint8_t>(FirmwareKind::Production) &&
      bytes[5] != static_cast<uint8_t>(FirmwareKind::Scan)) {
    return fail("unknown firmware kind");
  }
  FirmwareInfo info;
  info.Kind = static_cast<FirmwareKind>(bytes[5]);
  info.SizeKb = bytes[6];
  if (info.SizeKb == 0 || info.SizeKb > kMaxFirmwareKb) return fail("bad firmware size");
  if (bytes.size() < info.SizeKb * 1024) return fail("firmware image cut short");
  std::span<const uint8_t> image = bytes.first(info.SizeKb * 1024);
  info.MarkerOffset = LoadLe32(image.data() + 8);
  // The station patches the first occurrence below size - 5; it must be ours.
  std::optional<size_t> found = FindMarker(image.first(image.size() - 1));
  // The search left out the last byte so that a speed byte follows any match. In an 8 KB image
  // (8192 bytes) the highest offset accepted is 8186, with the speed at 8190.
  if (!found || *found != info.MarkerOffset || info.MarkerOffset >= image.size() - 5) {
    return fail("speed marker missing or misplaced");
  }
  if (ImageCrc(image, info.MarkerOffset) != LoadLe32(image.data() + 12)) {
    return fail("firmware checksum mismatch");
  }
  info.Speed = image[info.MarkerOffset + 4];
  const char* name = reinterpret_cast<const char*>(image.data() + 16);
  // A name that fills all 16 bytes has no terminating zero, hence the bounded length.
  info.Name.assign(name, strnlen(name, 16));
  return info;
}

}  // namespace tamblin::sim
