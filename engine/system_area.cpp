/*
 * Turns a scanned flash into a usable drive: the slot's settings and bad-block bitmap become a
 * configuration sector, a system block table and a logical block map. BuildSystemArea runs the
 * sequence on one SlotContext, which carries all state between the steps: the plan is checked, the
 * tables are filled, then the run's steps write the system data and, in a production pass, the
 * file systems. The table must be reset before blocks are assigned to it, and the mapping table
 * lives only until the last step that may need it. A loader pass stops after the system data and
 * resets the drive.
 */
#include "engine/system_area.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/byte_order.h"
#include "controller/config_sector.h"
#include "engine/production_sequence.h"
#include "settings/parse_hex.h"
#include "station/engine_steps.h"
#include "station/status_text.h"

namespace tamblin {

namespace {

// Table positions in the order in which good blocks are given out: the first good block goes to
// entry 2, the second to entry 0, the third to entry 1. Positions 3, 4, 5, 8 and 9 are left out,
// so assignment never writes to them.
constexpr int kAssignOrder[21] = {2,  0,  1,  6,  7,  10, 11, 12, 13, 14, 15,
                                  16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

// The sum is made in 64 bits so that a sector count near the 32-bit limit cannot wrap. `spb` must
// not be 0. With 512 sectors per block, 1,025 sectors give (1025 + 511) / 512 = 3 blocks.
uint32_t RoundUpBlocks(uint32_t sectors, uint32_t spb) {
  return static_cast<uint32_t>((uint64_t{sectors} + spb - 1) / spb);
}

// A settings text as its field stores it: cut or padded with blanks to `n` characters.
std::string Padded(std::string text, std::size_t n) {
  text.resize(n, ' ');
  return text;
}

// Writes exactly 18 bytes, the length stated in byte 0. Bytes 14 to 16 are the string indices of
// manufacturer, product and serial number, and byte 17 is the number of configurations.
void PutDeviceDescriptor(uint8_t* at, uint16_t bcd_usb, uint16_t vendor, uint16_t product) {
  at[0] = 18;
  at[1] = 1;
  StoreLe16(at + 2, bcd_usb);
  at[4] = 0;  // class, subclass, protocol
  at[5] = 0;
  at[6] = 0;
  at[7] = 64;
  StoreLe16(at + 8, vendor);
  StoreLe16(at + 10, product);
  StoreLe16(at + 12, 0x0100);
  at[14] = 1;
  at[15] = 2;
  at[16] = 3;
  at[17] = 1;
}

// A string descriptor of `n` 8-bit characters as UTF-16LE.
void PutStringDescriptor(uint8_t* at, const char* chars, std::size_t n) {
  // The length byte counts the two header bytes and two bytes per character, so 8 characters give
  // 18. `n` must stay at 126 or less for the length to fit in a byte.
  at[0] = static_cast<uint8_t>(2 + 2 * n);
  at[1] = config_sector::kStringDescriptorType;
  for (std::size_t i = 0; i < n; ++i) {
    at[2 + 2 * i] = static_cast<uint8_t>(chars[i]);
    at[3 + 2 * i] = 0;
  }
}

// Hands back the status it is given, so that a caller can show the red text, reset the progress
// and return in one statement.
int32_t Fail(RunContext& run, const std::string& text, int32_t status) {
  ShowStatusText(run, text, TextColour::Red);
  run.SetPosition(0);
  return status;
}

void ReleaseMapping(SlotContext& slot) {
  // clear() alone keeps the capacity; shrink_to_fit() asks for the memory itself to be given back.
  slot.MappingTable.clear();
  slot.MappingTable.shrink_to_fit();
}

// What the picture of the drive needs, kept before the run releases its tables.
void NoteLayout(RunContext& run, const std::vector<uint32_t>& bitmap) {
  const SlotContext& slot = run.Slot();
  BlockLayout layout;
  layout.BlocksPerChip = static_cast<uint32_t>(std::max(slot.FlashTypeCopy.BlocksPerChip(), 0));
  // Limited to the blocks the bitmap has bits for, which keeps the index in the loop below within
  // the vector.
  layout.TotalBlocks =
      static_cast<uint32_t>(std::min<uint64_t>(slot.TotalBlocks, uint64_t{bitmap.size()} * 32));
  for (uint32_t b = 0; b < layout.TotalBlocks; ++b) {
    if (bitmap[b / 32] >> (b % 32) & 1) layout.BadBlocks.push_back(b);
  }
  std::copy(std::begin(slot.SystemBlockTable), std::end(slot.SystemBlockTable),
            layout.SystemBlockTable.begin());
  // A copy, since the slot's own table is released later in the run. This must therefore run
  // before ReleaseMapping.
  layout.MappingTable = slot.MappingTable;
  layout.ZoneBlocks = {slot.Zone1Blocks, slot.Zone2Blocks, slot.Zone3Blocks};
  layout.PrivateZoneBlocks = slot.PrivateZoneBlocks;
  run.NoteLayout(std::move(layout));
}

}  // namespace

uint32_t SectorsPerBlock(const SlotContext& slot) {
  return uint32_t{slot.FlashTypeCopy.PagesPerBlock()} * slot.FlashTypeCopy.SectorsPerPage();
}

// Resets every entry to 0xFFFF except the old usable count, which is saved before the fill and put
// back after it. Call it before AssignBlocks, whose entries the fill would wipe out. The logical
// block count needs UsableBlocks to be set already.
void InitSystemBlockTable(SlotContext& slot) {
  uint16_t* w = slot.SystemBlockTable;
  const uint16_t old_usable = w[sbt::kOldUsable];
  std::fill(w, w + SlotContext::kSystemBlockTableEntries, uint16_t{0xFFFF});
  w[sbt::kListMarker] = 0xAA55;
  w[sbt::kSysInfoHead] = 0xFF00;
  w[sbt::kLogicalBlocks] =
      static_cast<uint16_t>(slot.UsableBlocks - slot.FlashTypeCopy.ReservedBlocks());
  w[8] = 0xAA55;
  w[sbt::kEptTail] = 0x8855;
  w[sbt::kOldUsable] = old_usable;  // the recovery's, kept
}

// Gives the first 21 good blocks to the system block table and the following ones, in ascending
// order, to the mapping table. Block 0 is never handed out. Returns -1 when there are fewer than
// 21 good blocks, otherwise the number of good blocks after those 21, including any that no longer
// fit in the table. The caller compares that number with the table's size.
int64_t AssignBlocks(SlotContext& slot, const std::vector<uint32_t>& bitmap) {
  const auto total =
      static_cast<uint32_t>(std::min<uint64_t>(slot.TotalBlocks, uint64_t{bitmap.size()} * 32));
  std::size_t next = 0;
  int filled = 0;
  int64_t beyond = 0;
  for (uint32_t b = 1; b < total; ++b) {
    if (bitmap[b / 32] >> (b % 32) & 1) continue;
    if (filled < 21) {
      slot.SystemBlockTable[kAssignOrder[filled++]] = static_cast<uint16_t>(b);
      continue;
    }
    // Good blocks beyond the table's size stay unused.
    if (next < slot.MappingTable.size()) slot.MappingTable[next++] = static_cast<uint16_t>(b);
    ++beyond;
  }
  return filled < 21 ? -1 : beyond;
}

// Fills the slot's configuration sector and zone sizes, or returns the reason why the zones do not
// fit. On a refusal the sector is only partly filled and must not be written. A loader pass skips
// the size checks and uses neutral values for zones, boot byte and serial text.
TableText BuildConfigSector(SlotContext& slot, uint16_t language, bool loader) {
  using namespace config_sector;
  const ProductionOptions& o = slot.SettingsCopy;
  const FlashTypeEntry& type = slot.FlashTypeCopy;
  const uint32_t spb = SectorsPerBlock(slot);
  uint8_t* cfg = slot.ConfigSector;
  std::memset(cfg, 0, sizeof slot.ConfigSector);

  cfg[kSignature] = kSignatureFirst;
  cfg[kSignature + 1] = kSignatureSecond;
  // Bytes out of the lists' range (a damaged file) take the first item.
  cfg[kLedStatus] = kLedStatusCodes[o.LedStatus() < 2 ? o.LedStatus() : 0];
  cfg[kWorkLed] = kWorkLedCodes[o.WorkLed() < 6 ? o.WorkLed() : 0];
  cfg[kFill] = kFillByte;
  cfg[kFill + 1] = kFillByte;
  cfg[kZone2Hidden] = o.Zone2Hidden() ? kZone2HiddenOn : 0x00;
  // Stored as the count less one: three zones give 2. A count of 0 and a loader pass both store 0.
  cfg[kZoneCount] = loader || o.ZoneCount() == 0 ? 0 : static_cast<uint8_t>(o.ZoneCount() - 1);
  // A write-protected first zone cannot take the files copied after the reset while the
  // controller enforces the protection: the copy step sets kProtectOn once the files are on.
  const bool copy_follows = !loader && !o.OnlyScan() && (o.Bootable() || o.Zone1WriteProtect());
  cfg[kZone1Protect] = o.Zone1WriteProtect() && !copy_follows ? kProtectOn : kProtectOff;

  // Zone sizes, in signed 64 bits so that no setting can wrap them.
  const int64_t reserved = type.ReservedBlocks();
  const int64_t priv = RoundUpBlocks(o.PrivateZoneSectors(), spb);
  // Zones are cut in turn from what remains after the reserved and private blocks, so a percentage
  // applies to the remainder and not to the drive. With 4,000 usable and 40 reserved blocks, 3,960
  // remain: a first zone of 50% takes 1,980, and a second of 100% takes the other 1,980.
  int64_t r = int64_t{slot.UsableBlocks} - reserved - priv;
  const int64_t available = r;
  int64_t z1 = 0, z2 = 0, z3 = 0;
  if (r > 0) {
    // A fixed size wins over the size of the content, and that wins over the percentage.
    if (o.Zone1FixedSectors()) {
      z1 = RoundUpBlocks(o.Zone1FixedSectors(), spb);
    } else if (o.Zone1ContentSectors()) {
      z1 = RoundUpBlocks(o.Zone1ContentSectors(), spb);
    } else {
      z1 = static_cast<int32_t>(r * o.Zone1Percent()) / 100;
    }
  }
  r -= z1;
  if (o.Zone2FixedSectors()) {
    z2 = RoundUpBlocks(o.Zone2FixedSectors(), spb);
    // A fixed second zone larger than the rest takes the difference from the first zone.
    if (r >= 0 && z2 > r) z1 -= z2 - r;
  } else if (r > 0) {
    z2 = static_cast<int32_t>(r * o.Zone2Percent()) / 100;
  }
  r -= z2;
  // Clearing the remainder also keeps the third zone at 0 in the step below.
  if (loader) {
    r = 0;
    z2 = 0;
  }
  if (r > 0) {
    if (o.Zone3FixedSectors()) {
      z3 = RoundUpBlocks(o.Zone3FixedSectors(), spb);
    } else {
      z3 = static_cast<int32_t>(r * o.Zone3Percent()) / 100;
    }
  }

  if (!loader) {
    // The controller would map zones onto blocks that do not exist.
    if (reserved < 0 || reserved + priv > slot.UsableBlocks) {
      return {kMsgReservedBlocksTooMany, {reserved, priv, int64_t{slot.UsableBlocks}}};
    }
    // The first zone is negative when a fixed second zone needed more blocks than the first could
    // give up. The sum catches fixed sizes that exceed the space together.
    if (z1 < 0 || z1 + z2 + z3 > available) {
      return {kMsgZonesTooLarge, {z1, z2, z3, available}};
    }
  }
  // In the loader pass the zones are not used; keep the fields within their widths.
  auto field = [](int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, 0xFFFF)); };
  slot.PrivateZoneBlocks = field(priv);
  slot.Zone1Blocks = field(z1);
  slot.Zone2Blocks = field(z2);
  slot.Zone3Blocks = field(z3);

