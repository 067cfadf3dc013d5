// Tamblin DOS: the embedded images, the station's replacements, the `dos files` command, and
// real boots in QEMU of FAT volumes made by mkfs.fat and mcopy (not by our FAT code).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_order.h"
#include "volume/dos/dos_files.h"

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace tamblin {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using ::tamblin::testing::ReadAll;
using ::tamblin::testing::ReadText;
using ::tamblin::testing::TempDir;
using ::tamblin::testing::WriteAll;

// ------------------------------------------------------------------ helpers

void WriteText(const fs::path& path, const std::string& text) {
  WriteAll(path, Bytes(text.begin(), text.end()));
}

Bytes ToBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

using ::tamblin::testing::RunTool;
using ::tamblin::testing::Spawn;

// Tries each piece of PATH between colons, joined with the name, until access() reports one as
// executable. An unset PATH falls back to /usr/bin:/bin. The loop runs while start <= size so that
// an empty last piece after a trailing colon is tried too; it gives the bare name, which is looked
// up in the current directory.
bool ToolExists(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The station's own start-up files, with a few lines more that the boot test looks for.
// The last line runs only when every line before it has run.
const char* const kConfigSys =
    "device=himem.sys /testmem:off\r\n"
    "device=a:\\oakcdrom.sys /d:mscd000\r\n"
    "files=30\r\n"
    "buffers=10\r\n";
// Covers in turn a program started through lh, two internal commands, an external program and a
// name that does not exist. The final echo therefore also shows that an unknown command does not
// stop the batch file.
const char* const kAutoexecBat =
    "@echo off\r\n"
    "lh a:\\mscdex.exe /d:mscd000\r\n"
    "ver\r\n"
    "dir\r\n"
    "fdisk\r\n"
    "nosuch\r\n"
    "echo AUTOEXEC.BAT ran to its end\r\n";
// Must match the text echoed by the last batch line: the boot test waits for it and looks for the
// prompt only after it.
const char* const kAutoexecMarker = "AUTOEXEC.BAT ran to its end";

struct VolumeSpec {
  const char* Name;
  int FatBits;
  int SizeKb;
  bool Floppy;  // boot as drive A: (BIOS CHS services only) instead of a hard disk (LBA)
  std::vector<std::string> MkfsOptions;
  // behind a partition table: the volume starts at sector 63 and a master boot record
  // starts its boot sector
  bool Partitioned = false;
};

// Counted in sectors. It equals the -h 63 given to mkfs.fat for the partitioned volumes, so their
// hidden-sector count matches their real place on the disk, and the boot test expects "start 63"
// from FDISK. Change all of them together.
constexpr std::size_t kPartitionStart = 63;

// GoogleTest finds this function by argument-dependent lookup and prints the name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const VolumeSpec& spec, std::ostream* os) { *os << spec.Name; }

// Writes our boot code into the image, keeping the BPB mkfs.fat wrote.
void InstallBootCode(const fs::path& image, int fat_bits) {
  Bytes disk = ReadAll(image);
  // The fixed sector numbers written below go up to 8, so 16 sectors cover them.
  ASSERT_GE(disk.size(), 16u * kBootSectorSize);
  // Overwrites one sector with a template, except for the bytes from keep_from up to but not
  // including keep_to. Equal bounds, such as 0 and 0, keep nothing.
  auto put = [&](std::size_t sector, BootSectorKind kind, std::size_t keep_from,
                 std::size_t keep_to) {
    std::span<const uint8_t, kBootSectorSize> code = BootSectorTemplate(kind);
    for (std::size_t i = 0; i < kBootSectorSize; ++i) {
      if (i >= keep_from && i < keep_to) continue;
      disk[sector * kBootSectorSize + i] = code[i];
    }
  };
  if (fat_bits == 32) {
    // Bytes 3 to 89 hold the OEM name and the FAT32 BPB, without which the volume could no longer
    // be read. Boot code starts right after them, at 90.
    put(0, BootSectorKind::Fat32, 3, 90);
    // Offset 50 of a FAT32 boot sector gives the sector of its backup copy, and 0 means there is
    // none. The backup gets the same code so that the two do not differ.
    std::size_t backup = LoadLe16(disk.data() + 50);
    if (backup != 0) put(backup, BootSectorKind::Fat32, 3, 90);
    // Offset 14 is the count of reserved sectors, and the first FAT starts right behind them.
    // Sector 8 is written below, so at least 9 must be reserved or the boot code would land in the
    // FAT.
    ASSERT_GT(LoadLe16(disk.data() + 14), 8) << "reserved sectors for the second boot-code sector";
    // The second code sector is stored twice: at 2, and at 8, which is the same distance behind
    // the usual backup boot sector 6.
    put(2, BootSectorKind::Fat32Second, 0, 0);
    put(8, BootSectorKind::Fat32Second, 0, 0);
  } else {
    // The BPB of FAT12 and FAT16 is shorter and ends at byte 61.
    put(0, BootSectorKind::Fat12And16, 3, 62);
  }
  WriteAll(image, disk);
}

// Makes a volume with mkfs.fat, installs the boot code and copies the named files.
void MakeVolume(const fs::path& dir, const VolumeSpec& spec, bool with_io_sys,
                fs::path* image_out) {
  // An ASSERT leaves only the function it stands in, which must return void, so the image path
  // goes out through a pointer. Callers wrap the call in ASSERT_NO_FATAL_FAILURE to avoid booting
  // a half-made image.
  fs::path image = dir / "disk.img";
  fs::path log = dir / "tools.log";
  // With -C mkfs.fat creates the image file itself, and the last argument gives its size in KB, so
  // 1440 makes the image of a 1.44 MB floppy.
  std::vector<std::string> mkfs = {"mkfs.fat", "-C", "-F", std::to_string(spec.FatBits)};
  mkfs.insert(mkfs.end(), spec.MkfsOptions.begin(), spec.MkfsOptions.end());
  mkfs.push_back(image.string());
  mkfs.push_back(std::to_string(spec.SizeKb));
  ASSERT_EQ(RunTool(mkfs, log), 0) << ReadText(log);
  InstallBootCode(image, spec.FatBits);

  fs::path files = dir / "files";
  fs::create_directories(files);
  std::vector<std::string> mcopy = {"mcopy", "-i", image.string()};
  for (std::string_view name : kDosFileNames) {
    // Leaves the boot sector with nothing to load, which is the state the DosNoSystem tests need.
    if (name == "IO.SYS" && !with_io_sys) continue;
    WriteAll(files / name, ToBytes(BuiltInDosFile(name)));
    mcopy.push_back((files / name).string());
  }
  WriteText(files / "CONFIG.SYS", kConfigSys);
  WriteText(files / "AUTOEXEC.BAT", kAutoexecBat);
  mcopy.push_back((files / "CONFIG.SYS").string());
  mcopy.push_back((files / "AUTOEXEC.BAT").string());
  // For mtools, :: is the root directory of the image named with -i. As the last argument it is
  // the target of the copy.
  mcopy.push_back("::");
  ASSERT_EQ(RunTool(mcopy, log), 0) << ReadText(log);
  *image_out = image;
  // The partition table goes on last, because InstallBootCode and mcopy above expect the volume to
  // begin at sector 0 of the image.
  if (!spec.Partitioned) return;

  Bytes volume = ReadAll(image);
  Bytes disk = ReadAll(TAMBLIN_TEST_MBR_PATH);
  ASSERT_EQ(disk.size(), kBootSectorSize);
  // First of the four 16-byte entries of the partition table. Byte 0 marks it as active, byte 4 is
  // the type, bytes 8 to 11 are the start sector and bytes 12 to 15 the number of sectors.
  uint8_t* entry = &disk[446];
  auto sectors = static_cast<uint32_t>(volume.size() / kBootSectorSize);
  entry[0] = 0x80;
  entry[1] = entry[2] = entry[3] = entry[5] = entry[6] = entry[7] = 0xFE;  // CHS unused
  // 0x0C is FAT32 and 0x0E is FAT16, both addressed by LBA; 0x01 is FAT12. The boot test looks for
  // the first two in the output of FDISK.
  entry[4] = spec.FatBits == 32 ? 0x0C : spec.FatBits == 16 ? 0x0E : 0x01;
  // Both numbers are stored low byte first: start 63 becomes 3F 00 00 00, and 131072 sectors (64
  // MB) become 00 00 02 00.
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<uint8_t>(kPartitionStart >> (8 * i));
    entry[12 + i] = static_cast<uint8_t>(sectors >> (8 * i));
  }
  // Zeros fill the gap between the master boot record and the volume, so the volume's first byte
  // lands exactly at sector kPartitionStart.
  disk.resize(kPartitionStart * kBootSectorSize);
  disk.insert(disk.end(), volume.begin(), volume.end());
  WriteAll(image, disk);
}

// The stop condition comes from the test, since a full boot and a refused one end with different
// texts.
template <typename Done>
std::string Boot(const fs::path& dir, const fs::path& image, bool floppy, Done done) {
  return ::tamblin::testing::BootInQemu(dir, image, floppy, done);
}

// A missing tool is a failure and not a skip, so a machine without QEMU cannot pass the boot tests
// unnoticed. The variable set at the end makes mtools skip its plausibility checks of the FAT
// geometry, which several volumes below fill with values that do not fit the drive.
void RequireTools() {
  for (const char* tool : {"qemu-system-i386", "mkfs.fat", "mcopy"}) {
    ASSERT_TRUE(ToolExists(tool)) << tool
                                  << " is missing (Debian: qemu-system-x86, dosfstools, mtools)";
  }
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
}

// ------------------------------------------------------------------ images

TEST(DosImages, BootSectorTemplatesHaveTheirJumpSignatureAndVolumeIds) {
  auto fat16 = BootSectorTemplate(BootSectorKind::Fat12And16);
  auto fat32 = BootSectorTemplate(BootSectorKind::Fat32);
  auto second = BootSectorTemplate(BootSectorKind::Fat32Second);
  // A short jump counts from the byte after it, at offset 2: 0x3C leads to 62 and 0x58 to 90, just
  // past the bytes that InstallBootCode keeps.
  EXPECT_EQ(Bytes(fat16.begin(), fat16.begin() + 3), (Bytes{0xEB, 0x3C, 0x90}));
  EXPECT_EQ(Bytes(fat32.begin(), fat32.begin() + 3), (Bytes{0xEB, 0x58, 0x90}));
  EXPECT_EQ(std::string(fat16.begin() + 3, fat16.begin() + 11), "MSWIN4.1");
  EXPECT_EQ(std::string(fat32.begin() + 3, fat32.begin() + 11), "MSWIN4.1");
  // The volume ID follows directly after the 0x29 that marks it as present, so it is at 39 for
  // FAT12 and FAT16 and at 67 for FAT32.
  EXPECT_EQ(LoadLe32(fat16.data() + 39), 0x001B9622u);
  EXPECT_EQ(LoadLe32(fat32.data() + 67), 0x265C1ED4u);
  EXPECT_EQ(fat16[38], 0x29);
  EXPECT_EQ(fat32[66], 0x29);
  for (auto sector : {fat16, fat32, second}) {
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
  }
  // The FAT32 sector's code does not spill into the second sector's place in the image.
  EXPECT_NE(Bytes(fat32.begin(), fat32.end()), Bytes(second.begin(), second.end()));
}

TEST(DosImages, SevenFilesOfTheirRoles) {
  for (std::string_view name : kDosFileNames) {
    EXPECT_FALSE(BuiltInDosFile(name).empty()) << name;
  }
  // Names are matched without regard to case, and an unknown name gives empty data. Boot sector
  // images and start-up files must not turn up as DOS files.
  EXPECT_EQ(BuiltInDosFile("io.sys").size(), BuiltInDosFile("IO.SYS").size());
  EXPECT_TRUE(BuiltInDosFile("boot_fat16.bin").empty());
  EXPECT_TRUE(BuiltInDosFile("AUTOEXEC.BAT").empty());

  Bytes msdos = ToBytes(BuiltInDosFile("MSDOS.SYS"));
  // In its Windows 9x form MSDOS.SYS is a text of settings, and some programs expect it to be
  // larger than 1024 bytes.
  EXPECT_GT(msdos.size(), 1024u);
  EXPECT_NE(std::string(msdos.begin(), msdos.end()).find("[Options]"), std::string::npos);

  // EXE programs: an MZ header whose page count matches the file.
  for (const char* exe : {"FDISK.EXE", "MSCDEX.EXE"}) {
    Bytes b = ToBytes(BuiltInDosFile(exe));
    ASSERT_GE(b.size(), 32u) << exe;
    EXPECT_EQ(b[0], 'M') << exe;
    EXPECT_EQ(b[1], 'Z') << exe;
    // The page count includes a partly filled last page, and the word at 2 says how many bytes of
    // that page are used, with 0 for a full one. Three pages with 100 bytes in the last make 2 *
    // 512 + 100 = 1124.
    std::size_t pages = LoadLe16(b.data() + 4), last = LoadLe16(b.data() + 2);
    EXPECT_EQ((pages - 1) * 512 + (last == 0 ? 512 : last), b.size()) << exe;
  }
  // Device drivers: a header ending the chain, with strategy and interrupt entries inside.
  for (const char* sys : {"HIMEM.SYS", "OAKCDROM.SYS"}) {
    Bytes b = ToBytes(BuiltInDosFile(sys));
    ASSERT_GE(b.size(), 18u) << sys;
    // The first four bytes link to the next driver, and all ones mark the end. The words at 6 and
    // 8 are the offsets of the two entries within the file.
    EXPECT_EQ(LoadLe32(b.data()), 0xFFFFFFFFu) << sys;
    EXPECT_LT(LoadLe16(b.data() + 6), b.size()) << sys;
    EXPECT_LT(LoadLe16(b.data() + 8), b.size()) << sys;
  }
}

// ------------------------------------------------------------------ station replacements

TEST(StationDosFiles, BuiltInWithoutDosFolderAndReplacedByName) {
  TempDir station;
  std::vector<DosFile> files;
  std::string error;
  ASSERT_TRUE(StationDosFiles(station.Path(), &files, &error)) << error;
  ASSERT_EQ(files.size(), 7u);
  // An empty Source marks a built-in file; a replaced one carries the path it was read from.
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].Name, kDosFileNames[i]);
    EXPECT_TRUE(files[i].Source.empty());
    EXPECT_EQ(files[i].Content, ToBytes(BuiltInDosFile(files[i].Name)));
  }

  fs::create_directories(station.Path() / "dos");
  // The lower-case name must still replace COMMAND.COM, while the result keeps the upper-case
  // name. README.TXT matches no DOS file and is passed over.
  WriteText(station.Path() / "dos" / "command.com", "our own shell");
  WriteText(station.Path() / "dos" / "README.TXT", "not a DOS file");
  // The vector still holds the seven files of the first call, so the count of 7 also shows that
  // the function replaces its contents instead of adding to them.
  ASSERT_TRUE(StationDosFiles(station.Path(), &files, &error)) << error;
  ASSERT_EQ(files.size(), 7u);
  // Index 2 is the place of COMMAND.COM in kDosFileNames, whose order the result follows.
  EXPECT_EQ(files[2].Name, "COMMAND.COM");
  EXPECT_EQ(std::string(files[2].Content.begin(), files[2].Content.end()), "our own shell");
  EXPECT_EQ(files[2].Source, station.Path() / "dos" / "command.com");
  EXPECT_EQ(files[0].Content, ToBytes(BuiltInDosFile("IO.SYS")));
}

