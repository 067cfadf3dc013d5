/*
 * Checks a station folder before production and collects what it finds as errors and warnings.
 * CheckStation first needs the folder, the settings file and a successful load; if one of these
 * fails, it returns with that single finding, since the rest depends on the loaded settings. After
 * that, findings accumulate: whether the settings can be saved, then the Checker's passes over
 * options, libraries and zone content, then the socket map. The Checker's passes share the loaded
 * settings and append to the same result, so one call reports as many problems as it can.
 */
#include "app/station_check.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/settings_page.h"
#include "app/socket_map.h"
#include "common/text_encoding.h"
#include "engine/flash_row_limits.h"
#include "platform/host_files.h"
#include "settings/field_text.h"
#include "settings/settings_file.h"
#include "station/message_table.h"
#include "volume/dos/dos_files.h"
#include "zones/zone_writer.h"

namespace tamblin {

namespace fs = std::filesystem;

// Warnings do not count against the station, and a check without findings passes.
bool StationCheck::Passed() const {
  return std::none_of(Findings.begin(), Findings.end(),
                      [](const CheckFinding& f) { return f.Error; });
}

namespace {

// Keeps references to the settings and the result, so both must outlive it; only the folder path
// is its own copy.
class Checker {
 public:
  Checker(const ProductionSettings& s, fs::path folder, StationCheck& out)
      : s_(s), o_(s.Options), folder_(std::move(folder)), out_(out) {}

  void Run() {
    Options();
    Libraries();
    Content();
  }

 private:
  void Error(std::string text) { out_.Findings.push_back({true, std::move(text)}); }
  void Warn(std::string text) { out_.Findings.push_back({false, std::move(text)}); }

  // Every option holds a value the page can hold.
  void Options() {
    // Driven by the field table: text fields and fields without a description are passed over, the
    // others are tested by their list of values or by a range chosen from their name.
    for (const FieldInfo& f : OptionFields()) {
      const OptionDescription* d = DescribeOption(f.Name);
      if (!d || f.Kind == FieldKind::Text || f.Kind == FieldKind::PaddedText) continue;
      const std::string_view name(f.Name);
      // Only one-byte fields are read here; a wider one enters the tests below as 0.
      const int value = f.Size == 1 ? o_.Bytes[f.Offset] : 0;
      bool bad = false;
      // FlashTypeIndex is left out because its valid range depends on how many rows the library
      // holds; it is compared with that further down.
      if (!d->Values.empty() && name != "FlashTypeIndex") {
        bad = std::none_of(d->Values.begin(), d->Values.end(),
                           [&](const NamedValue& v) { return v.Value == value; });
      } else if (name.ends_with("Percent")) {
        bad = value > 100;
      } else if (name == "FlashCount") {
        bad = value < 1 || value > kMaxFlashCount;
      } else if (name == "ZoneCount") {
        bad = value > 3;
      }
      if (bad) {
        Error(std::string(f.Name) + " holds " + std::to_string(value) +
              ", which the settings page does not allow (allowed: " + d->Allowed + ")");
      }
    }
    // With automatic selection on, the stored index is not held against the library, as the type
    // is then not taken from it.
    if (o_.DisableAutoSelect() && o_.FlashTypeIndex() >= s_.UsedFlashTypes()) {
      Error("DisableAutoSelect is 1 but FlashTypeIndex " + std::to_string(o_.FlashTypeIndex()) +
            " names no flash type of the library");
    }
    if (o_.Bootable() && o_.Zone1WriteProtect()) {
      Error(
          "Bootable and Zone1WriteProtect are both 1; a zone 1 is either bootable or "
          "write-protected");
    }
    const int derived = ZoneCountOfBars(o_.PrivateZonePercent(), o_.Zone1Percent(),
                                        o_.Zone2Percent(), o_.Zone3Percent());
    // A ZoneCount above 3 was already reported as an error by the loop, so it gets no second
    // finding here.
    if (o_.ZoneCount() <= 3 && o_.ZoneCount() != derived) {
      Warn("ZoneCount is " + std::to_string(o_.ZoneCount()) +
           " but the capacity percentages give " + std::to_string(derived) +
           "; 'tamblin settings store' makes them agree");
    }
    // Either case is a warning only. The text depends on whether any percentage, fixed size or
    // content size is set, because those fields size the zones even when ZoneCount is 0.
    if (o_.ZoneCount() == 0 && !o_.OnlyScan()) {
      const bool sized = o_.Zone1Percent() || o_.Zone2Percent() || o_.Zone3Percent() ||
                         o_.Zone1FixedSectors() || o_.Zone1ContentSectors() ||
                         o_.Zone2FixedSectors() || o_.Zone3FixedSectors();
      // The zones are sized by their own fields: ZoneCount does not stop them.
      Warn(sized ? "ZoneCount is 0, but the zones are sized by their percentages, fixed sizes "
                   "and content whatever it holds: drives get those zones, with file systems "
                   "(the private zone is PrivateZoneSectors alone)"
                 : "ZoneCount is 0 and no zone has a size: drives get no user zone and no "
                   "file system (set Zone1Percent)");
    }
    if (o_.VendorIdText().empty() || o_.ProductIdText().empty()) {
      Warn(std::string(o_.VendorIdText().empty() ? "VendorIdText" : "ProductIdText") +
           " is not set: drives get the USB ID 0000 there");
    }
    if (o_.SerialMode() != 0 && o_.SerialTextSetting().empty()) {
      Warn("SerialMode " + std::to_string(o_.SerialMode()) +
           " takes the serial number from SerialTextSetting, which is empty");
    }
  }

