/*
 * Opens the finished drive as a host would and turns each mismatch with the run's record into one
 * line of text. VerifyProduct derives the expected units with PresentedUnits and hands them to a
 * single ProductCheck, their position in the list serving as LUN. The object checks the identity,
 * then unit after unit, then the LUN past the last, and appends its findings to the caller's
 * vector. Unless a stop was asked, the verdict rests solely on whether that vector is empty. The
 * expected content is read again from the station's own files, so these must still be as they were
 * when the drive was written.
 */
#include "zones/product_check.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "common/text_encoding.h"
#include "controller/config_sector.h"
#include "station/status_text.h"
#include "volume/device_volume_files.h"
#include "volume/fat_writer.h"
#include "zones/content_copy.h"
#include "zones/zone_writer.h"

namespace tamblin {

namespace {

using Clock = std::chrono::steady_clock;

// After a reset the system brings a drive's logical units up one after the other: a unit
// not there yet is asked again until the drive's first unit has been there this long.
constexpr auto kUnitsSettle = std::chrono::seconds(10);
// The pause keeps a missing unit from being queried in a tight loop; with the limit above it comes
// to about a hundred polls at most.
constexpr auto kUnitPoll = std::chrono::milliseconds(100);

// LUN and zone number can drift apart, so both are named: with a hidden second zone, zone 3
// becomes "unit 1 (zone 3)".
std::string UnitName(std::size_t lun, int zone) {
  return "unit " + std::to_string(lun) + " (zone " + std::to_string(zone) + ")";
}

// Takes the code as an errno value, the same numbering in which CountSectors tests for ENODEV and
// Compare for ENOENT.
std::string ErrorName(uint32_t error) { return std::strerror(static_cast<int>(error)); }

std::string Quoted(const std::string& text) { return QuotedBytes(text); }

// Keeps references to the run, its outcome and the findings vector, so all three must outlive it.
// The device handle is not kept but taken from the slot at each use.
class ProductCheck {
 public:
  // Construction also starts the clock that CountSectors measures against, which is why
  // VerifyProduct builds the object only after the open call has returned.
  ProductCheck(RunContext& run, const RunOutcome& produced, std::vector<std::string>& found)
      : run_(run), produced_(produced), found_(found), devices_(run.Devices()) {}

  // A missing or different USB serial does not end the check; the INQUIRY texts are still
  // compared, so one pass can report both. Only unit 0 is asked for them.
  void Identity() {
    const CarriedIdentity& carried = produced_.Carries;
    std::optional<platform::DriveIdentity> drive = devices_.QueryDriveIdentity(Handle());
    if (!drive) {
      Note("the USB serial number cannot be read");
    } else if (drive->Serial != carried.UsbSerial) {
      Note("USB serial " + Quoted(drive->Serial) + ", the run wrote " + Quoted(carried.UsbSerial));
    }
    // Standard INQUIRY data: vendor in bytes 8 to 15, product in 16 to 31, revision in 32 to 35,
    // hence 36 bytes in all.
    uint8_t data[36] = {};
    if (!Inquiry(0, data)) {
      Note("unit 0 does not answer INQUIRY");
      return;
    }
    auto text = [&data](std::size_t at, std::size_t n) {
      return std::string(reinterpret_cast<const char*>(data + at), n);
    };
    const std::pair<std::string, const std::string*> fields[] = {
        {"vendor", &carried.InquiryVendor},
        {"product", &carried.InquiryProduct},
        {"revision", &carried.InquiryRevision}};
    const std::size_t at[] = {8, 16, 32};
    for (std::size_t k = 0; k < std::size(fields); ++k) {
      // The recorded text sets the length compared: a vendor of five characters is held against
      // bytes 8 to 12, and the padding behind it is not looked at.
      const std::string& wrote = *fields[k].second;
      const std::string read = text(at[k], wrote.size());
      if (read != wrote) {
        Note("INQUIRY " + fields[k].first + " " + Quoted(read) + ", the run wrote " +
             Quoted(wrote));
      }
    }
  }

