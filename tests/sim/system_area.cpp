/*
 * Builds the tables a drive boots from and writes them to its flash through Host's raw commands.
 * WriteSystemArea sorts the good blocks into system roles and data blocks, has BlockZeroBytes
 * compose block 0, then erases and programs block by block. The mapping it returns is what
 * WriteLogical needs to place data by logical sector, so it has to run first.
 * WriteSecondAreaTables stands apart and writes a fixed set of tables for the other area. The
 * writers report the first status that is not 0.
 */
#include "tests/sim/system_area.h"

#include <algorithm>
#include <cstring>

#include "common/byte_order.h"
#include "sim/firmware_image.h"

namespace tamblin::sim::testing {

namespace {

// Writes a USB string descriptor: its length, type 3, then two bytes per character. Only the low
// bytes are set, so the target must already be zero. Longer text is cut and shorter text is padded
// with zeros; 16 characters take 34 bytes.
void PutString(uint8_t* at, const std::string& text, size_t chars) {
  at[0] = static_cast<uint8_t>(2 + 2 * chars);
  at[1] = 3;
  for (size_t i = 0; i < chars; ++i)
    at[2 + 2 * i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}

// Writes an 18-byte USB device descriptor; the USB version and the two ids are zero in the
// template and filled in little-endian.
void PutDevice(uint8_t* at, uint16_t bcd_usb, uint16_t vid, uint16_t pid) {
  const uint8_t d[18] = {18, 1, 0, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 1, 2, 3, 1};
  std::memcpy(at, d, 18);
  StoreLe16(at + 2, bcd_usb);
  StoreLe16(at + 8, vid);
  StoreLe16(at + 10, pid);
}

}  // namespace

std::vector<uint8_t> BlockZeroBytes(const FlashGeometry& g, const SystemAreaSpec& spec,
                                    uint16_t logical_blocks, const uint16_t list_words[3]) {
  const uint32_t spb = g.Area1SectorsPerBlock();
  const uint32_t spp = g.SectorsPerPage;
  // Configuration sector.
  uint8_t cfg[512] = {};
  cfg[0] = 0xAA;
  cfg[1] = 0x55;
  cfg[2] = 0x20;
  cfg[3] = 236;
  cfg[4] = cfg[5] = 0xFF;
  cfg[6] = spec.Zone2Hidden ? 0x55 : 0x00;
  // Holds the index of the last zone, so two zones are stored as 1.
  cfg[7] = static_cast<uint8_t>(spec.ZoneCount > 0 ? spec.ZoneCount - 1 : 0);
  uint16_t zone1 = spec.ZoneBlocks[0] ? spec.ZoneBlocks[0] : logical_blocks;
  StoreBe16(cfg + 8, zone1);
  cfg[10] = spec.ZoneTypes[0];
  StoreBe16(cfg + 11, spec.ZoneBlocks[1]);
  cfg[13] = spec.ZoneTypes[1];
  StoreBe16(cfg + 14, spec.ZoneBlocks[2]);
  cfg[16] = spec.ZoneTypes[2];
  cfg[17] = spec.Zone1WriteProtect ? 0x88 : 0x11;
  // Total size of the zones in sectors: zones of 100 and 10 blocks with 64 sectors per block give
  // 7040.
  StoreLe32(cfg + 20, spb * (uint32_t{zone1} + spec.ZoneBlocks[1] + spec.ZoneBlocks[2]));
  StoreLe16(cfg + 28, spec.ReservedBlocks);
  // Has to come after the zone fields, because it overwrites bytes 6 to 11 of them.
  if (spec.Flash2) {
    StoreBe16(cfg + 6, static_cast<uint16_t>(g.BlocksPerChip));
    StoreBe16(cfg + 8, static_cast<uint16_t>(g.BlocksPerChip));
    StoreBe16(cfg + 10, static_cast<uint16_t>(g.Area2Blocks));
  }
  cfg[30] = spec.Loader ? 0x88 : 0x11;
  PutDevice(cfg + 36, 0x0200, spec.VendorId, spec.ProductId);
  PutDevice(cfg + 72, 0x0110, spec.VendorId, spec.ProductId);
  cfg[108] = 4;
  cfg[109] = 3;
  StoreLe16(cfg + 110, 0x0409);
  PutString(cfg + 144, spec.VendorText, 8);
  PutString(cfg + 180, spec.ProductText, 16);
  PutString(cfg + 216, spec.SerialText, 16);
  // Bytes 252 to 287 follow the 36-byte SCSI INQUIRY reply: device type, where 5 is a CD drive,
  // the removable bit 0x80, and 31 as the length after the first five bytes. Vendor, product and
  // revision sit at offsets 8, 16 and 32.
  cfg[252] = spec.ZoneTypes[0] == 133 ? 5 : 0;
  cfg[253] = (spec.ZoneTypes[0] == 128 || spec.ZoneTypes[0] == 133) ? 0x80 : 0;
  cfg[254] = 2;
  cfg[255] = 2;
  cfg[256] = 31;
  std::memcpy(cfg + 260, spec.VendorText.data(), std::min<size_t>(8, spec.VendorText.size()));
  std::memcpy(cfg + 268, spec.ProductText.data(), std::min<size_t>(16, spec.ProductText.size()));
  std::memcpy(cfg + 284, "1.0A", 4);

  // Block 0: configuration, code from page 1, end-of-code marker, block list.
  std::vector<uint8_t> block0(size_t{spb} * 512, 0xFF);
  std::memcpy(block0.data(), cfg, 512);
  // Rounds an image size down to whole KB. A larger CodeLengthKb pads the code with zeros, a
  // smaller one cuts it.
  uint32_t kb =
      spec.CodeLengthKb ? spec.CodeLengthKb : static_cast<uint32_t>(spec.Code.size() / 1024);
  std::vector<uint8_t> code(size_t{kb} * 1024, 0);
  std::memcpy(code.data(), spec.Code.data(), std::min(code.size(), spec.Code.size()));
  // Patches the byte after the first marker found, in the copy, so the caller's image stays
  // unchanged. The bound keeps i + 4 inside the buffer and also holds for empty code.
  for (size_t i = 0; i + 5 < code.size(); ++i) {
    if (std::memcmp(code.data() + i, kSpeedMarker, 4) == 0) {
      code[i + 4] = spec.Loader ? 0x11 : spec.Speed;
      break;
    }
  }
  std::memcpy(block0.data() + size_t{spp} * 512, code.data(), code.size());
  // First page after the code, which starts at page 1. With 4 sectors per page, 16 KB is 32
  // sectors in pages 1 to 8, so the marker goes in page 9. It must come before the last page,
  // which holds the block list.
  uint32_t end_page = (kb * 2 + spp - 1) / spp + 1;
  block0[size_t{end_page} * spp * 512] = 0x55;
  block0[size_t{end_page} * spp * 512 + 1] = 0xAA;
  uint8_t* list = block0.data() + size_t{g.PagesPerBlock - 1} * spp * 512;
  StoreBe16(list, list_words[0]);
  StoreBe16(list + 2, list_words[1]);
  StoreBe16(list + 4, list_words[2]);
  list[6] = 0x55;
  list[7] = 0xAA;
  return block0;
}

SystemArea WriteSystemArea(Host& host, const FlashGeometry& g, const std::vector<uint32_t>& bad,
                           const SystemAreaSpec& spec) {
  SystemArea out;
  const uint32_t spb = g.Area1SectorsPerBlock();
  std::fill(std::begin(out.Words), std::end(out.Words), uint16_t{0xFFFF});
  // Slots of Words in the order they receive good blocks. With block 5 bad, block 1 goes to slot
  // 2, blocks 2, 3, 4 and 6 to slots 0, 1, 6 and 7, blocks 7 to 22 to slots 10 to 25, and the
  // mapping starts at block 23. The other slots stay 0xFFFF.
  const int order[21] = {2,  0,  1,  6,  7,  10, 11, 12, 13, 14, 15,
                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
  int filled = 0;
  for (uint32_t b = 1; b < g.Area1Blocks(); ++b) {
    if (std::find(bad.begin(), bad.end(), b) != bad.end()) continue;
    if (filled < 21) {
      out.Words[order[filled++]] = static_cast<uint16_t>(b);
    } else {
      out.Mapping.push_back(static_cast<uint16_t>(b));
    }
  }
  auto usable = static_cast<uint16_t>(out.Mapping.size());
  // The mapping keeps the reserved blocks at its end; just the logical count leaves them out.
  // There must be at least that many good blocks beyond the first 21, or the subtraction wraps.
  out.LogicalBlocks = static_cast<uint16_t>(usable - spec.ReservedBlocks);

  std::vector<uint8_t> block0 = BlockZeroBytes(g, spec, out.LogicalBlocks, out.Words);

  auto fail = [&out](uint32_t s) {
    if (out.Status == 0) out.Status = s;
    return s != 0;
  };
  if (fail(host.Erase(0, 2))) return out;
  if (!spec.Loader && fail(host.Erase(out.Words[2], 1))) return out;
  // Block 0 goes out in pieces of at most 128 sectors, so a larger block must be a multiple of 128
  // sectors.
  uint32_t chunk = std::min<uint32_t>(spb, 128);
  for (uint32_t s = 0; s < spb; s += chunk) {
    std::span<const uint8_t> part(block0.data() + size_t{s} * 512, size_t{chunk} * 512);
    if (fail(host.RawWrite(s, part))) return out;
  }
  // A loader pass needs nothing beyond block 0; the returned mapping is then computed but not
  // stored on the drive.
  if (spec.Loader) return out;

  if (fail(host.Erase(out.Words[0], 1)) || fail(host.Erase(out.Words[1], 1))) return out;
  uint8_t sysinfo[512];
  std::memset(sysinfo, 0xFF, sizeof sysinfo);
  sysinfo[0] = 0x00;
  sysinfo[1] = 0xFF;
  StoreBe16(sysinfo + 2, out.LogicalBlocks);
  StoreBe16(sysinfo + 4, out.Words[6]);
  StoreBe16(sysinfo + 6, out.Words[7]);
  sysinfo[8] = 0x55;
  sysinfo[9] = 0xAA;
  if (fail(host.RawWrite(out.Words[0] * spb, sysinfo))) return out;

  if (fail(host.Erase(out.Words[6], 1)) || fail(host.Erase(out.Words[7], 1))) return out;
  // Sectors for the mapping at two bytes per entry, rounded up: 256 entries fit in 1, 257 need 2.
  uint32_t k = (uint32_t{usable} * 2 + 511) / 512;
  std::vector<uint8_t> mpt(size_t{k} * 512, 0xFF);
  for (size_t i = 0; i < out.Mapping.size(); ++i) StoreBe16(mpt.data() + 2 * i, out.Mapping[i]);
  for (int copy : {6, 7}) {
    if (fail(host.RawWrite(out.Words[copy] * spb, mpt))) return out;
  }
  uint8_t ept[512];
  std::memset(ept, 0xFF, sizeof ept);
  for (int w = 10; w <= 25; ++w) {
    if (fail(host.Erase(out.Words[w], 1))) return out;
    StoreBe16(ept + 2 + 2 * (w - 10), out.Words[w]);
  }
  ept[34] = 0x55;
  ept[35] = 0x88;
  for (int copy : {6, 7}) {
    // Shares the block with the mapping copy written above, in its last sector, so there must be
    // no erase between the two writes.
    if (fail(host.RawWrite(out.Words[copy] * spb + spb - 1, ept))) return out;
  }
  return out;
}

uint32_t WriteLogical(Host& host, const FlashGeometry& g, const std::vector<uint16_t>& mapping,
                      uint32_t lba, const std::vector<uint8_t>& data) {
  const uint32_t spb = g.Area1SectorsPerBlock();
  uint32_t sectors = static_cast<uint32_t>(data.size() / 512);
  uint32_t done = 0;
  while (done < sectors) {
    uint32_t logical = lba + done;
    uint16_t block = mapping[logical / spb];
    uint32_t at = logical % spb;
    uint32_t take = std::min({sectors - done, spb - at, 128u});
    // Erases on entering each block, and on the first pass even in mid-block, which loses what the
    // block held before. Later pieces of the same block skip the erase, or they would wipe the
    // piece just written.
    if (at == 0 || done == 0) {
      if (uint32_t s = host.Erase(block, 1)) return s;
    }
    std::span<const uint8_t> part(data.data() + size_t{done} * 512, size_t{take} * 512);
    if (uint32_t s = host.RawWrite(block * spb + at, part)) return s;
    done += take;
  }
  return 0;
}

uint32_t WriteSecondAreaTables(Host& host, uint32_t base_sector, uint32_t sectors_per_block,
                               uint16_t blocks) {
  uint32_t status = 0;
  // Programs one sector on a 0xFF background without erasing, so the target must already be blank.
  // Later sectors are still attempted after a failure.
  auto put = [&](uint32_t block, uint32_t sector, auto fill) {
    std::vector<uint8_t> data(512, 0xFF);
    fill(data.data());
    const uint32_t put_status =
        host.RawWrite(base_sector + block * sectors_per_block + sector, data);
    if (status == 0) status = put_status;
  };
  put(0, 0, [](uint8_t* p) { StoreLe16(p + 28, 2); });
  put(0, 60, [](uint8_t* p) {
    const uint8_t list[8] = {0, 2, 0, 3, 0, 1, 0x55, 0xAA};
    std::memcpy(p, list, 8);
  });
  put(2, 0, [](uint8_t* p) {
    // Same layout as the SYSINFO sector above: 38 logical blocks, table copies in 4 and 5. The 38
    // fits an area of 64 blocks: 23 to 63 without 40 are 40 entries, less the 2 reserved ones
    // stored in block 0.
    const uint8_t info[10] = {0, 0xFF, 0, 38, 0, 4, 0, 5, 0x55, 0xAA};
    std::memcpy(p, info, 10);
  });
  put(4, 0, [blocks](uint8_t* p) {
    int e = 0;
    for (uint16_t b = 23; b < blocks; ++b) {
      // The index advances only on a store, so the skipped block leaves no gap: 39 is followed
      // directly by 41.
      if (b != 40) StoreBe16(p + 2 * e++, b);
    }
  });
  put(4, sectors_per_block - 1, [](uint8_t* p) {
    const uint16_t empty[16] = {6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
    for (int k = 0; k < 16; ++k) StoreBe16(p + 2 + 2 * k, empty[k]);
    p[34] = 0x55;
    p[35] = 0x88;
  });
  return status;
}

}  // namespace tamblin::sim::testing