  // What is wrong with a flash type, or empty: the first fault of its geometry or code
  // types, else every limit production would stop its drives on.
  std::string FlashTypeFault(int row) const {
    // The row is not checked here: the caller must pass one below UsedFlashTypes().
    const FlashTypeEntry& f = s_.FlashTypes[row];
    // Comes first so that a row without a usable geometry is reported as such, and the limits
    // below are not worked out for it.
    if (f.BlocksPerChip() <= 0 || f.PagesPerBlock() == 0 || f.SectorsPerPage() == 0) {
      return "its BlocksPerChip, PagesPerBlock or SectorsPerPage is 0";
    }
    for (auto [what, index] : {std::pair{"CodeTypeIndex", f.CodeTypeIndex()},
                               std::pair{"ScanCodeIndex", f.ScanCodeIndex()}}) {
      // Must precede the lookup below, which uses the index on CodeTypes directly.
      if (index >= s_.UsedCodeTypes()) {
        return std::string(what) + " " + std::to_string(index) + " names no code type";
      }
      const uint8_t kb = s_.CodeTypes[index].CodeLength();
      if (kb == 0 || kb > CodeTypeEntry::kMaxCodeLength) {
        return std::string(what) + " " + std::to_string(index) + " names a code type " +
               std::to_string(kb) + " KB long (1 to 24 KB)";
      }
    }
    std::string limits;
    // Unlike the tests above, this one does not stop at the first fault: all limits are joined
    // with "; " into one text.
    for (const TableText& limit : FlashRowLimits(s_, row)) {
      if (!limits.empty()) limits += "; ";
      limits += FormatTableText(StationTextUtf8(EnglishTable(), limit.Number), limit.Args);
    }
    return limits;
  }

  void Libraries() {
    const int rows = s_.UsedFlashTypes();
    // Does not return: the flash rows are still examined. With no code types every index is out of
    // range, so each row then has a fault too.
    if (s_.UsedCodeTypes() == 0) {
      Error(
          "the code library is empty: no drive can be given firmware ('tamblin library code "
          "add', then 'length' and 'load')");
    }
    if (rows == 0) {
      Error("the flash library is empty: no drive can be identified ('tamblin library flash add')");
      return;
    }
    // Faults are gathered before any is reported, because their severity depends on how many rows
    // have one.
    std::vector<std::pair<int, std::string>> faults;
    for (int row = 0; row < rows; ++row) {
      std::string fault = FlashTypeFault(row);
      if (!fault.empty()) faults.emplace_back(row, std::move(fault));
    }
    // With detection on, a broken row fails the drives of its flash only, unless every row
    // is broken.
    const bool none_usable = faults.size() == static_cast<std::size_t>(rows);
    // With detection on, 2 faulty rows out of 5 give two warnings, while 5 out of 5 give five
    // errors. With detection off, only the row chosen by FlashTypeIndex gives an error and faults
    // in other rows stay warnings.
    for (const auto& [row, fault] : faults) {
      // The library keeps the name in GBK; findings are UTF-8.
      const std::string text = "flash type " + std::to_string(row) + " (" +
                               ToUtf8(s_.FlashTypes[row].FlashName(), kGbk) + "): " + fault;
      if (o_.DisableAutoSelect() && o_.FlashTypeIndex() == row) {
        Error(text + "; it is the flash type every drive is produced with");
      } else if (!o_.DisableAutoSelect() && none_usable) {
        Error(text + "; no flash type of the library is usable");
      } else {
        Warn(text + "; drives with this flash would fail");
      }
    }
  }