  // One unit: its capacity, its kind and what the run laid on it.
  void Unit(std::size_t lun, const PresentedUnit& unit) {
    const auto l = static_cast<uint8_t>(lun);
    fat::LunSectorDevice device(devices_, Handle(), l);
    uint64_t sectors = 0;
    // The capacity comes first because this is the query that waits for a late unit; the commands
    // after it are sent without waiting.
    if (uint32_t e = CountSectors(device, &sectors)) {
      Note(UnitName(lun, unit.Zone) + ": its capacity cannot be read (" + ErrorName(e) + ")");
      return;
    }
    // A unit of the wrong size ends here with one finding, so that kind and content are judged
    // only on a unit of the expected length.
    if (sectors != unit.Sectors) {
      Note(UnitName(lun, unit.Zone) + ": " + std::to_string(sectors) +
           " sectors, the run made the zone " + std::to_string(unit.Sectors));
      return;
    }
    uint8_t data[36] = {};
    // The low five bits of byte 0 are the peripheral device type. Local and removable disks both
    // have to answer 0 there, so this check does not tell them apart.
    const bool cd = unit.Type == config_sector::kZoneCdRom;
    if (!Inquiry(l, data)) {
      Note(UnitName(lun, unit.Zone) + " does not answer INQUIRY");
    } else if ((data[0] & 0x1F) != (cd ? config_sector::kInquiryCdRom : 0)) {
      Note(UnitName(lun, unit.Zone) + ": peripheral type " + std::to_string(data[0] & 0x1F) +
           (cd ? ", not a CD-ROM" : ", not a disk"));
    }
    // A scan-only run lays nothing on its zones.
    if (run_.Plan().Options.OnlyScan()) return;
    // Only a first zone is written from the ISO image. WriteZones gives the others a FAT file
    // system whatever their type, so they are read as FAT here too.
    if (cd && unit.Zone == 1) {
      Image(lun, device, IsoImagePath(run_.Plan().Folder, run_.Plan().Options.IsoPath()));
      return;
    }
    FileSystem(lun, unit, device);
  }

  // A unit past the last one the configuration presents.
  void NoUnitBeyond(std::size_t count) {
    // LUNs count from 0, so the number of units is also the first LUN that should be absent: with
    // two units, LUN 2 is asked. It is asked once, without CountSectors, since absence is the
    // expected answer and polling for it would only use up the settling time.
    if (count == 0) return;
    fat::LunSectorDevice device(devices_, Handle(), static_cast<uint8_t>(count));
    uint64_t sectors = 0;
    if (device.SectorCount(&sectors) == 0) {
      Note("unit " + std::to_string(count) + " answers with " + std::to_string(sectors) +
           " sectors; the run presents " + std::to_string(count) + " units");
    }
  }

 private:
  platform::DeviceHandle Handle() const { return run_.Slot().DeviceHandle; }
  void Note(std::string finding) { found_.push_back(std::move(finding)); }

  // Taking the array by reference keeps sizeof at 36, which serves as both the allocation length
  // in the command and the transfer size. A shorter answer counts as none, because Identity reads
  // up to the last byte.
  bool Inquiry(uint8_t lun, uint8_t (&data)[36]) {
    uint8_t cdb[6] = {0x12, 0, 0, 0, sizeof data, 0};
    platform::ScsiRequest r;
    r.Cdb = cdb;
    r.Direction = platform::DataDirection::In;
    r.Buffer = data;
    r.ByteCount = sizeof data;
    r.Lun = lun;
    r.TimeoutSeconds = 10;
    platform::ScsiResult result = devices_.Execute(Handle(), r);
    return result.Category == platform::ScsiCategory::Good && result.Transferred >= sizeof data;
  }

  // READ CAPACITY; a unit the system has not brought up yet is waited for.
  uint32_t CountSectors(fat::LunSectorDevice& device, uint64_t* sectors) {
    for (;;) {
      const uint32_t e = device.SectorCount(sectors);
      // Only ENODEV is worth another try; success and other errors return at once. The time limit
      // is shared by all units, so once it has passed a missing unit gets a single query.
      if (e != ENODEV || Clock::now() - started_ > kUnitsSettle || run_.StopAsked()) return e;
      std::this_thread::sleep_for(kUnitPoll);
    }
  }

