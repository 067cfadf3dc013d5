/*
 * Hands out the embedded boot sectors and DOS files, and merges the built-in files with
 * replacements from a station's folder. Image finds an embedded image by name for the other
 * functions. StationDosFiles starts from the built-in set and overwrites the entries whose names
 * turn up in the folder, after ReadStationFile has checked and loaded each one.
 */
#include "volume/dos/dos_files.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "volume/dos/dos_images.h"

namespace tamblin {

namespace {

namespace fs = std::filesystem;

// Station files larger than this are surely not DOS system files.
constexpr std::uintmax_t kMaxStationFileSize = 16u << 20;

// The size test comes first because std::equal is given no end for b and would run past a shorter
// one. The casts keep negative char values away from toupper.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::span<const uint8_t> Image(std::string_view name) {
  for (int i = 0; i < dos_internal::kImageCount; ++i) {
    const dos_internal::EmbeddedImage& image = dos_internal::kImages[i];
    if (SameName(image.Name, name)) return {image.Bytes, image.Size};
  }
  return {};
}

bool ReadStationFile(const fs::path& path, std::vector<uint8_t>* content, std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    *error = "not a regular file: " + path.string();
    return false;
  }
  std::uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    *error = "cannot read " + path.string() + ": " + ec.message();
    return false;
  }
  if (size == 0) {
    *error = "empty DOS file: " + path.string();
    return false;
  }
  if (size > kMaxStationFileSize) {
    *error = "DOS file larger than 16 MB: " + path.string();
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  content->resize(static_cast<std::size_t>(size));
  // A file that could not be opened fails here too, as does one that shrank after its size was
  // taken.
  if (!in.read(reinterpret_cast<char*>(content->data()), static_cast<std::streamsize>(size))) {
    *error = "cannot read " + path.string();
    return false;
  }
  return true;
}

}  // namespace

std::span<const uint8_t, kBootSectorSize> BootSectorTemplate(BootSectorKind kind) {
  // The FAT32 image holds the boot sector and the second boot-code sector back to back.
  std::span<const uint8_t> image =
      Image(kind == BootSectorKind::Fat12And16 ? "boot_fat16.bin" : "boot_fat32.bin");
  // The second sector starts at byte 512, so the FAT32 image must hold at least 1024 bytes.
  std::size_t offset = kind == BootSectorKind::Fat32Second ? kBootSectorSize : 0;
  return image.subspan(offset).first<kBootSectorSize>();
}

std::span<const uint8_t> BuiltInDosFile(std::string_view name) {
  // Only listed names reach Image, so "boot_fat16.bin" gives an empty span here although Image
  // knows it.
  for (std::string_view known : kDosFileNames) {
    if (SameName(known, name)) return Image(known);
  }
  return {};
}

bool StationDosFiles(const fs::path& station_folder, std::vector<DosFile>* files,
                     std::string* error) {
  // The list grows in result and is moved out only on success, so a failure at any step leaves
  // *files empty.
  files->clear();
  std::vector<DosFile> result;
  for (std::string_view name : kDosFileNames) {
    std::span<const uint8_t> built_in = Image(name);
    result.push_back({std::string(name), {built_in.begin(), built_in.end()}, {}});
  }

  fs::path folder = station_folder / kStationDosFolder;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    *files = std::move(result);
    return true;
  }
  fs::directory_iterator it(folder, ec);
  if (ec) {
    *error = "cannot list " + folder.string() + ": " + ec.message();
    return false;
  }
  // A failed increment yields the end iterator, so the loop stops and the check after it reports
  // the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string entry = it->path().filename().string();
    auto match = std::find_if(result.begin(), result.end(),
                              [&](const DosFile& f) { return SameName(f.Name, entry); });
    if (match == result.end()) continue;
    // A set Source means the entry was already replaced: a case-sensitive file system can hold
    // both io.sys and IO.SYS.
    if (!match->Source.empty()) {
      *error = "two files named " + match->Name + " in " + folder.string();
      return false;
    }
    if (!ReadStationFile(it->path(), &match->Content, error)) return false;
    match->Source = it->path();
  }
  if (ec) {
    *error = "cannot list " + folder.string() + ": " + ec.message();
    return false;
  }
  *files = std::move(result);
  return true;
}

}  // namespace tamblin
