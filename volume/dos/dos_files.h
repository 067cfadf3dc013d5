#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Tamblin DOS: the boot code of the three boot-sector templates and the DOS system files
// that make a bootable drive, built from the nasm sources in this folder.
namespace tamblin {

inline constexpr std::size_t kBootSectorSize = 512;

enum class BootSectorKind {
  Fat12And16,  // FAT12/16 boot sector (jump 0xEB 0x3C 0x90)
  Fat32,       // FAT32 boot sector (jump 0xEB 0x58 0x90)
  Fat32Second  // second FAT32 boot-code sector, volume sector 2 (backup at 8)
};

// The 512-byte template of this kind, ending 0x55 0xAA. The BPB fields hold template values
// (volume ids 0x001B9622 and 0x265C1ED4); the volume builder fills the others in its copy.
std::span<const uint8_t, kBootSectorSize> BootSectorTemplate(BootSectorKind kind);

// The file names of the seven DOS system files, in the order they are copied to a drive.
inline constexpr std::string_view kDosFileNames[] = {
    "IO.SYS", "MSDOS.SYS", "COMMAND.COM", "FDISK.EXE", "HIMEM.SYS", "MSCDEX.EXE", "OAKCDROM.SYS"};

// The built-in content of the DOS file of this name (any case); empty for another name.
std::span<const uint8_t> BuiltInDosFile(std::string_view name);

struct DosFile {
  std::string Name;  // as in kDosFileNames
  std::vector<uint8_t> Content;
  std::filesystem::path Source;  // the station's file, or empty for the built-in one
};

// Name of the station's folder whose files replace the built-in DOS files.
inline constexpr const char* kStationDosFolder = "dos";

// The seven DOS files a station uses, in copy order: a file of the same name (any case) in
// the folder "dos" of the station folder replaces the built-in one. A replacement that
// cannot be read, is not a regular file or is empty is an error: returns false with the
// reason in *error, leaving *files empty, so that no drive is made with a file the station
// did not mean.
bool StationDosFiles(const std::filesystem::path& station_folder, std::vector<DosFile>* files,
                     std::string* error);

}  // namespace tamblin