  // Block counts of the zones are stored big-endian, while the sector counts and the reserved
  // blocks below are little-endian. The mix belongs to the sector's layout, so keep each field's
  // order.
  StoreBe16(cfg + kZone1Blocks, static_cast<uint16_t>(slot.Zone1Blocks));
  cfg[kZone1Type] = loader ? kZoneRemovable : o.Zone1Type();
  StoreBe16(cfg + kZone2Blocks, static_cast<uint16_t>(slot.Zone2Blocks));
  cfg[kZone2Type] = loader ? kZoneRemovable : o.Zone2Type();
  StoreBe16(cfg + kZone3Blocks, static_cast<uint16_t>(slot.Zone3Blocks));
  cfg[kZone3Type] = loader ? kZoneRemovable : o.Zone3Type();
  StoreBe16(cfg + kPrivateBlocks, static_cast<uint16_t>(slot.PrivateZoneBlocks));
  StoreLe32(cfg + kPublicSectors, spb * (slot.Zone1Blocks + slot.Zone2Blocks + slot.Zone3Blocks));
  StoreLe32(cfg + kPrivateSectors, spb * slot.PrivateZoneBlocks);
  StoreLe16(cfg + kReservedBlocks, static_cast<uint16_t>(reserved));
  if (type.Flash2()) {
    StoreBe16(cfg + kArea1BlocksPerChip, static_cast<uint16_t>(type.BlocksPerChip()));
    StoreBe16(cfg + kArea1BlocksPerChipAgain, static_cast<uint16_t>(type.BlocksPerChip()));
    StoreBe16(cfg + kArea2BlocksPerChip, static_cast<uint16_t>(type.BlocksPerChip2()));
  }
  cfg[kBoot] = loader ? kBootLoader : kBootProduction;

