/*
 * Reads, writes and erases raw NAND pages and blocks through a target that supplies the
 * pass-through, the device handle, the geometry and a reason to refuse. Each operation first runs
 * Prepare, which turns the typed edits into a checked Place and opens the device; the command
 * loops rely on the limits it has set. Page data passes through one buffer that lives as long as
 * the browser, so a write sends what an earlier read or the caller left there. Commands go out one
 * page or one block at a time, and the first failure ends the operation with the work done so far
 * recorded in the result.
 */
#include "app/flash_browser.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "controller/flash_commands.h"
#include "sim/virtual_drive.h"
#include "station/station.h"

namespace tamblin {

namespace {

// Turns the geometry's sector counts into transfer sizes and buffer offsets.
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kMaxGlobalBlock = 0xFFFF;  // the erase command's block field

// A decimal number as typed; refused when it is not one or does not fit `max`.
bool ParseEdit(const std::string& text, const char* what, uint32_t max, uint32_t* value,
               std::string* error) {
  // Ten digits at most keep the sum below 10^10, so the 64-bit value cannot overflow before it is
  // compared with max. Signs, spaces and empty text are refused; leading zeros pass, "007" being
  // 7.
  uint64_t v = 0;
  bool digits = !text.empty() && text.size() <= 10;
  for (char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits) {
    *error = std::string(what) + " '" + text + "' is not a decimal number";
    return false;
  }
  if (v > max) {
    *error = std::string(what) + " " + text + " is above " + std::to_string(max);
    return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// The status is printed as unsigned hex, so -1 reads 0xFFFFFFFF. Text too long for the array is
// cut, not overrun.
std::string StatusError(const char* what, int32_t status) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed (status 0x%X)", what, static_cast<unsigned>(status));
  return text;
}

// Works on the station's own slot, without a copy, so the station must outlive it.
class SlotZero final : public FlashBrowserTarget {
 public:
  explicit SlotZero(Station& station) : station_(station) {}

  platform::ScsiPassThrough& Io() override { return station_.Devices(); }

  // Reuses the slot's open handle. A newly opened one is stored in the slot, so later calls and
  // the station share it; nothing here closes it.
  platform::DeviceHandle Open() override {
    SlotContext& slot = station_.Slot(0);
    if (!platform::IsOpen(slot.DeviceHandle) && slot.DevicePath[0] != '\0') {
      slot.DeviceHandle = station_.Devices().OpenPath(slot.DevicePath, nullptr);
    }
    return slot.DeviceHandle;
  }

  FlashBrowserGeometry Geometry() override {
    const FlashTypeEntry& f = station_.Slot(0).FlashTypeCopy;
    // A negative block count becomes 0, which Prepare refuses as a missing flash type; cast
    // directly, it would turn into a huge unsigned number.
    return {static_cast<uint32_t>(std::max<int32_t>(f.BlocksPerChip(), 0)), f.PagesPerBlock(),
            f.SectorsPerPage()};
  }

  std::string Busy() override {
    // Either sign of activity is enough to refuse: the run flag or a worker still running.
    if (station_.Slot(0).RunFlag != 0 || station_.WorkerRunning(0)) {
      return "slot 0 is running; the flash browser sends nothing to its drive until it ends";
    }
    if (station_.Slot(0).DevicePath[0] == '\0') return "no drive is bound to slot 0";
    return {};
  }

 private:
  Station& station_;
};

// Serves as its own pass-through: Io returns this object, and Execute hands each request straight
// to the virtual drive. The base is private so that callers reach it through Io alone.
class DriveTarget final : public FlashBrowserTarget, private platform::ScsiPassThrough {
 public:
  explicit DriveTarget(sim::VirtualDrive& drive) : drive_(drive) {}

  platform::ScsiPassThrough& Io() override { return *this; }
  platform::DeviceHandle Open() override { return kHandle; }
  FlashBrowserGeometry Geometry() override {
    const sim::FlashGeometry g = drive_.Geometry();
    return {g.BlocksPerChip, g.PagesPerBlock, g.SectorsPerPage};
  }
  std::string Busy() override { return {}; }

 private:
  // A made-up handle; it has to differ from 0 and -1, which mean that opening failed.
  static constexpr platform::DeviceHandle kHandle = 1;
  platform::ScsiResult Execute(platform::DeviceHandle device,
                               const platform::ScsiRequest& request) override {
    if (device != kHandle) return platform::ScsiResult::OsFailure(EBADF);
    return drive_.Execute(request);
  }

  sim::VirtualDrive& drive_;
};

}  // namespace

// The target keeps a reference, so the drive must outlive it.
std::unique_ptr<FlashBrowserTarget> VirtualDriveTarget(sim::VirtualDrive& drive) {
  return std::make_unique<DriveTarget>(drive);
}

std::unique_ptr<FlashBrowserTarget> SlotZeroTarget(Station& station) {
  return std::make_unique<SlotZero>(station);
}

// Counts in sectors, not bytes. With 128 pages of 16 sectors, block 2 page 3 is (2 * 128 + 3) * 16
// = 4144. A page number past the block's end gives an address in the next block, which Prepare and
// ReadPages make use of.
uint64_t FlashPageAddress(const FlashBrowserGeometry& g, uint32_t global_block, uint32_t page) {
  return ((uint64_t{global_block} * g.PagesPerBlock) + page) * g.SectorsPerPage;
}

FlashBrowser::FlashBrowser() : buffer_(kFlashBrowserBufferBytes, 0) {}

// Runs every check before opening the device, so a refused edit neither opens it nor sends a
// browser command. The busy test comes first, before the geometry is read.
bool FlashBrowser::Prepare(FlashBrowserTarget& target, const FlashBrowserEdits& edits,
                           bool needs_buffer, Place* place, FlashBrowserResult* result) {
  std::string busy = target.Busy();
  if (!busy.empty()) {
    result->Error = busy;
    return false;
  }
  if (!ParseEdit(edits.Chip, "ChipNo", 0xFF, &place->Chip, &result->Error) ||
      !ParseEdit(edits.Block, "BlkNo", 0xFFFF, &place->Block, &result->Error) ||
      !ParseEdit(edits.Page, "PageNo", 0xFF, &place->Page, &result->Error) ||
      !ParseEdit(edits.Count, "PageCount", 0xFFFF, &place->Count, &result->Error)) {
    return false;
  }
  const FlashBrowserGeometry g = target.Geometry();
  place->Geometry = g;
  // Without a flash type a write would erase a block and write nothing back.
  if (g.BlocksPerChip == 0 || g.PagesPerBlock == 0 || g.SectorsPerPage == 0) {
    result->Error = "the drive has no flash type yet (identify it first)";
    return false;
  }
  // Reads and writes need room for a whole block; erases move no page data and skip this. 128
  // pages of 8 sectors are 524288 bytes and just fit, while 256 such pages are refused.
  if (needs_buffer &&
      uint64_t{g.PagesPerBlock} * g.SectorsPerPage * kSectorBytes > kFlashBrowserBufferBytes) {
    result->Error = "a block of this flash type (" + std::to_string(g.PagesPerBlock) +
                    " pages of " + std::to_string(g.SectorsPerPage) +
                    " sectors) does not fit the browser's 512 KiB buffer";
    return false;
  }
  if (place->Block >= g.BlocksPerChip) {
    result->Error = "BlkNo " + std::to_string(place->Block) + " is beyond the chip's " +
                    std::to_string(g.BlocksPerChip) + " blocks";
    return false;
  }
  if (place->Page >= g.PagesPerBlock) {
    result->Error = "PageNo " + std::to_string(place->Page) + " is beyond the block's " +
                    std::to_string(g.PagesPerBlock) + " pages";
    return false;
  }
  // Blocks are numbered through all chips: chip 2, block 5 at 4096 blocks a chip is 8197. The
  // limit below is what lets the erase calls narrow this number to 16 bits without loss.
  const uint64_t global = uint64_t{place->Chip} * g.BlocksPerChip + place->Block;
  if (global > kMaxGlobalBlock) {
    result->Error = "chip " + std::to_string(place->Chip) + " block " +
                    std::to_string(place->Block) + " is beyond the commands' block numbers";
    return false;
  }
  place->GlobalBlock = static_cast<uint32_t>(global);
  // Tests the address just past the block's last page, so the address of each page inside the
  // block fits too.
  if (FlashPageAddress(g, place->GlobalBlock, g.PagesPerBlock) >
      std::numeric_limits<uint32_t>::max()) {
    result->Error = "the block's sector address does not fit the commands' 32 bits";
    return false;
  }
  // Too large a count is lowered, not refused, and the new text is handed back for the edit.
  // Together with the buffer check this keeps ReadPages within the buffer. A count of 0 passes and
  // reads nothing.
  if (place->Count > g.PagesPerBlock) {
    place->Count = g.PagesPerBlock;
    result->ClampedCount = std::to_string(g.PagesPerBlock);
  }
  place->Handle = target.Open();
  if (!platform::IsOpen(place->Handle)) {
    result->Error = "the drive's device cannot be opened";
    return false;
  }
  result->Address = static_cast<uint32_t>(FlashPageAddress(g, place->GlobalBlock, place->Page));
  return true;
}

// Fills the buffer from its start, whichever page the edits name, with one command a page. That
// way the pages before a failure are kept.
bool FlashBrowser::ReadPages(FlashBrowserTarget& target, const Place& place,
                             FlashBrowserResult* result) {
  const FlashBrowserGeometry& g = place.Geometry;
  const uint32_t page_bytes = g.SectorsPerPage * kSectorBytes;
  for (uint32_t i = 0; i < place.Count; ++i) {
    // Pages after the block's last run on into the next block, as the addresses do.
    const uint64_t address = FlashPageAddress(g, place.GlobalBlock, place.Page + i);
    int32_t status =
        ReadFlashPages(target.Io(), place.Handle, 0, static_cast<uint32_t>(address), kSectorBytes,
                       static_cast<int32_t>(page_bytes), buffer_.data() + i * page_bytes, 0,
                       kFlashBrowserTimeoutSeconds, kEccOn);
    if (status != 0) {
      result->Error =
          StatusError(("reading page " + std::to_string(place.Page + i)).c_str(), status);
      // Only the complete pages before the failed one are shown: a failure at i = 3 with 4096-byte
      // pages gives 12288.
      result->Shown = std::size_t{i} * page_bytes;
      return false;
    }
  }
  result->Shown = std::size_t{place.Count} * page_bytes;
  return true;
}

FlashBrowserResult FlashBrowser::Read(FlashBrowserTarget& target, const FlashBrowserEdits& edits) {
  FlashBrowserResult result;
  Place place;
  if (!Prepare(target, edits, true, &place, &result)) return result;
  result.Ok = ReadPages(target, place, &result);
  return result;
}

// Erases first, because NAND pages can be programmed only after an erase. The read-back goes into
// the same buffer, so afterwards its start holds the pages the edits name: with page 5 and count
// 1, the first page of the buffer is then page 5's data.
FlashBrowserResult FlashBrowser::Write(FlashBrowserTarget& target, const FlashBrowserEdits& edits) {
  FlashBrowserResult result;
  Place place;
  if (!Prepare(target, edits, true, &place, &result)) return result;
  const FlashBrowserGeometry& g = place.Geometry;
  if (!EraseOneBlock(target, place, &result)) return result;
  // The whole block from the buffer's start, whatever page the edits name.
  const uint32_t page_bytes = g.SectorsPerPage * kSectorBytes;
  for (uint32_t i = 0; i < g.PagesPerBlock; ++i) {
    const uint64_t address = FlashPageAddress(g, place.GlobalBlock, i);
    const int32_t status = WriteFlashPages(
        target.Io(), place.Handle, 0, static_cast<uint32_t>(address), kSectorBytes,
        static_cast<int32_t>(page_bytes), buffer_.data() + std::size_t{i} * page_bytes, 0,
        kFlashBrowserTimeoutSeconds);
    // A failure here leaves the block erased and written only in part; Erased stays 1 and Ok
    // false, and nothing is read back.
    if (status != 0) {
      result.Error = StatusError(("writing page " + std::to_string(i)).c_str(), status);
      return result;
    }
  }
  // Ok tells that the read commands succeeded; the bytes are not compared with those written.
  result.Ok = ReadPages(target, place, &result);
  return result;
}

FlashBrowserResult FlashBrowser::EraseBlock(FlashBrowserTarget& target,
                                            const FlashBrowserEdits& edits) {
  FlashBrowserResult result;
  Place place;
  if (!Prepare(target, edits, false, &place, &result)) return result;
  // Prepare set the address of the page in the edits; an erase takes the whole block, so the
  // block's first page is reported instead. The page edit must still be valid.
  result.Address = static_cast<uint32_t>(FlashPageAddress(place.Geometry, place.GlobalBlock, 0));
  result.Ok = EraseOneBlock(target, place, &result);
  return result;
}

// Shared by Write and EraseBlock. It relies on Prepare having limited the global block to 16 bits.
bool FlashBrowser::EraseOneBlock(FlashBrowserTarget& target, const Place& place,
                                 FlashBrowserResult* result) {
  const int32_t status =
      EraseFlashBlocks(target.Io(), place.Handle, 0, static_cast<uint16_t>(place.GlobalBlock), 1);
  if (status != 0) {
    result->Error = StatusError("erasing the block", status);
    return false;
  }
  result->Erased = 1;
  return true;
}

// Erases block by block, so a stop or a failure leaves the earlier blocks erased, with their
// number in Erased.
FlashBrowserResult FlashBrowser::EraseChip(
    FlashBrowserTarget& target, const FlashBrowserEdits& edits,
    const std::function<bool(uint32_t, uint32_t)>& progress) {
  FlashBrowserResult result;
  Place place;
  // The block edit does not matter here; the chip's own blocks are checked below.
  FlashBrowserEdits chip_only = edits;
  // Zeros keep leftover text in these two edits from failing the checks. The count edit is still
  // parsed.
  chip_only.Block = "0";
  chip_only.Page = "0";
  if (!Prepare(target, chip_only, false, &place, &result)) return result;
  const uint32_t blocks = place.Geometry.BlocksPerChip;
  const uint64_t first = uint64_t{place.Chip} * blocks;
  // Prepare checked only the chip's block 0; this checks its last. Chip 13 with 5000 blocks begins
  // at 65000, which passes there, but ends at 69999 and is refused here before anything is erased.
  if (first + blocks - 1 > kMaxGlobalBlock) {
    result.Error =
        "chip " + std::to_string(place.Chip) + "'s blocks are beyond the commands' block numbers";
    return result;
  }
  for (uint32_t i = 0; i < blocks; ++i) {
    // Asked before each block with the number already done, so false on the first call erases
    // nothing.
    if (progress && !progress(i, blocks)) {
      result.Error =
          "stopped after " + std::to_string(i) + " of " + std::to_string(blocks) + " blocks";
      return result;
    }
    int32_t status =
        EraseFlashBlocks(target.Io(), place.Handle, 0, static_cast<uint16_t>(first + i), 1);
    if (status != 0) {
      // Names the block within the chip, not the global number sent in the command.
      result.Error = StatusError(("erasing block " + std::to_string(i)).c_str(), status);
      return result;
    }
    ++result.Erased;
  }
  // Reports completion; the answer is ignored, as nothing is left to stop.
  if (progress) progress(blocks, blocks);
  result.Ok = true;
  return result;
}

std::string HexDumpText(const uint8_t* data, std::size_t size, uint64_t first_offset) {
  std::string out;
  // A full row with an eight-digit offset takes 76 characters, so this normally saves regrowing
  // the string; longer offsets still work.
  out.reserve(size / 16 * 78 + 80);
  char line[96];
  for (std::size_t row = 0; row < size; row += 16) {
    int n = std::snprintf(line, sizeof line, "%08llX ",
                          static_cast<unsigned long long>(first_offset + row));
    out.append(line, static_cast<std::size_t>(n));
    const std::size_t end = std::min(size, row + 16);
    // Goes through all sixteen places even in a short last row, padding the missing bytes so that
    // the text column stays aligned: 20 bytes give a second row of 4 values and 12 blanks.
    for (std::size_t i = row; i < row + 16; ++i) {
      if (i < end) {
        n = std::snprintf(line, sizeof line, " %02X", data[i]);
        out.append(line, static_cast<std::size_t>(n));
      } else {
        out += "   ";
      }
    }
    out += "  ";
    for (std::size_t i = row; i < end; ++i) {
      // Bytes outside printable ASCII become dots, so that control characters cannot break the
      // lines.
      out += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
    }
    out += '\n';
  }
  return out;
}

}  // namespace tamblin
