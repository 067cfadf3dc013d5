#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scsi.h"

// The flash browser without its widgets: raw pages of one drive's NAND read into a 512 KiB
// page buffer, a whole block written back from it, a block or a chip erased. The window
// runs it on slot 0's drive; `tamblin flash` on one drive of a bay.
namespace tamblin {

class Station;
namespace sim {
class VirtualDrive;
}

inline constexpr std::size_t kFlashBrowserBufferBytes = 524288;
inline constexpr uint32_t kFlashBrowserTimeoutSeconds = 30;

struct FlashBrowserGeometry {
  uint32_t BlocksPerChip = 0;   // B
  uint32_t PagesPerBlock = 0;   // P
  uint32_t SectorsPerPage = 0;  // S
};

// Where the browser's commands go.
class FlashBrowserTarget {
 public:
  virtual ~FlashBrowserTarget() = default;
  virtual platform::ScsiPassThrough& Io() = 0;
  // The device's handle, opened when it is not open yet; -1 or 0 when it cannot be.
  virtual platform::DeviceHandle Open() = 0;
  virtual FlashBrowserGeometry Geometry() = 0;
  // Why nothing may be sent now (the drive is being produced); empty when it may.
  virtual std::string Busy() = 0;
};

// Slot 0's drive of a station: its device handle and path, the geometry detection copied
// into it, and a refusal while the slot runs. Call it on the station thread, where runs
// are started, so that none can start between the check and the commands.
std::unique_ptr<FlashBrowserTarget> SlotZeroTarget(Station& station);

// One virtual drive, for engineers without a window: the geometry of its own flash (its
// first area), never busy.
std::unique_ptr<FlashBrowserTarget> VirtualDriveTarget(sim::VirtualDrive& drive);

// The four edits as typed.
struct FlashBrowserEdits {
  std::string Chip = "0";
  std::string Block = "0";
  std::string Page = "0";
  std::string Count = "1";
};

struct FlashBrowserResult {
  bool Ok = false;
  std::string Error;  // what went wrong; the buffer keeps what was read before it
  // The count edit's new text when the count was clamped to the pages of a block.
  std::optional<std::string> ClampedCount;
  uint32_t Address = 0;   // sector address of the first page read (or of the block erased)
  std::size_t Shown = 0;  // bytes from the buffer's start to show
  uint32_t Erased = 0;    // blocks erased
};

class FlashBrowser {
 public:
  FlashBrowser();

  // Reads `count` pages (at most a block's) from chip, block, page into the buffer's start.
  FlashBrowserResult Read(FlashBrowserTarget& target, const FlashBrowserEdits& edits);
  // Erases the block, writes all its pages from the buffer's start and reads back the pages
  // the edits name. Stops at the first command that fails.
  FlashBrowserResult Write(FlashBrowserTarget& target, const FlashBrowserEdits& edits);
  // Erases the block that chip and block name.
  FlashBrowserResult EraseBlock(FlashBrowserTarget& target, const FlashBrowserEdits& edits);
  // Erases every block of the chip the edits name. `progress` hears (done, total) and may
  // return false to stop.
  FlashBrowserResult EraseChip(FlashBrowserTarget& target, const FlashBrowserEdits& edits,
                               const std::function<bool(uint32_t, uint32_t)>& progress = {});

  std::vector<uint8_t>& Buffer() { return buffer_; }
  const std::vector<uint8_t>& Buffer() const { return buffer_; }

 private:
  struct Place {
    uint32_t Chip = 0, Block = 0, Page = 0, Count = 0;
    uint32_t GlobalBlock = 0;
    FlashBrowserGeometry Geometry;
    platform::DeviceHandle Handle = 0;
  };
  // Checks the target and the edits and opens the device; an error leaves `result` failed.
  bool Prepare(FlashBrowserTarget& target, const FlashBrowserEdits& edits, bool needs_buffer,
               Place* place, FlashBrowserResult* result);
  bool ReadPages(FlashBrowserTarget& target, const Place& place, FlashBrowserResult* result);
  // Erases the place's block; false with the error in *result.
  bool EraseOneBlock(FlashBrowserTarget& target, const Place& place, FlashBrowserResult* result);

  std::vector<uint8_t> buffer_;
};

// The sector address of page `page` of global block `global_block`.
uint64_t FlashPageAddress(const FlashBrowserGeometry& g, uint32_t global_block, uint32_t page);

// Lines of a hex dump: offset, sixteen bytes in hex, the printable ones as text.
std::string HexDumpText(const uint8_t* data, std::size_t size, uint64_t first_offset = 0);

}  // namespace tamblin