  const auto vendor = static_cast<uint16_t>(ParseHex(o.VendorIdText()));
  const auto product = static_cast<uint16_t>(ParseHex(o.ProductIdText()));
  PutDeviceDescriptor(cfg + kHighSpeedDevice, kHighSpeedBcdUsb, vendor, product);
  PutDeviceDescriptor(cfg + kFullSpeedDevice, kFullSpeedBcdUsb, vendor, product);
  cfg[kLanguages] = kLanguagesLength;
  cfg[kLanguages + 1] = kStringDescriptorType;
  StoreLe16(cfg + kLanguageId, language);
  // Padding to the full width lets the descriptors here and the inquiry copies below read a fixed
  // number of characters without running past the text.
  const std::string vendor_text = Padded(o.VendorText(), kVendorChars);
  const std::string product_text = Padded(o.ProductText(), kProductChars);
  PutStringDescriptor(cfg + kManufacturer, vendor_text.data(), kVendorChars);
  PutStringDescriptor(cfg + kProduct, product_text.data(), kProductChars);
  // Replaces the slot's own serial text, not just the sector's copy, so the slot keeps the loader
  // serial after this call.
  if (loader) {
    std::memset(slot.SerialText, 0, sizeof slot.SerialText);
    std::memcpy(slot.SerialText, kLoaderSerial, kSerialChars);
  }
  // As long as the text (the slot's digit ends it already): a host reads the whole
  // descriptor, NULs and all.
  PutStringDescriptor(cfg + kSerial, slot.SerialText, strnlen(slot.SerialText, kSerialChars));

