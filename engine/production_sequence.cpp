/*
 * Takes one drive through production and packs the result for the station. RunProduction first
 * lets Produce check the geometry, then pass one bad-block bitmap through recovery, scan and the
 * system area in that order, while the slot holds the block counts the steps share. A failing step
 * ends the sequence with its own status. MakeRunOutcome then reads the verdict, text and figures
 * back from the run and the slot, so it has to come after the sequence. The geometry functions
 * need only a slot, which lets the review and the row check use them too.
 */
#include "engine/production_sequence.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string>

#include "controller/config_sector.h"
#include "station/status_text.h"

namespace tamblin {

namespace {

// Block numbers travel in 16 bits in the erase and block-test commands and on the flash.
constexpr uint64_t kMaxBlocks = 65536;

}  // namespace

uint32_t SlotTotalBlocks(const SlotContext& slot) {
  const FlashTypeEntry& type = slot.FlashTypeCopy;
  // The second area counts once, not per chip: 2 chips of 4096 blocks and a second area of 1024
  // give 9216.
  int64_t total = int64_t{slot.ChipCount} * type.BlocksPerChip();
  if (type.Flash2()) total += type.BlocksPerChip2();
  return static_cast<uint32_t>(total);
}

TableText UnusableGeometry(const SlotContext& slot) {
  // The flash row and chip count come from a settings file that nothing validates.
  const FlashTypeEntry& type = slot.FlashTypeCopy;
  if (slot.FlashTypeIndex < 0) return {kMsgNoFlashType, {}};
  if (slot.ChipCount == 0 || slot.ChipCount > 8) {
    return {kMsgChipCountOutOfRange, {int64_t{slot.ChipCount}}};
  }
  if (type.BlocksPerChip() <= 0) return {kMsgNoBlocks, {}};
  if (type.PagesPerBlock() == 0) return {kMsgNoPagesPerBlock, {}};
  if (type.SectorsPerPage() == 0) return {kMsgNoSectorsPerPage, {}};
  int64_t total = int64_t{slot.ChipCount} * type.BlocksPerChip();
  if (type.Flash2()) {
    if (type.BlocksPerChip2() < 0) return {kMsgNegativeArea2Blocks, {}};
    total += type.BlocksPerChip2();
  }
  // Exactly 65536 blocks still pass, since the highest block number is then 65535: 8 chips of 8192
  // blocks fit, 8 of 8193 do not.
  if (static_cast<uint64_t>(total) > kMaxBlocks) return {kMsgTooManyBlocks, {total}};
  return {};
}

std::string UnusableFlashTypeText(const RunContext& run, const TableText& why) {
  return FormatText(run.Message(kMsgUnusableFlashType), {FormatText(run, why)});
}

namespace {

Status Produce(RunContext& run, const SequenceSteps& steps) {
  SlotContext& slot = run.Slot();
  // Must precede the geometry check: a failed ID read also leaves the index at -1, which would be
  // reported as a missing flash type.
  if (slot.FlashTypeIndex < 0 && slot.IdReadStatus != 0) {
    // The flash's ID could not be read: that read's own error is the cause.
    ShowFailure(run, kMsgReadError, slot.IdReadStatus);
    return Status::Of(slot.IdReadStatus);
  }
  if (TableText why = UnusableGeometry(slot)) {
    ShowStatusText(run, UnusableFlashTypeText(run, why), TextColour::Red);
    run.SetPosition(0);
    return Status::Message(kMsgUnusableFlashType);
  }
  slot.TotalBlocks = SlotTotalBlocks(slot);
  // One bit per block, set when the block is bad; the size is rounded up to whole words, so 33
  // blocks take 2.
  std::vector<uint32_t>& bitmap = slot.BadBlockBitmap;
  try {
    bitmap.assign((slot.TotalBlocks + 31) / 32, 0);
  } catch (const std::bad_alloc&) {
    ShowStatusText(run, run.Message(kMsgAllocationError), TextColour::Red);
    run.SetPosition(0);
    return Status::Message(kMsgAllocationError);
  }
  slot.BadBlockCount = 0;
  // clear() alone would keep the memory allocated; shrink_to_fit() asks for it to be given back
  // while the run goes on.
  auto release = [&bitmap] {
    bitmap.clear();
    bitmap.shrink_to_fit();
  };

  const ProductionOptions& options = run.Plan().Options;
  const uint8_t format_mode = slot.SettingsCopy.FormatMode();
  // Recovery rewrites the bitmap and the bad-block count, so it has to run before the scan gets
  // them. In format mode 1 it is skipped and the scan starts from an all-zero bitmap.
  if (options.KeepOldBadBlocks() && format_mode != 1) {
    if (Status status = steps.RecoverOldBadBlocks(run, bitmap); !status.Ok()) {
      release();
      return status;
    }
  }
  if (!run.LoaderPass() && format_mode != 0) {
    if (Status status = steps.ScanAndFormat(run, bitmap); !status.Ok()) {
      release();
      return status;
    }
  }
  slot.TotalBlocks = SlotTotalBlocks(slot);
  // The first test keeps the unsigned subtraction in the second from wrapping. Of 1024 blocks,
  // 1002 bad ones leave 22 and the drive is refused; 1001 leave 23, of which 1 is usable.
  if (slot.BadBlockCount >= slot.TotalBlocks ||
      slot.TotalBlocks - slot.BadBlockCount <= kSystemReserveBlocks) {
    release();
    ShowStatusText(run,
                   FormatText(run.Message(kMsgTooManyBadBlocks),
                              {int64_t{slot.TotalBlocks}, int64_t{slot.BadBlockCount}}),
                   TextColour::Red);
    run.SetPosition(0);
    return Status::Message(kMsgTooManyBadBlocks);
  }
  slot.UsableBlocks =
      static_cast<int32_t>(slot.TotalBlocks - slot.BadBlockCount - kSystemReserveBlocks);

  Status built = steps.BuildSystemArea(run, bitmap);
  // Released before the status is looked at, so that success, failure and a reset all give the
  // bitmap back.
  release();
  if (!built.Ok()) return built;
  // Reset for the loader or for the copy: the run's end comes with the drive's return.
  if (run.ResetAskedFor() != AwayReason::None) return {};

  const std::string time = ElapsedText(slot.ElapsedSeconds);
  const FlashTypeEntry& type = slot.FlashTypeCopy;
  // Taken off before the size is worked out, so the size shown leaves the second area out; the
  // outcome built later carries the reduced total too.
  if (type.Flash2() && options.OnlyScan()) {
    slot.TotalBlocks -= static_cast<uint32_t>(type.BlocksPerChip2());
    slot.UsableBlocks -= type.BlocksPerChip2();
  }
  run.AppendToTreeNode(": DiskSize: " + std::to_string(FinishedSizeMb(slot)) + "MB");
  ShowStatusText(run, FinishedText(run), TextColour::Blue);
  run.SetText(std::string(slot.StatusText) + time, TextColour::Blue);
  run.SetPosition(0);
  return {};
}

// A string descriptor's characters, as 8-bit characters: as many as its length gives, at
// most `n`.
std::string DescriptorText(std::span<const uint8_t, 512> sector, std::size_t at, std::size_t n) {
  std::string text;
  // The length byte counts itself and the type byte, and each character takes two bytes: a length
  // of 18 gives (18 - 2) / 2 = 8 characters. A length below 2 gives an empty text.
  const std::size_t length = sector[at];
  n = std::min(n, length < 2 ? 0 : (length - 2) / 2);
  for (std::size_t k = 0; k < n && at + 3 + 2 * k < sector.size(); ++k) {
    // Keeps the low byte of each UTF-16 unit; the loop condition holds both of its bytes inside
    // the sector.
    text += static_cast<char>(sector[at + 2 + 2 * k]);
  }
  return text;
}

std::string Bytes(std::span<const uint8_t, 512> sector, std::size_t at, std::size_t n) {
  // Copies the field at its full width, padding and zero bytes included; at + n must not pass 512.
  return std::string(reinterpret_cast<const char*>(sector.data() + at), n);
}

}  // namespace

CarriedIdentity CarriedBy(std::span<const uint8_t, 512> sector) {
  using namespace config_sector;
  CarriedIdentity id;
  id.UsbVendor = DescriptorText(sector, kManufacturer, kVendorChars);
  id.UsbProduct = DescriptorText(sector, kProduct, kProductChars);
  id.UsbSerial = DescriptorText(sector, kSerial, kSerialChars);
  id.InquiryVendor = Bytes(sector, kInquiryVendor, kVendorChars);
  id.InquiryProduct = Bytes(sector, kInquiryProduct, kProductChars);
  id.InquiryRevision = Bytes(sector, kInquiryRevision, kRevisionChars);
  return id;
}

RunOutcome MakeRunOutcome(RunContext& run, Status status) {
  const SlotContext& slot = run.Slot();
  RunOutcome o;
  // Tested ahead of the general failure, so that a cancelled run counts as stopped and not as
  // failed.
  if (status.Is(kMsgCancel)) {
    o.End = Verdict::Stopped;
  } else if (!status.Ok()) {
    o.End = Verdict::Failed;
  } else if (run.ResetAskedFor() == AwayReason::Copy) {
    o.End = Verdict::CopyNotRun;  // until the drive is back and its files are on
  } else {
    o.End = Verdict::Finished;
  }
  o.Why = status;
  o.Text = run.LastText();
  o.Colour = run.LastColour();
  o.Drive = run.Drive();
  o.Letter = run.Letter();
  o.DevicePath = slot.DevicePath;
  // The length is bounded by the array, so a serial that fills it without a terminating zero is
  // not read past its end.
  o.SerialText = std::string(slot.SerialText, strnlen(slot.SerialText, sizeof slot.SerialText));
  const FlashTypeEntry& type = slot.FlashTypeCopy;
  // Runs refused for their geometry come here too: a negative block count becomes 0 instead of a
  // huge unsigned number.
  o.Flash = {type.FlashName(),
             type.MainFlashId(),
             slot.FlashTypeIndex,
             slot.ChipCount,
             static_cast<uint32_t>(std::max(type.BlocksPerChip(), 0)),
             type.PagesPerBlock(),
             type.SectorsPerPage()};
  o.TotalBlocks = slot.TotalBlocks;
  o.BadBlocks = slot.BadBlockCount;
  o.DiskSizeBytes = slot.DiskSizeBytes;
  o.Layout = run.Layout();
  // A layout is noted once the system area is on the flash: only then does the drive
  // carry what the slot's record says.
  if (o.Layout) {
    o.Carries = CarriedBy(slot.ConfigSector);
    o.ZoneBlocks = {slot.Zone1Blocks, slot.Zone2Blocks, slot.Zone3Blocks};
    o.PrivateZoneBlocks = slot.PrivateZoneBlocks;
    // Widening the first term makes the whole sum and product 64-bit. Zones of 1000, 2000 and 1000
    // blocks at 256 sectors each give 4000 * 256 * 512 = 524288000 bytes; the private zone is not
    // included.
    o.CapacityBytes = (uint64_t{slot.Zone1Blocks} + slot.Zone2Blocks + slot.Zone3Blocks) *
                      SectorsPerBlock(slot) * 512;
  }
  o.FormatMode = slot.SettingsCopy.FormatMode();
  o.ElapsedSeconds = slot.ElapsedSeconds;
  return o;
}

RunOutcome RunProduction(RunContext& run, const SequenceSteps& steps) {
  return MakeRunOutcome(run, Produce(run, steps));
}

}  // namespace tamblin