  // The files zone 1's content comes from.
  void Content() {
    // A run that only scans, or a ZoneCount of 0, ends this pass before any content file is looked
    // at.
    if (o_.OnlyScan() || o_.ZoneCount() == 0) return;
    if (o_.Zone1Type() == kZoneCdrom) {
      const fs::path image = IsoImagePath(folder_, o_.IsoPath());
      // The image is measured now and compared with the stored Zone1ContentSectors, which goes
      // stale when the file is replaced. An image needing fewer sectors than stored raises
      // nothing.
      std::optional<uint64_t> size = platform::HostFileSize(image);
      if (!size) {
        Error("Autoplay file not exists: IsoPath \"" + ToUtf8(o_.IsoPath(), kGbk) +
              "\" names no readable file (" + image.string() + ")");
      } else if (CdromContentSectors(*size, 0) > o_.Zone1ContentSectors()) {
        Error("the CD-ROM image needs " + std::to_string(CdromContentSectors(*size, 0)) +
              " sectors but Zone1ContentSectors is " + std::to_string(o_.Zone1ContentSectors()) +
              "; 'tamblin settings store' measures it again");
      }
    } else if (o_.Zone1WriteProtect()) {
      const fs::path login = folder_ / "login";
      std::error_code ec;
      // A missing folder is only a warning: the zone is still made, just without secure files. The
      // error_code overload keeps a failed lookup from throwing.
      if (!fs::is_directory(login, ec)) {
        Warn("Zone1WriteProtect is 1 but there is no folder " + login.string() +
             ": the write-protected zone gets no secure files");
      } else if (const uint32_t needs = SecureZoneSectors(login, o_.Zone1Label());
                 needs > o_.Zone1ContentSectors()) {
        Error("the login folder needs " + std::to_string(needs) +
              " sectors but Zone1ContentSectors is " + std::to_string(o_.Zone1ContentSectors()) +
              "; 'tamblin settings store' measures it again");
      }
    }
    // Separate from the branches above, so a bootable drive with a CD-ROM zone has its DOS files
    // checked as well. With write protection also set, the pass over the options has already
    // reported the clash.
    if (o_.Bootable() && !o_.Zone1WriteProtect()) {
      std::vector<DosFile> files;
      std::string error;
      if (!StationDosFiles(folder_, &files, &error))
        Error("the DOS files of a bootable drive: " + error);
    }
  }

  const ProductionSettings& s_;
  const ProductionOptions& o_;
  fs::path folder_;
  StationCheck& out_;
};

}  // namespace

// Gives the reason the settings cannot be saved, or an empty string when they can. Both the file
// and its folder must be writable; before the first save only the folder is tested.
std::string SettingsUnwritable(const fs::path& station_folder) {
  const fs::path file = station_folder / kSettingsFileName;
  std::error_code ec;
  for (const fs::path& p : {file, station_folder}) {
    if (p == file && !fs::exists(file, ec)) continue;  // made at the first save
    if (::access(p.c_str(), W_OK) != 0) {
      return file.string() + " cannot be written (" + p.string() + ": " + std::strerror(errno) +
             "); the station saves its serial counter and the settings page there";
    }
  }
  return {};
}

StationCheck CheckStation(const fs::path& station_folder) {
  StationCheck out;
  std::error_code ec;
  if (!fs::is_directory(station_folder, ec)) {
    out.Findings.push_back({true, "no station folder " + station_folder.string() +
                                      "; make the folder and run 'tamblin settings init' in it"});
    return out;
  }
  const fs::path file = station_folder / kSettingsFileName;
  // A directory or other non-regular entry of that name counts as having no settings file.
  if (!fs::is_regular_file(file, ec)) {
    out.Findings.push_back({true, station_folder.string() + " has no " + kSettingsFileName +
                                      "; 'tamblin settings init' in that folder makes one"});
    return out;
  }
  auto settings = ProductionSettings::Create();
  std::string error;
  if (!LoadSettings(*settings, file, &error)) {
    out.Findings.push_back({true, error});
    return out;
  }
  // A serial counter that cannot be saved hands out the same serials again.
  if (std::string unwritable = SettingsUnwritable(station_folder); !unwritable.empty()) {
    // Does not end the check: the settings were loaded, so the remaining findings are still worth
    // having.
    out.Findings.push_back({true, std::move(unwritable)});
  }
  Checker(*settings, station_folder, out).Run();
  // A socket map that cannot be read would bind drives nowhere, or anywhere.
  SocketMapFile sockets = LoadSocketMap(station_folder);
  // An absent map leaves Error empty and is no finding; a file that names no socket does set it.
  if (!sockets.Error.empty()) {
    out.Findings.push_back({true, sockets.Error + "; fix it, or remove it to bind drives to "
                                                  "the first free slot"});
  }
  return out;
}

}  // namespace tamblin
