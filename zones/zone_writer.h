#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "station/run_context.h"
#include "station/status.h"

// The zone writer: gives each public zone of a slot's drive its content, a fresh FAT file
// system or, for a CD-ROM first zone, the ISO image of the settings, laid block by block
// on the physical blocks the mapping table names. Runs on the slot's worker, beside other
// slots' zone writers, as the run's plan has them.
namespace tamblin {

// The FAT image file of a zone (1 to 3): "FS" + slot as three digits + zone - 1 + ".fat"
// in the system's temporary folder.
std::filesystem::path ZoneImagePath(const std::filesystem::path& temp_folder, int slot, int zone);

// The CD-ROM image that the IsoPath setting names. The settings page stores it as Windows
// writes it (".\autoplay\x.iso"): backslashes are separators, and a relative path is taken
// from the station folder, not from the current directory. An absolute path is used as it is.
std::filesystem::path IsoImagePath(const std::filesystem::path& station_folder,
                                   std::string_view iso_path);

// Makes and writes the file systems of every zone. Returns 0, or the failing zone's status
// (its text on the bar); later zones are then not written.
Status CreateFileSystems(RunContext& run);

// Writes an image file to the zone from its first logical sector, block by block, each
// block erased and then written and read back in chunks of at most 128 sectors, with up to
// five attempts per block. `zone_sectors` bounds the image: a larger one would be written
// past the zone's end and is refused with kMsgImageTooLarge. `zone_count` scales the progress.
int32_t WriteImageToZone(RunContext& run, const std::filesystem::path& image, uint32_t first_sector,
                         uint64_t zone_sectors, int zone_count);

}  // namespace tamblin