  void Image(std::size_t lun, fat::LunSectorDevice& device, const std::filesystem::path& path) {
    const std::string name = UnitName(lun, 1);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      Note(name + ": the image " + path.filename().string() + " cannot be read to compare");
      return;
    }
    // One command's worth at a time.
    const uint32_t piece = device.SectorsPerCommand();
    std::vector<uint8_t> want(std::size_t{piece} * fat::kSectorSize);
    std::vector<uint8_t> got(want.size());
    for (uint64_t sector = 0;; sector += piece) {
      // Clearing the buffer for each piece gives a short last one the zeros it is compared with,
      // instead of leftovers from the piece before.
      std::fill(want.begin(), want.end(), 0);
      in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size()));
      const auto bytes = static_cast<std::size_t>(in.gcount());
      // Reached when the image length is an exact multiple of the piece size, and at once for an
      // empty image.
      if (bytes == 0) return;
      // Rounds up to whole sectors: with 512-byte sectors, a last piece of 5000 bytes is read as
      // 10 sectors and compared over 5120 bytes.
      const auto count = static_cast<uint32_t>((bytes + fat::kSectorSize - 1) / fat::kSectorSize);
      if (uint32_t e = device.Read(sector, count, got.data())) {
        Note(name + ": sector " + std::to_string(sector) + " cannot be read (" + ErrorName(e) +
             ")");
        return;
      }
      // The last piece went out padded with zeros.
      const std::size_t span = std::size_t{count} * fat::kSectorSize;
      auto differ = std::mismatch(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(span),
                                  got.begin());
      // The first difference ends the comparison, so an image yields at most one finding. Its
      // offset counts from the start of the image: with 512-byte sectors, index 10 of a piece
      // starting at sector 64 is byte 32778.
      if (differ.first != want.begin() + static_cast<std::ptrdiff_t>(span)) {
        Note(name + ": the image differs at byte " +
             std::to_string(sector * fat::kSectorSize +
                            static_cast<uint64_t>(differ.first - want.begin())));
        return;
      }
      if (bytes < want.size()) return;
    }
  }

  void FileSystem(std::size_t lun, const PresentedUnit& unit, fat::SectorDevice& device) {
    const std::string name = UnitName(lun, unit.Zone);
    std::unique_ptr<fat::FatWriter> fat;
    std::string reason;
    // The reader's own reason is preferred; the bare error name stands in when it gives none.
    if (uint32_t e = fat::FatWriter::Mount(device, &fat, &reason)) {
      Note(name + ": no FAT file system (" + (reason.empty() ? ErrorName(e) : reason) + ")");
      return;
    }
    std::vector<std::string> faults;
    // The return value tells whether the file system could be read at all; what is wrong inside it
    // arrives in the list. Listed faults do not stop the size and file comparisons below.
    if (uint32_t e = fat->Faults(&faults)) {
      Note(name + ": its file system cannot be read (" + ErrorName(e) + ")");
      return;
    }
    for (const std::string& fault : faults) Note(name + ": " + fault);
    // WriteZones builds each file system from the zone's sector count, so the two numbers are
    // expected to agree.
    if (fat->Layout().TotalSectors != unit.Sectors) {
      Note(name + ": the file system spans " + std::to_string(fat->Layout().TotalSectors) +
           " sectors of " + std::to_string(unit.Sectors));
    }
    if (unit.Zone != 1) return;
    const ProductionOptions& options = run_.Plan().Options;
    // Write protection takes precedence: with both options set, the login folder is compared and
    // the boot files are not. A station without that folder has nothing to compare, which is no
    // finding.
    if (options.Zone1WriteProtect()) {
      const std::filesystem::path login = run_.Plan().Folder / "login";
      std::error_code ec;
      if (std::filesystem::is_directory(login, ec)) Folder(name, *fat, login, "");
    } else if (options.Bootable()) {
      std::vector<DosFile> files;
      std::string error;
      if (!BootFiles(run_.Plan().Folder, &files, &error)) {
        Note(name + ": the boot files cannot be read to compare (" + error + ")");
        return;
      }
      // The names carry no path, and the leading backslash places them in the volume's root.
      for (const DosFile& file : files) Compare(name, *fat, "\\" + file.Name, file.Content);
    }
  }

  // The files of a station folder, as the copy step put them on the volume.
  void Folder(const std::string& name, fat::FatWriter& fat, const std::filesystem::path& source,
              const std::string& sub_path) {
    // Walks the station's side only, so a file that exists just on the drive is not reported.
    std::error_code ec;
    std::filesystem::directory_iterator it(source, ec);
    if (ec) {
      Note(name + ": " + source.filename().string() + " cannot be listed to compare");
      return;
    }
    std::vector<std::filesystem::directory_entry> entries(it, {});
    // Directory iteration has no fixed order; sorting makes the findings come out in the same
    // order each time.
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
      // Starts from an empty sub_path, so a file "b.txt" in folder "a" is looked up as "\a\b.txt".
      const std::string target = sub_path + "\\" + entry.path().filename().string();
      if (entry.is_directory(ec)) {
        Folder(name, fat, entry.path(), target);
        continue;
      }
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
      // A file that could not be opened leaves the stream failed without end of file. The finding
      // then names the station, not the drive, and the walk goes on.
      if (!in && !in.eof()) {
        Note(name + ": " + target + " cannot be read from the station to compare");
        continue;
      }
      Compare(name, fat, target, bytes);
    }
  }

  void Compare(const std::string& name, fat::FatWriter& fat, const std::string& path,
               const std::vector<uint8_t>& want) {
    std::vector<uint8_t> got;
    if (uint32_t e = fat.ReadFile(path, &got)) {
      Note(name + ": " + path + " " +
           (e == ENOENT ? "is missing" : "cannot be read (" + ErrorName(e) + ")"));
      return;
    }
    // Equal sizes are a precondition of the mismatch call below, which takes its length from
    // `want` alone and would otherwise run past the end of a shorter `got`.
    if (got.size() != want.size()) {
      Note(name + ": " + path + " holds " + std::to_string(got.size()) + " bytes of " +
           std::to_string(want.size()));
      return;
    }
    auto differ = std::mismatch(want.begin(), want.end(), got.begin());
    if (differ.first != want.end()) {
      Note(name + ": " + path + " differs at byte " + std::to_string(differ.first - want.begin()));
    }
  }

  RunContext& run_;
  const RunOutcome& produced_;
  std::vector<std::string>& found_;
  platform::DeviceManager& devices_;
  const Clock::time_point started_ = Clock::now();
};

}  // namespace