  const uint8_t zone1_type = loader ? kZoneRemovable : o.Zone1Type();
  // A CD-ROM zone sets both the device type and the removable bit; a removable zone sets only the
  // bit, and other types leave both 0.
  cfg[kInquiryPeripheral] = zone1_type == kZoneCdRom ? kInquiryCdRom : 0;
  cfg[kInquiryRemovable] =
      zone1_type == kZoneRemovable || zone1_type == kZoneCdRom ? kInquiryRemovableBit : 0;
  cfg[kInquiryVersion] = kInquiryScsi2;
  cfg[kInquiryResponseFormat] = kInquiryScsi2;
  cfg[kInquiryAdditionalLength] = kInquiryAdditionalBytes;
  std::memcpy(cfg + kInquiryVendor, vendor_text.data(), kVendorChars);
  std::memcpy(cfg + kInquiryProduct, product_text.data(), kProductChars);
  std::memcpy(cfg + kInquiryRevision, kRevisionText, kRevisionChars);
  return {};
}

// Writes `speed` into the byte after the first marker and leaves later matches alone. Returns
// false, with the image unchanged, when no marker is found.
bool PatchCodeImage(std::span<uint8_t> image, uint8_t speed) {
  for (std::size_t i = 0; i + 5 < image.size(); ++i) {
    if (std::memcmp(image.data() + i, kSpeedMarker, 4) == 0) {
      image[i + 4] = speed;
      return true;
    }
  }
  return false;
}

// The first page after the code, which starts at page 1. With 4 sectors per page, 33 KB is 66
// sectors, or 17 pages when rounded up, so the result is 18; SystemAreaProblem then wants at least
// 20 pages in the block.
uint32_t CodeEndPage(uint32_t kb, uint32_t sectors_per_page) {
  return (kb * 2 + sectors_per_page - 1) / sectors_per_page + 1;
}

// Changes nothing, so it can be asked before a run touches the slot or the drive. An empty result
// means that no problem was found.
TableText SystemAreaProblem(const RunPlan& plan, const SlotContext& slot) {
  const FlashTypeEntry& type = slot.FlashTypeCopy;
  const uint32_t spb = SectorsPerBlock(slot);
  if (spb > kImageSectors) return {kMsgBlocksExceedImages, {int64_t{spb}}};
  const int row = plan.FlashTypeIndex;
  if (row < 0 || row >= ProductionSettings::kFlashTypeRows) {
    return {kMsgFlashRowNotInLibrary, {int64_t{row}}};
  }
  const bool loader = plan.Purpose == RunPurpose::LoaderPass;
  const int code = plan.CodeIndex;
  if (code >= ProductionSettings::kCodeTypeRows) return {kMsgCodeRowNotInLibrary, {int64_t{code}}};
  // Rounded down, so an image of less than 1,024 bytes counts as no image.
  const auto kb = static_cast<uint32_t>(plan.Code.UsedImage().size() / 1024);
  if (kb == 0) return {kMsgNoCodeImage, {int64_t{code}}};
  // Page 0 holds the configuration, the last page the block list.
  if (CodeEndPage(kb, type.SectorsPerPage()) + 1 >= type.PagesPerBlock()) {
    return {kMsgCodeImageTooLarge, {int64_t{kb}}};
  }
  if (!loader) {
    // Two bytes per usable block, rounded up to sectors: 4,000 blocks take 16. The table must stay
    // below one block's sectors; a loader pass is exempt.
    const uint32_t mpt_sectors = (static_cast<uint32_t>(slot.UsableBlocks) * 2 + 511) / 512;
    if (mpt_sectors >= spb) return {kMsgMappingTableTooLarge, {int64_t{mpt_sectors}}};
  }
  return {};
}

