/*
 * Decides from the bytes of block 0 what the controller runs and, for a configured block, collects
 * the identity and zones it presents. ParseBlockZero checks in a fixed order: block size,
 * configuration signature, boot byte, firmware image, end marker, firmware kind. The first
 * mismatch ends the parse with a mode and a message. Only after the last check does it decode the
 * fields, with Zones building the list of logical units.
 */
#include "sim/block_zero.h"

#include <algorithm>

#include "common/byte_order.h"

namespace tamblin::sim {

namespace {

constexpr std::size_t kSector = 512;

// Characters of a USB string descriptor (length, type 3, UTF-16LE); only the low byte of
// each unit, as the station writes 8-bit text. Trailing zero units are dropped.
std::string DescriptorText(const uint8_t* d) {
  // The length byte counts the two header bytes too: 10 means four characters, at d[2], d[4], d[6]
  // and d[8]. The loop ignores an odd last byte.
  std::size_t len = d[0];
  std::string s;
  if (d[1] != 3 || len < 2) return s;
  for (std::size_t i = 2; i + 1 < len; i += 2) s += static_cast<char>(d[i]);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string Text(const uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

uint8_t ZoneTypeFromInquiry(uint8_t peripheral, uint8_t removable) {
  if ((peripheral & 0x1F) == 5) return 133;
  return static_cast<uint8_t>((removable & 0x80) ? 128 : 0);
}

std::vector<LunInfo> Zones(const uint8_t* cfg, const FlashGeometry& g) {
  std::vector<LunInfo> luns;
  // The two layouts share bytes 6 to 16, so this match against the geometry decides how they are
  // read. Here bytes 6 and 7 are one block count; in the other layout they are the hidden mark and
  // the number of zones less one.
  bool flash2 = g.Area2Blocks != 0 && LoadBe16(cfg + 6) == g.BlocksPerChip &&
                LoadBe16(cfg + 8) == g.BlocksPerChip && LoadBe16(cfg + 10) == g.Area2Blocks;
  bool write_protect = cfg[17] == 0x88;
  if (flash2) {
    // The zone fields carry the areas' sizes: one public zone of all public sectors.
    uint64_t n = LoadLe32(cfg + 20);
    if (n) luns.push_back({1, 0, n, ZoneTypeFromInquiry(cfg[252], cfg[253]), write_protect});
    return luns;
  }
  const uint32_t spb = g.Area1SectorsPerBlock();
  int zones = std::min(cfg[7] + 1, 3);
  const uint16_t blocks[3] = {LoadBe16(cfg + 8), LoadBe16(cfg + 11), LoadBe16(cfg + 14)};
  const uint8_t types[3] = {cfg[10], cfg[13], cfg[16]};
  bool hidden2 = cfg[6] == 0x55;
  uint64_t first = 0;
  for (int k = 0; k < zones; ++k) {
    uint64_t n = uint64_t{blocks[k]} * spb;
    if (n != 0 && !(k == 1 && hidden2)) {
      luns.push_back({k + 1, first, n, types[k], k == 0 && write_protect});
    }
    // Skipped zones still take up their sectors. With 256 sectors per block and zones of 100, 10
    // and 50 blocks, a hidden zone 2 leaves zone 3 starting at sector 28,160, not 25,600.
    first += n;
  }
  return luns;
}

}  // namespace

const char* BootModeName(BootMode m) {
  switch (m) {
    case BootMode::Rom:
      return "rom";
    case BootMode::Loader:
      return "loader";
    case BootMode::Normal:
      return "normal";
    case BootMode::Failed:
      return "failed";
  }
  return "?";
}

BootMode ParseBlockZero(std::span<const uint8_t> block0, const FlashGeometry& g, BlockZero* out,
                        std::string* message) {
  const uint32_t spp = g.SectorsPerPage;
  const uint32_t ppb = g.PagesPerBlock;
  auto fail = [&](const std::string& why) {
    *message = why;
    return BootMode::Failed;
  };
  if (spp == 0 || ppb < 2 || block0.size() < std::size_t{ppb} * spp * kSector) {
    return fail("block 0 is not a whole block of the flash");
  }
  const uint8_t* cfg = block0.data();
  if (cfg[0] != 0xAA || cfg[1] != 0x55) {
    *message = "no configuration sector in block 0; running from ROM";
    return BootMode::Rom;
  }
  if (cfg[30] != 0x88 && cfg[30] != 0x11) return fail("unknown boot byte in the configuration");
  bool loader = cfg[30] == 0x88;

  std::string why;
  auto info = ParseFirmwareImage(block0.subspan(std::size_t{spp} * kSector), &why);
  if (!info) return fail("firmware: " + why);
  // Sectors are rounded up to whole pages, plus one for the configuration page: 33 KB at 4 sectors
  // per page is 66 sectors, 17 pages, so the marker is due in page 18.
  uint32_t end_page = (info->SizeKb * 2 + spp - 1) / spp + 1;
  // The marker's page must come before the last page, which is kept for the block list: with 64
  // pages per block, page 62 is the last one allowed.
  if (end_page + 1 >= ppb) return fail("firmware does not fit in block 0");
  const uint8_t* end = block0.data() + std::size_t{end_page} * spp * kSector;
  if (end[0] != 0x55 || end[1] != 0xAA) return fail("end-of-code marker not where expected");
  FirmwareKind wanted = loader ? FirmwareKind::Scan : FirmwareKind::Production;
  if (info->Kind != wanted) {
    return fail(loader ? "loader configuration without scan code"
                       : "normal configuration without production code");
  }

  // Filled locally and moved out at the end, so *out is untouched unless the result is Loader or
  // Normal.
  BlockZero zero;
  zero.Firmware = *info;
  // The firmware's identity comes from the configuration sector.
  zero.Usb.VendorId = LoadLe16(cfg + 36 + 8);
  zero.Usb.ProductId = LoadLe16(cfg + 36 + 10);
  zero.Usb.Manufacturer = DescriptorText(cfg + 144);
  zero.Usb.Product = DescriptorText(cfg + 180);
  zero.Usb.Serial = DescriptorText(cfg + 216);
  // Bytes 252 on follow the layout of standard INQUIRY data: type at 0, removable bit at 1, vendor
  // at 8, product at 16, revision at 32.
  zero.Inquiry.PeripheralType = cfg[252] & 0x1F;
  zero.Inquiry.Removable = (cfg[253] & 0x80) != 0;
  zero.Inquiry.Vendor = Text(cfg + 260, 8);
  zero.Inquiry.Product = Text(cfg + 268, 16);
  zero.Inquiry.Revision = Text(cfg + 284, 4);
  zero.ReservedBlocks = LoadLe16(cfg + 28);
  const uint8_t* list = block0.data() + std::size_t{ppb - 1} * spp * kSector;
  // A last page without this mark is no failure; InfoBlock just stays empty.
  if (list[6] == 0x55 && list[7] == 0xAA) zero.InfoBlock = LoadBe16(list);
  zero.Luns = Zones(cfg, g);
  *out = std::move(zero);
  message->clear();
  return loader ? BootMode::Loader : BootMode::Normal;
}

}  // namespace tamblin::sim
