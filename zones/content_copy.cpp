/*
 * Puts the last content on a slot's volume and reports the outcome in the status line. CopyContent
 * runs Copy, which looks at the slot's settings: with zone 1 write protection it copies the
 * "login" folder tree and then sets the protection flags in flash block 0; otherwise, if bootable,
 * it writes the DOS boot files. The files travel through run.Files() by drive letter, while the
 * flags go straight to the flash through run.Devices(), as a read, erase, write and compare of one
 * whole block. A failed file copy clears the volume's file system, but a failure in the flag step
 * does not.
 */
#include "zones/content_copy.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "controller/config_sector.h"
#include "controller/flash_commands.h"
#include "station/status_text.h"
#include "volume/dos/dos_files.h"

namespace tamblin {

// The device name mscd000 has to be the same here and in config.sys: the CD-ROM driver registers
// under it and mscdex looks the driver up by it. Lines end in CR LF, as DOS expects.
const char kAutoexecBat[] = "@echo off\r\nlh a:\\mscdex.exe /d:mscd000\r\n";
const char kConfigSys[] =
    "device=himem.sys /testmem:off\r\ndevice=a:\\oakcdrom.sys /d:mscd000\r\nfiles=30\r\n"
    "buffers=10\r\n";

namespace {

constexpr int kCreateTries = 10;
constexpr std::size_t kSecurePiece = 131'072;
constexpr std::size_t kBootPiece = 32'768;

// The volume may still be coming up after the drive's reset: a destination is tried ten
// times, the station's pause apart (a second for a real drive).
uint32_t CreateWithRetries(RunContext& run, char letter, const std::string& path,
                           platform::VolumeFileHandle* handle) {
  uint32_t error = 0;
  for (int attempt = 0; attempt < kCreateTries; ++attempt) {
    // No pause comes before the first try, so ten failing tries cost nine pauses, and the caller
    // gets the error of the last one.
    if (attempt) std::this_thread::sleep_for(run.VolumeRetryPause());
    error = run.Files()->CreateFile(letter, path, handle);
    if (error == 0) return 0;
  }
  return error;
}

void ShowBlue(RunContext& run, const std::string& text) { run.SetText(text, TextColour::Blue); }

}  // namespace

// Calls itself for each subfolder with the path so far: "" leads to "\docs" and then
// "\docs\a.txt". The first failure ends the whole walk and leaves the files already copied in
// place; clearing them away is up to the caller.
bool CopyFolder(RunContext& run, const std::filesystem::path& source, char letter,
                const std::string& sub_path) {
  platform::VolumeFiles* files = run.Files();
  const std::string base = " " + run.Message(kMsgCopyingSecureFiles);
  ShowStatusText(run, base, TextColour::Blue);
  run.SetPosition(0);
  std::error_code ec;
  std::filesystem::directory_iterator it(source, ec);
  if (ec || !files) return false;
  // The listing in name order, as the source's file system lists it.
  std::vector<std::filesystem::directory_entry> entries(it, {});
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string target = sub_path + "\\" + name;
    if (entry.is_directory(ec)) {
      files->CreateDirectory(letter, target);  // an existing folder is fine
      if (!CopyFolder(run, entry.path(), letter, target)) return false;
      continue;
    }
    // A source that cannot be read fails the copy; it would land as an empty file.
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return false;
    platform::VolumeFileHandle handle = -1;
    if (CreateWithRetries(run, letter, target, &handle) != 0) return false;
    bool ok = true;
    for (std::size_t at = 0; at < bytes.size() && ok; at += kSecurePiece) {
      std::size_t n = std::min(kSecurePiece, bytes.size() - at);
      ok = files->Write(handle, std::span(bytes).subspan(at, n)) == 0;
      ShowBlue(run, base + name);
      // Counts the piece just written: a file of 300,000 bytes shows 43, 87 and 100. An empty file
      // never enters the loop, so the division cannot meet a size of 0.
      run.SetPosition(static_cast<int>((at + n) * 100 / bytes.size()));
    }
    // Close comes first in the expression so that the handle is released even after a failed
    // write.
    ok = files->Close(handle) == 0 && ok;
    if (!ok) return false;
  }
  return true;
}

bool BootFiles(const std::filesystem::path& station_folder, std::vector<DosFile>* files,
               std::string* error) {
  if (!StationDosFiles(station_folder, files, error)) return false;
  // The length comes from strlen, which keeps the terminating NUL out of the file's content.
  files->push_back({"autoexec.bat", {kAutoexecBat, kAutoexecBat + std::strlen(kAutoexecBat)}, {}});
  files->push_back({"config.sys", {kConfigSys, kConfigSys + std::strlen(kConfigSys)}, {}});
  return true;
}

uint32_t CopyBootFiles(RunContext& run, char letter) {
  platform::VolumeFiles* files = run.Files();
  const std::string base = " " + run.Message(kMsgCopyingBootableFiles);
  ShowStatusText(run, base, TextColour::Blue);
  run.SetPosition(0);
  std::vector<DosFile> dos;
  std::string error;
  if (!files) return ENOSYS;
  if (!BootFiles(run.Plan().Folder, &dos, &error)) return ENOENT;
  for (const DosFile& file : dos) {
    ShowBlue(run, base + file.Name);
    platform::VolumeFileHandle handle = -1;
    if (uint32_t e = CreateWithRetries(run, letter, "\\" + file.Name, &handle)) return e;
    for (std::size_t at = 0; at < file.Content.size(); at += kBootPiece) {
      std::size_t n = std::min(kBootPiece, file.Content.size() - at);
      // Set before the write, so it counts what is already done: 100,000 bytes show 0, 32, 65 and
      // 98. The 100 after the loop completes the bar, also for an empty file.
      run.SetPosition(static_cast<int>(at * 100 / file.Content.size()));
      if (uint32_t e = files->Write(handle, std::span(file.Content).subspan(at, n))) {
        files->Close(handle);
        return e;
      }
    }
    run.SetPosition(100);
    if (uint32_t e = files->Close(handle)) return e;
  }
  return 0;
}