namespace {

int32_t Build(RunContext& run, std::vector<uint32_t>& bitmap) {
  SlotContext& slot = run.Slot();
  const bool loader = run.LoaderPass();
  if (TableText problem = SystemAreaProblem(run.Plan(), slot)) {
    return Fail(run, FormatText(run, problem), kMsgSystemAreaInvalid);
  }
  // The size set here is also the number of good blocks AssignBlocks must find beyond the system
  // blocks. Once that check passes, no entry is still 0xFFFF.
  slot.MappingTable.assign(static_cast<std::size_t>(slot.UsableBlocks), 0xFFFF);
  InitSystemBlockTable(slot);
  if (TableText why = BuildConfigSector(slot, run.Plan().Language, loader)) {
    ReleaseMapping(slot);
    return Fail(run, FormatText(run, why), kMsgSystemAreaInvalid);
  }
  const int64_t mapped = AssignBlocks(slot, bitmap);
  if (mapped < static_cast<int64_t>(slot.MappingTable.size())) {
    // The bitmap names fewer good blocks than the count promised.
    ReleaseMapping(slot);
    const TableText why{kMsgBadBlockCountMismatch,
                        {std::max<int64_t>(mapped, 0), int64_t{slot.UsableBlocks}}};
    return Fail(run, FormatText(run, why), kMsgSystemAreaInvalid);
  }

  // The worker waits at the highest priority; a loader pass already runs on the station
  // thread, whose priority is left alone.
  const bool worker = !run.OnStationThread();
  if (worker) run.System().SetCurrentThreadPriority(platform::ThreadPriority::Highest);
  Status written = run.Steps().WriteSystemData(run);
  if (worker) run.System().SetCurrentThreadPriority(platform::ThreadPriority::Lowest);
  if (!written.Ok()) {
    ReleaseMapping(slot);
    return written.Number();
  }

  if (loader) {
    ShowStatusText(run, run.Message(kMsgDetecting), TextColour::Blue);
    ReleaseMapping(slot);
    run.ResetDrive(AwayReason::LoaderPass);
    return 0;
  }
  // Placed after the system data is written and before the scan-only return, so the layout is
  // noted for scan-only runs too, but not for loader passes or failed writes.
  NoteLayout(run, bitmap);
  // What a host sees; the file systems then take their own share.
  slot.DiskSizeBytes =
      uint64_t{slot.SystemBlockTable[sbt::kLogicalBlocks]} * SectorsPerBlock(slot) * 512;
  const ProductionOptions& o = slot.SettingsCopy;
  if (o.OnlyScan()) {
    ReleaseMapping(slot);
    return 0;
  }

  ShowStatusText(run, run.Message(kMsgCreatingFileSystem), TextColour::Blue);
  run.SetPosition(0);
  run.System().SetCurrentThreadPriority(platform::ThreadPriority::Higher);
  Status zones = run.Steps().WriteFileSystems(run);
  run.System().SetCurrentThreadPriority(platform::ThreadPriority::Lowest);
  // Released before the status is looked at, so that success and failure both free the table.
  ReleaseMapping(slot);
  if (!zones.Ok()) return zones.Number();

  // Must match `copy_follows` in BuildConfigSector, which leaves the protection off for this copy;
  // loader and scan-only runs have already returned. When both options are set, the bootable text
  // is shown.
  if (o.Bootable() || o.Zone1WriteProtect()) {
    ShowStatusText(
        run, " " + run.Message(o.Bootable() ? kMsgCopyingBootableFiles : kMsgCopyingSecureFiles),
        TextColour::Blue);
    run.SetPosition(0);
    run.ResetDrive(AwayReason::Copy);
  }
  return 0;
}

}  // namespace

Status BuildSystemArea(RunContext& run, std::vector<uint32_t>& bitmap) {
  return Status::Of(Build(run, bitmap));
}

}  // namespace tamblin
