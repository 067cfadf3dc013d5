/*
 * Fills the zones of a drive in order, each from an image file. WriteZones takes the ISO image for
 * a CD-ROM first zone and otherwise has TFAT build a FAT image in the temporary folder;
 * WriteImageToZone then lays the file on flash through the slot's mapping table. Logical sectors
 * run on across zones, so each zone starts where the previous one's full size ends. The first
 * failure ends the run of zones, with its message already shown where it arose.
 */
#include "zones/zone_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "controller/flash_commands.h"
#include "station/status_text.h"
#include "volume/tfat.h"

namespace tamblin {

namespace {

constexpr int kAttempts = 5;
constexpr uint32_t kMaxChunkSectors = 128;

// Hands the status back so that a failing path can show its text, reset the bar and return in one
// statement.
int32_t Show(RunContext& run, std::string_view text, TextColour colour, int32_t status) {
  ShowStatusText(run, text, colour);
  run.SetPosition(0);
  return status;
}

}  // namespace

// Slot and zone are both in the name, so slots working side by side do not share a file: slot 12,
// zone 3 gives "FS0122.fat".
std::filesystem::path ZoneImagePath(const std::filesystem::path& temp_folder, int slot, int zone) {
  std::string number = std::to_string(slot);
  if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
  return temp_folder / ("FS" + number + std::to_string(zone - 1) + ".fat");
}

std::filesystem::path IsoImagePath(const std::filesystem::path& station_folder,
                                   std::string_view iso_path) {
  // Nothing named stays nothing: opening it fails as a missing image does.
  if (iso_path.empty() || iso_path.front() == '/') return std::filesystem::path(iso_path);
  // A path starting with '/' has already returned, so its backslashes stay untouched. Here
  // ".\autoplay\x.iso" becomes "./autoplay/x.iso", and normalising drops the leading dot.
  std::string path(iso_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.front() == '/') return path;  // rooted the Windows way
  return station_folder / std::filesystem::path(path).lexically_normal();
}

int32_t WriteImageToZone(RunContext& run, const std::filesystem::path& image, uint32_t first_sector,
                         uint64_t zone_sectors, int zone_count) {
  SlotContext& slot = run.Slot();
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(image, ec);
  std::ifstream in(image, std::ios::binary);
  if (ec || !in) {
    return Show(run, run.Message(kMsgOpenFileError), TextColour::Red, kMsgOpenFileError);
  }
  // An empty image must leave here: it would make `chunk` 0 and the division for
  // `chunks_per_block` a division by zero.
  if (size == 0) return 0;
  const uint64_t image_sectors = (size + 511) / 512;
  // Tested before the first erase, so a refused image leaves the zone's blocks as they were.
  if (image_sectors > zone_sectors) {
    const std::string name = image.filename().string();
    return Show(
        run,
        FormatText(run.Message(kMsgImageTooLarge),
                   {name, static_cast<int64_t>(image_sectors), static_cast<int64_t>(zone_sectors)}),
        TextColour::Red, kMsgImageTooLarge);
  }

  const uint32_t spb =
      uint32_t{slot.FlashTypeCopy.PagesPerBlock()} * slot.FlashTypeCopy.SectorsPerPage();
  const uint32_t chunk =
      static_cast<uint32_t>(std::min<uint64_t>({image_sectors, spb, kMaxChunkSectors}));
  // Rounded up: a block of 1024 sectors takes eight chunks of 128. An image smaller than a chunk's
  // limit sets the chunk to its own size.
  const uint32_t chunks_per_block = (spb + chunk - 1) / chunk;
  // No zones on the page still means one zone's worth of bar.
  const double scale = 100.0 / (zone_count > 0 ? zone_count : 1);
  std::vector<uint8_t> data(size_t{chunk} * 512);
  std::vector<uint8_t> back(data.size());
  platform::ScsiPassThrough& io = run.Devices();

  uint64_t c = first_sector;
  for (;;) {
    if (run.StopAsked()) {
      return Show(run, run.Message(kMsgCancel), TextColour::Purple, kMsgCancel);
    }
    // `c` counts sectors across the whole drive, so with 1024 sectors per block sector 5120 lies
    // in logical block 5. The first sector must fall on a block boundary, because writing always
    // begins at the start of the physical block.
    const uint64_t logical = c / spb;
    if (logical >= slot.MappingTable.size()) {
      // The zone sizes came from the same table: this cannot happen unless they disagree.
      return Show(run, run.Message(kMsgFilesVerifyError), TextColour::Red, kMsgFilesVerifyError);
    }
    const uint32_t physical = slot.MappingTable[logical];
    // File position and sector count are remembered so that each attempt replays the same block
    // from its beginning.
    const std::streampos block_start = in.tellg();
    const uint64_t c_start = c;
    bool written = false;
    bool at_end = false;
    for (int attempt = 0; attempt < kAttempts && !written; ++attempt) {
      // A previous attempt may have hit the end of the file, and seeking does nothing while the
      // stream is marked failed.
      in.clear();
      in.seekg(block_start);
      c = c_start;
      // Flash pages have to be erased before they are written again, so one bad chunk repeats the
      // whole block. A failed erase uses up an attempt as well.
      if (EraseFlashBlocks(io, slot.DeviceHandle, 0, static_cast<uint16_t>(physical), 1) != 0) {
        continue;
      }
      bool ok = true;
      for (uint32_t j = 0; j < chunks_per_block && ok; ++j) {
        // With two zones, halfway through an image shows 25 on the first zone. A retry sets `c`
        // back, and the bar with it.
        run.SetPosition(static_cast<int>(static_cast<double>(c - first_sector) * 512.0 /
                                         static_cast<double>(size) * scale));
        std::fill(data.begin(), data.end(), 0);
        in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
        auto got = static_cast<uint32_t>(in.gcount());
        // The image ended exactly with the previous chunk; `ok` is still true, so the block counts
        // as written.
        if (got == 0) {
          at_end = true;
          break;
        }
        const uint32_t sectors = (got + 511) / 512;
        c += sectors;
        // A short last piece goes out as whole sectors, padded with zeros.
        const auto bytes = static_cast<int32_t>(sectors * 512);
        const uint32_t address = physical * spb + j * chunk;
        // The order matters: write, read back, compare, stopping at the first failure. Only
        // `bytes` are compared, since the rest of `back` may hold an earlier chunk.
        if (WriteFlashPages(io, slot.DeviceHandle, 0, address, 512, bytes, data.data(), 0, 5) !=
                0 ||
            ReadFlashPages(io, slot.DeviceHandle, 0, address, 512, bytes, back.data(), 0, 5,
                           kEccOn) != 0 ||
            std::memcmp(data.data(), back.data(), static_cast<std::size_t>(bytes)) != 0) {
          ok = false;
        }
        if (got < data.size()) {
          at_end = true;
          break;
        }
      }
      written = ok;
    }
    if (!written) {
      return Show(run, run.Message(kMsgFilesVerifyError), TextColour::Red, kMsgFilesVerifyError);
    }
    // Peeking catches an image that ends exactly on a block boundary; without it the next block
    // would be erased with nothing left to write.
    if (at_end || in.peek() == std::char_traits<char>::eof()) return 0;
  }
}

namespace {

int32_t WriteZones(RunContext& run) {
  SlotContext& slot = run.Slot();
  // The zones are written as the run's plan has them.
  const ProductionOptions& options = run.Plan().Options;
  const uint64_t spb =
      uint64_t{slot.FlashTypeCopy.PagesPerBlock()} * slot.FlashTypeCopy.SectorsPerPage();
  const uint64_t sectors[3] = {slot.Zone1Blocks * spb, slot.Zone2Blocks * spb,
                               slot.Zone3Blocks * spb};
  const std::string labels[3] = {options.Zone1Label(), options.Zone2Label(), options.Zone3Label()};
  const int zone_count = options.ZoneCount();
  uint64_t first = 0;
  for (int zone = 1; zone <= 3; ++zone) {
    const uint64_t zone_sectors = sectors[zone - 1];
    std::filesystem::path image;
    // This comes before the test for an empty zone, so a CD-ROM zone without blocks still reaches
    // WriteImageToZone, which refuses a non-empty image as too large.
    if (zone == 1 && options.Zone1Type() == 133) {
      image = IsoImagePath(run.Plan().Folder, options.IsoPath());
    } else {
      if (zone_sectors == 0) continue;
      const std::filesystem::path temp = run.System().TempFolder();
      if (temp.empty()) {
        return Show(run, run.Message(kMsgOpenFileError) + run.Message(kMsgNoTemporaryFolder),
                    TextColour::Red, kMsgOpenFileError);
      }
      image = ZoneImagePath(temp, run.SlotIndex(), zone);
      uint8_t boot_mode = zone == 1 && options.Bootable() ? options.BootType() : 4;
      TFAT fat(static_cast<uint32_t>(std::min<uint64_t>(zone_sectors, UINT32_MAX)), image,
               boot_mode, labels[zone - 1].c_str(), 512);
      // A scratch image of this run: no need to wait for the disk.
      fat.CreateImage({.Durable = false});
      std::error_code ec;
      uint64_t bytes = std::filesystem::file_size(image, ec);
      // Capped at what is left, so the subtraction cannot go below zero. Only FAT images are
      // deducted, not the ISO image.
      if (!ec) slot.DiskSizeBytes -= std::min<uint64_t>(bytes, slot.DiskSizeBytes);
    }
    if (int32_t status =
            WriteImageToZone(run, image, static_cast<uint32_t>(first), zone_sectors, zone_count)) {
      return status;
    }
    // Advances by the zone's size, not the image's, which keeps the next start on a block
    // boundary: after 100 blocks of 1024 sectors it is 102400.
    first += zone_sectors;
  }
  return 0;
}

}  // namespace

Status CreateFileSystems(RunContext& run) { return Status::Of(WriteZones(run)); }

}  // namespace tamblin