// Flash is erased by the block, so changing two bytes means holding all of block 0 in memory,
// erasing it and writing everything back. Returns 0 or a nonzero status, with the failure already
// on show.
int32_t SetProtectionFlags(RunContext& run) {
  SlotContext& slot = run.Slot();
  const ProductionOptions& options = run.Plan().Options;
  const uint32_t spb =
      uint32_t{slot.FlashTypeCopy.PagesPerBlock()} * slot.FlashTypeCopy.SectorsPerPage();
  // Transfers are at most 128 sectors: a block of 192 goes as 128 and then 64 sectors, or 65,536
  // and 32,768 bytes.
  const uint32_t chunk = std::min<uint32_t>(spb, 128);
  if (spb == 0) {
    ShowStatusText(
        run, FormatText(run.Message(kMsgUnusableFlashType), {run.Message(kMsgNoSectorsPerBlock)}),
        TextColour::Red);
    return -1;
  }
  std::vector<uint8_t> block(size_t{spb} * 512);
  platform::ScsiPassThrough& io = run.Devices();
  for (uint32_t at = 0; at < spb; at += chunk) {
    auto bytes = static_cast<int32_t>(std::min(chunk, spb - at) * 512);
    if (int32_t status = ReadFlashPages(io, slot.DeviceHandle, 0, at, 512, bytes,
                                        block.data() + size_t{at} * 512, 0, 30, kEccOn)) {
      ShowFailure(run, kMsgReadError, status);
      return status;
    }
  }
  // Block 0 opens with the configuration sector.
  if (options.Zone2Hidden()) block[config_sector::kZone2Hidden] = config_sector::kZone2HiddenOn;
  // Written for both settings, whereas the zone 2 byte above keeps the value read from the flash
  // unless hiding is asked for.
  block[config_sector::kZone1Protect] =
      options.Zone1WriteProtect() ? config_sector::kProtectOn : config_sector::kProtectOff;
  // Must stay after the complete read and the edits: from here until the last write, `block` holds
  // the only copy this function has of the block's contents.
  if (int32_t status = EraseFlashBlocks(io, slot.DeviceHandle, 0, 0, 1)) {
    ShowFailure(run, kMsgEraseError, status);
    return status;
  }
  std::vector<uint8_t> back(size_t{chunk} * 512);
  for (uint32_t at = 0; at < spb; at += chunk) {
    auto bytes = static_cast<int32_t>(std::min(chunk, spb - at) * 512);
    const uint8_t* data = block.data() + size_t{at} * 512;
    if (int32_t status = WriteFlashPages(io, slot.DeviceHandle, 0, at, 512, bytes, data, 0, 30)) {
      ShowFailure(run, kMsgWriteError, status);
      return status;
    }
    if (int32_t status =
            ReadFlashPages(io, slot.DeviceHandle, 0, at, 512, bytes, back.data(), 0, 30, kEccOn)) {
      ShowFailure(run, kMsgReadError, status);
      return status;
    }
    // Compares only the `bytes` of this chunk, since a shorter last chunk leaves older data in the
    // rest of `back`.
    if (std::memcmp(data, back.data(), static_cast<std::size_t>(bytes)) != 0) {
      ShowStatusText(run, run.Message(kMsgCfgVerifyError), TextColour::Red);
      run.SetPosition(0);
      return kMsgFilesVerifyError;
    }
  }
  return 0;
}

namespace {

int32_t Copy(RunContext& run) {
  SlotContext& slot = run.Slot();
  const char letter = run.Letter();
  auto failed = [&] {
    // Part of the files on a whole volume would pass for a product: the volume goes.
    if (run.Files()) run.Files()->ClearFileSystem(letter);
    ShowStatusText(run, " " + run.Message(kMsgCopyFileError), TextColour::Red);
    run.SetPosition(0);
    return kMsgCopyFileError;
  };
  if (slot.SettingsCopy.Zone1WriteProtect()) {
    const std::filesystem::path login = run.Plan().Folder / "login";
    std::error_code ec;
    // The folder is optional: without it only the flags are set. If its copy fails, block 0 is not
    // touched.
    if (std::filesystem::is_directory(login, ec) && !CopyFolder(run, login, letter, "")) {
      return failed();
    }
    // A failure here leaves block 0 without its flags, or erased: it stays on show, red,
    // rather than being covered by the finished text.
    if (int32_t status = SetProtectionFlags(run)) {
      run.SetPosition(0);
      return status;
    }
  } else if (slot.SettingsCopy.Bootable()) {
    uint32_t error = CopyBootFiles(run, letter);
    run.SetPosition(0);
    if (error) return failed();
  }
  ShowStatusText(run, FinishedText(run), TextColour::Blue);
  run.SetPosition(0);
  return 0;
}

}  // namespace

Status CopyContent(RunContext& run) { return Status::Of(Copy(run)); }

}  // namespace tamblin