// A replacement that cannot be used must not quietly give way to the built-in file: the call
// fails, leaves the list empty and gives the reason. Each case uses its own station folder, so one
// fault cannot hide another.
TEST(StationDosFiles, UnusableReplacementIsAnError) {
  struct Case {
    const char* Name;
    void (*Make)(const fs::path& dos);
    const char* Reason;
  } cases[] = {
      {"empty file", [](const fs::path& dos) { WriteText(dos / "IO.SYS", ""); }, "empty"},
      {"folder", [](const fs::path& dos) { fs::create_directories(dos / "HIMEM.SYS"); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    TempDir station;
    fs::create_directories(station.Path() / "dos");
    c.Make(station.Path() / "dos");
    std::vector<DosFile> files;
    std::string error;
    EXPECT_FALSE(StationDosFiles(station.Path(), &files, &error)) << c.Name;
    EXPECT_TRUE(files.empty()) << c.Name;
    EXPECT_NE(error.find(c.Reason), std::string::npos) << c.Name << ": " << error;
  }
}

// ------------------------------------------------------------------ the command

TEST(DosFilesCommand, WritesSectorsAndFilesWithTheStationsReplacements) {
  // Runs the command as a separate process and compares the files it leaves with the library's own
  // data. Only HIMEM.SYS, replaced in the station folder, may differ from the built-in files.
  TempDir work;
  fs::path station = work.Path() / "station";
  fs::create_directories(station / "dos");
  WriteText(station / "dos" / "HIMEM.SYS", "station himem");
  fs::path out = work.Path() / "out";
  fs::path log = work.Path() / "cli.log";
  ASSERT_EQ(
      RunTool({TAMBLIN_CLI_PATH, "dos", "files", out.string(), "--station", station.string()}, log),
      0)
      << ReadText(log);
  EXPECT_EQ(ReadAll(out / "bootsect_fat12_16.bin"),
            ToBytes(BootSectorTemplate(BootSectorKind::Fat12And16)));
  EXPECT_EQ(ReadAll(out / "bootsect_fat32.bin"),
            ToBytes(BootSectorTemplate(BootSectorKind::Fat32)));
  EXPECT_EQ(ReadAll(out / "bootsect_fat32_second.bin"),
            ToBytes(BootSectorTemplate(BootSectorKind::Fat32Second)));
  for (std::string_view name : kDosFileNames) {
    Bytes expected = name == "HIMEM.SYS"
                         ? Bytes{'s', 't', 'a', 't', 'i', 'o', 'n', ' ', 'h', 'i', 'm', 'e', 'm'}
                         : ToBytes(BuiltInDosFile(name));
    EXPECT_EQ(ReadAll(out / name), expected) << name;
  }

  // A broken replacement fails the command before anything is written.
  WriteText(station / "dos" / "MSDOS.SYS", "");
  // Needs a folder of its own, because the first run has already left an IO.SYS in the other one.
  fs::path out2 = work.Path() / "out2";
  EXPECT_EQ(
      RunTool({TAMBLIN_CLI_PATH, "dos", "files", out2.string(), "--station", station.string()},
              log),
      1);
  EXPECT_FALSE(fs::exists(out2 / "IO.SYS"));
  EXPECT_NE(ReadText(log).find("empty DOS file"), std::string::npos) << ReadText(log);
}

// ------------------------------------------------------------------ booting

class DosBoot : public ::testing::TestWithParam<VolumeSpec> {};

TEST_P(DosBoot, BootsRunsAutoexecAndShowsThePrompt) {
  RequireTools();
  const VolumeSpec& spec = GetParam();
  TempDir dir;
  fs::path image;
  ASSERT_NO_FATAL_FAILURE(MakeVolume(dir.Path(), spec, true, &image));
  std::string out = Boot(dir.Path(), image, spec.Floppy, [](const std::string& text) {
    // Looks for the prompt only behind the marker. Stopping at the marker alone could end the run
    // before the shell has come back to its prompt.
    std::size_t marker = text.find(kAutoexecMarker);
    return marker != std::string::npos && text.find(":\\>", marker) != std::string::npos;
  });
  // Adds the whole console output to every failure below, since a failed find says nothing about
  // what was there instead.
  SCOPED_TRACE("COM1 output:\n" + out);

  EXPECT_NE(out.find("Tamblin DOS 1.0"), std::string::npos);
  std::string drive = spec.Floppy ? "A" : "C";
  EXPECT_NE(out.find("Booted from drive " + drive + ": (FAT" + std::to_string(spec.FatBits) + ")"),
            std::string::npos);
  // CONFIG.SYS: device lines listed, drivers run
  EXPECT_NE(out.find("CONFIG.SYS: device=himem.sys /testmem:off"), std::string::npos);
  // The line names drive A: on hard disk boots as well, and the driver still has to load there, as
  // the check for its message shows.
  EXPECT_NE(out.find("CONFIG.SYS: device=a:\\oakcdrom.sys /d:mscd000"), std::string::npos);
  EXPECT_NE(out.find("KB of extended memory found"), std::string::npos);
  EXPECT_NE(out.find("OAKCDROM: CD-ROM drive on the secondary master IDE channel: QEMU DVD-ROM"),
            std::string::npos);
  EXPECT_EQ(out.find("files=30"), std::string::npos) << "only device lines are listed";
  // AUTOEXEC.BAT: every line ran, echo off kept the lines themselves quiet
  EXPECT_NE(out.find("MSCDEX: CD-ROM device driver mscd000 is loaded."), std::string::npos);
  EXPECT_NE(out.find("Tamblin DOS version 1.0"), std::string::npos);
  // The listing pads names to eight characters and adds a space, so MSDOS is followed by four
  // spaces and OAKCDROM by one.
  EXPECT_NE(out.find("MSDOS    SYS"), std::string::npos);
  EXPECT_NE(out.find("OAKCDROM SYS"), std::string::npos);
  EXPECT_NE(out.find("FDISK: "), std::string::npos);
  // These are the type codes MakeVolume wrote. The list below has no partitioned FAT12 volume, so
  // everything but FAT32 is taken as 0E; adding one would need its 01 here.
  if (spec.Partitioned) {
    EXPECT_NE(out.find("  Partition 1: type " + std::string(spec.FatBits == 32 ? "0C" : "0E") +
                       ", active, start 63, size "),
              std::string::npos);
    EXPECT_NE(out.find("  Partition 2: empty"), std::string::npos);
  } else if (!spec.Floppy) {
    EXPECT_NE(out.find("no partition table: the disk holds one FAT volume from sector 0"),
              std::string::npos);
  }
  // Answer to the "nosuch" line of the batch file.
  EXPECT_NE(out.find("Bad command or file name"), std::string::npos);
  std::size_t marker = out.find(kAutoexecMarker);
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(out.find("echo AUTOEXEC"), std::string::npos);
  EXPECT_EQ(out.find("lh a:"), std::string::npos);
  EXPECT_NE(out.find(drive + ":\\>", marker), std::string::npos) << "no prompt after AUTOEXEC.BAT";
}

// GoogleTest builds the test names from the Name fields, so they must be unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Volumes, DosBoot,
    ::testing::Values(
        // floppy drives: the BIOS offers no LBA extensions, so the CHS path runs
        VolumeSpec{"Fat12FloppyChs", 12, 1440, true, {}},
        // with the ZIP boot mode's BPB geometry, which is not the drive's: CHS must use the
        // BIOS's geometry
        VolumeSpec{
            "Fat16FloppyChsZipFields", 16, 2880, true, {"-s", "1", "-g", "64/32", "-h", "32"}},
        // hard disks (LBA) with the geometry fields of the ZIP and HDD boot modes; the
        // hidden-sector count does not match the boot sector's place (sector 0)
        VolumeSpec{"Fat12HardDiskZipMode", 12, 4000, false, {"-g", "64/32", "-h", "32"}},
        VolumeSpec{"Fat16HardDiskZip63Mode", 16, 65536, false, {"-g", "64/63", "-h", "32"}},
        VolumeSpec{"Fat16HardDiskHddMode", 16, 65536, false, {"-g", "255/63", "-h", "63"}},
        VolumeSpec{"Fat32HardDiskHddMode", 32, 40000, false, {"-g", "255/63", "-h", "63"}},
        // behind a partition table: the boot sector sits at the hidden-sector count
        VolumeSpec{"Fat16Partitioned", 16, 65536, false, {"-g", "255/63", "-h", "63"}, true},
        VolumeSpec{"Fat32Partitioned", 32, 40000, false, {"-g", "255/63", "-h", "63"}, true}),
    [](const ::testing::TestParamInfo<VolumeSpec>& p) { return std::string(p.param.Name); });

// A fixture type of its own lets this suite have a shorter list: one volume for each of FAT12,
// FAT16 and FAT32.
class DosNoSystem : public ::testing::TestWithParam<VolumeSpec> {};

// All the other DOS files and the start-up files are on the volume, so the missing IO.SYS alone
// must lead to the message.
TEST_P(DosNoSystem, VolumeWithoutIoSysSaysSoAndWaits) {
  RequireTools();
  const VolumeSpec& spec = GetParam();
  TempDir dir;
  fs::path image;
  ASSERT_NO_FATAL_FAILURE(MakeVolume(dir.Path(), spec, false, &image));
  // No prompt can be waited for here, so the run ends at the request for a key.
  std::string out = Boot(dir.Path(), image, spec.Floppy, [](const std::string& text) {
    return text.find("Press a key.") != std::string::npos;
  });
  SCOPED_TRACE("COM1 output:\n" + out);
  EXPECT_NE(out.find("Not a system disk (no IO.SYS). Press a key."), std::string::npos);
  // The banner would mean that a system had started after all.
  EXPECT_EQ(out.find("Tamblin DOS 1.0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, DosNoSystem,
    ::testing::Values(VolumeSpec{"Fat12FloppyChs", 12, 1440, true, {}},
                      VolumeSpec{"Fat16HardDisk", 16, 65536, false, {"-h", "63"}},
                      VolumeSpec{"Fat32HardDisk", 32, 40000, false, {"-h", "63"}}),
    [](const ::testing::TestParamInfo<VolumeSpec>& p) { return std::string(p.param.Name); });

}  // namespace
}  // namespace tamblin