// The position of an entry in the result is its LUN, so leaving out a zone moves the later ones
// down.
std::vector<PresentedUnit> PresentedUnits(const RunOutcome& produced,
                                          const ProductionOptions& options, bool two_areas) {
  // Widened to 64 bits before multiplying. With 128 pages of 8 sectors a block has 1024 sectors,
  // and a zone of 100 blocks 102400.
  const uint64_t spb = uint64_t{produced.Flash.PagesPerBlock} * produced.Flash.SectorsPerPage;
  std::vector<PresentedUnit> units;
  if (two_areas) {
    // The zone fields then carry the two areas' sizes: one unit of every public sector.
    const uint64_t sectors = produced.CapacityBytes / fat::kSectorSize;
    if (sectors) units.push_back({1, sectors, options.Zone1Type()});
    return units;
  }
  // A zone count of 0 is treated as one zone, and the upper bound keeps the index within the
  // three-entry arrays.
  const int zones = std::clamp<int>(options.ZoneCount(), 1, 3);
  const uint8_t types[3] = {options.Zone1Type(), options.Zone2Type(), options.Zone3Type()};
  for (int k = 0; k < zones; ++k) {
    const uint64_t sectors = uint64_t{produced.ZoneBlocks[static_cast<std::size_t>(k)]} * spb;
    // The zone keeps its own number when an earlier one is skipped: three zones with the second
    // hidden give zone 1 as LUN 0 and zone 3 as LUN 1.
    if (sectors == 0 || (k == 1 && options.Zone2Hidden())) continue;
    units.push_back({k + 1, sectors, types[k]});
  }
  return units;
}

DriveVerification VerifyProduct(RunContext& run, const RunOutcome& produced) {
  const auto started = Clock::now();
  DriveVerification check;
  SlotContext& slot = run.Slot();
  ShowStatusText(run, run.Message(kMsgVerifying), TextColour::Blue);
  run.SetPosition(0);
  uint32_t error = 0;
  // The new handle has to be in the slot before any check runs, since ProductCheck reads it from
  // there.
  slot.DeviceHandle = run.Devices().OpenPath(slot.DevicePath, &error);
  ProductCheck product(run, produced, check.Differences);
  if (!platform::IsOpen(slot.DeviceHandle)) {
    // A failed open is recorded as a finding like any other, which makes the verdict Differs.
    check.Differences.push_back("the drive cannot be opened (" + ErrorName(error) + ")");
  } else {
    product.Identity();
    const std::vector<PresentedUnit> units =
        PresentedUnits(produced, run.Plan().Options, slot.FlashTypeCopy.Flash2());
    for (std::size_t lun = 0; lun < units.size(); ++lun) {
      // Findings made before a stop stay in the list, but the result remains Stopped whatever they
      // say.
      if (run.StopAsked()) {
        check.End = VerifyEnd::Stopped;
        break;
      }
      product.Unit(lun, units[lun]);
      run.SetPosition(static_cast<int>((lun + 1) * 100 / units.size()));
    }
    product.NoUnitBeyond(units.size());
  }
  if (check.End != VerifyEnd::Stopped) {
    check.End = check.Differences.empty() ? VerifyEnd::Verified : VerifyEnd::Differs;
  }
  run.SetPosition(0);
  // The time includes opening the drive and waiting for its units to appear.
  check.Milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  return check;
}

}  // namespace tamblin
