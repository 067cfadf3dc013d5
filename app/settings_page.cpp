/*
 * Turns a production record into editable page state and back. Show runs the click rules over the
 * record's values, so enabled flags and visible zone pages follow from the same code as an
 * operator's clicks, then puts back stored values that those rules overwrite. The rule methods
 * change only the shared state_, and some call each other to keep exclusive options apart. Store
 * checks sizes and texts before its first write, then derives the zone count and zone 1's content
 * size from the state. Small free functions do the conversions between pixels, percentages, bytes
 * and sectors.
 */
#include "app/settings_page.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "common/text_encoding.h"
#include "platform/host_files.h"
#include "settings/field_text.h"
#include "volume/fat_fit.h"
#include "zones/zone_writer.h"

namespace tamblin {

namespace fs = std::filesystem;

int BarPercentOfWidth(int width) { return width * 100 / kBarFullWidth; }
// Rounds up because BarPercentOfWidth rounds down. 1 % is 5.26 pixels: a width of 5 would read
// back as 0 %, while (526 + 99) / 100 = 6 reads back as 600 / 526 = 1.
int BarWidthOfPercent(int percent) { return (percent * kBarFullWidth + 99) / 100; }

// Walks the bars in order and stops at the first that is empty or full, so later bars no longer
// count. With 10, 50, 100, 30 the answer is 2, whatever the last bar holds. A full private bar
// gives 0 even when zone 1 has a percentage.
int ZoneCountOfBars(int p0, int p1, int p2, int p3) {
  if (p0 == 100 || p1 == 0) return 0;
  if (p1 == 100) return 1;
  if (p2 == 0) return 1;
  if (p2 == 100) return 2;
  return p3 == 0 ? 2 : 3;
}

uint32_t CdromContentSectors(uint64_t image_bytes, uint32_t fixed_sectors) {
  // A started sector counts as a whole one, so 513 bytes take 2. The cap is applied in 64 bits,
  // before the cast, since a very large image would otherwise wrap to a small count.
  auto sectors = static_cast<uint32_t>(std::min<uint64_t>((image_bytes + 511) / 512, UINT32_MAX));
  return fixed_sectors != 0 ? std::max(sectors, fixed_sectors) : sectors;
}

uint32_t SecureContentSectors(uint32_t folder_bytes) {
  // Widened to 64 bits first, as adding 511 to a size near 4 GB would wrap in 32 bits.
  uint32_t n = static_cast<uint32_t>((uint64_t{folder_bytes} + 511) / 512);
  // Integer division makes the proportional part 0 below 1,413 sectors, and the final 1 keeps the
  // result above zero. An empty folder gives 1; 12,712 sectors give 12,712 + 9 + 1 = 12,722.
  return n + n * 9 / 12'712 + 1;
}

// The allowance is the lower bound and also the fallback: it is returned when the folder's needs
// cannot be determined or when no sector count comes back for them.
uint32_t SecureZoneSectors(const std::filesystem::path& login, const std::string& label) {
  const uint32_t allowance = SecureContentSectors(platform::FolderSize(login));
  std::optional<fat::FolderNeeds> needs = fat::NeedsOfFolder(login);
  if (!needs) return allowance;
  return std::max(allowance, fat::SectorsToHold(*needs, label.c_str()).value_or(allowance));
}

namespace {

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold
// for non-ASCII keys.
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool HexCodeKeyAccepted(std::string_view text, char key) {
  // Backspace is refused only when the text is exactly the prefix, so "0x1" can be shortened to
  // "0x" but no further. Digits are accepted in either case, and the length is not checked here.
  if (key == kBackspaceKey) return text != "0x";
  return IsHexDigit(key);
}

bool SerialKeyAccepted(char key) {
  return key == kBackspaceKey || IsDigit(key) || (key >= 'A' && key <= 'F');
}

bool DigitKeyAccepted(char key) { return key == kBackspaceKey || IsDigit(key); }

// Both modifiers must be down. The key is upper-cased before the comparison, so the chord works
// with or without Shift or Caps Lock.
ChordAction PasswordChord(bool ctrl, bool alt, char key) {
  if (!ctrl || !alt) return ChordAction::None;
  char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
  if (upper == kShowEngineeringKey) return ChordAction::ShowEngineering;
  if (upper == kHideEngineeringKey) return ChordAction::HideEngineering;
  return ChordAction::None;
}

// --- Rules

void SettingsPage::ChooseFormatMode(int mode) {
  SettingsPageState& s = state_;
  s.FormatMode = mode;
  switch (mode) {
    case 0:  // high-level: keeps the old bad blocks, nothing to scan
      s.KeepOldBadBlocks = true;
      s.KeepOldBadBlocksEnabled = false;
      s.ScanLevelEnabled = false;
      s.OnlyScan = false;
      s.OnlyScanEnabled = false;
      break;
    case 1:  // low-level: scans, and may scan only
      s.KeepOldBadBlocks = false;
      s.KeepOldBadBlocksEnabled = false;
      s.ScanLevelEnabled = true;
      s.OnlyScan = false;
      s.OnlyScanEnabled = true;
      break;
    case 2:  // fast: may keep the old bad blocks
      s.KeepOldBadBlocks = true;
      s.KeepOldBadBlocksEnabled = true;
      s.ScanLevelEnabled = false;
      s.OnlyScan = false;
      s.OnlyScanEnabled = false;
      break;
    default:
      break;
  }
}

void SettingsPage::SetDisableAutoSelect(bool on) {
  state_.DisableAutoSelect = on;
  // The flash type can be picked by hand only while automatic selection is off.
  state_.FlashTypeEnabled = on;
}

void SettingsPage::SetFlashCount(int count) {
  state_.FlashCount = std::clamp(count, 1, kMaxFlashCount);
}

void SettingsPage::SetVendorCode(std::string text) {
  state_.VendorCode = text.empty() ? "0x" : std::move(text);
}

void SettingsPage::SetProductCode(std::string text) {
  state_.ProductCode = text.empty() ? "0x" : std::move(text);
}

// The bar must be 0 to 3, as it indexes the arrays unchecked. Pages are shown or hidden in a
// chain: a bar leaves room for the next zone's page only when it is partly filled. For the private
// bar, 0 % also leaves room.
void SettingsPage::SetBarWidth(int bar, int width) {
  SettingsPageState& s = state_;
  auto b = static_cast<std::size_t>(bar);
  if (s.BarWidth[b] == width) return;  // no resize, no rule
  s.BarWidth[b] = width;
  const int p = BarPercentOfWidth(width);
  s.Percent[b] = p;
  auto& visible = s.ZonePageVisible;
  const bool partial = p >= 1 && p <= 99;
  switch (bar) {
    case 0:
      // Only page 1 is brought back here; pages 2 and 3 depend on bars 1 and 2 and stay as they
      // are.
      if (p < 100) {
        visible[1] = true;
      } else {
        visible[1] = visible[2] = visible[3] = false;
      }
      break;
    case 1:
      if (partial) {
        visible[2] = true;
        // Page 3 also needs bar 2 to be partial, so its last percentage is consulted when bar 1
        // becomes partial again.
        visible[3] = s.Percent[2] >= 1 && s.Percent[2] <= 99;
      } else {
        visible[2] = visible[3] = false;
      }
      break;
    case 2:
      visible[3] = partial;
      break;
    default:
      break;
  }
}

void SettingsPage::ChooseZoneType(int zone, int type) {
  state_.ZoneType[static_cast<std::size_t>(zone)] = type;
  // Only zone 1 can carry a CD-ROM image, so changes to other zones leave the image control alone.
  if (zone == 1) state_.IsoEnabled = type == kZoneCdrom;
}

// Excludes zone 1's write protection, and SetZone1WriteProtect does the reverse. The two call each
// other, but only to switch the other option off, and the off branches make no call back, so the
// recursion ends after one step.
void SettingsPage::SetBootable(bool on) {
  SettingsPageState& s = state_;
  s.Bootable = on;
  s.BootTypesEnabled = on;
  if (on) {
    if (s.Zone1WriteProtect) SetZone1WriteProtect(false);
    s.Zone1WriteProtectEnabled = false;
  } else {
    s.Zone1WriteProtectEnabled = true;
  }
}

void SettingsPage::SetZone1WriteProtect(bool on) {
  SettingsPageState& s = state_;
  s.Zone1WriteProtect = on;
  if (on) {
    // Goes through SetBootable so that its dependent controls are reset too. BootableEnabled is
    // cleared on the next line, since that call does not touch it.
    if (s.Bootable) SetBootable(false);
    s.BootableEnabled = false;
    s.BootTypesEnabled = false;
  } else {
    s.BootableEnabled = true;
  }
}

// Moves zone 1 to the type that the boot type needs, through ChooseZoneType so that the image
// control follows. Other boot types leave the zone type unchanged.
void SettingsPage::ChooseBootType(int type) {
  state_.BootType = type;
  if (type == 0 || type == 1) ChooseZoneType(1, kZoneRemovableDisk);
  if (type == 2) ChooseZoneType(1, kZoneLocalDisk);
  if (type == 3) ChooseZoneType(1, kZoneCdrom);
}

// --- Show and store

namespace {

std::string Trimmed(std::string text) {
  std::size_t first = text.find_first_not_of(' ');
  // Text of spaces only, or none, must return here: substr throws when its start lies past the
  // end.
  if (first == std::string::npos) return {};
  std::size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string Shown(const std::string& gbk) { return ToUtf8(gbk, kGbk); }

}  // namespace

void SettingsPage::RefreshFlashTypes(const ProductionSettings& settings) {
  std::vector<std::string> names;
  for (int i = 0; i < settings.UsedFlashTypes(); ++i) {
    names.push_back(Shown(settings.FlashTypes[i].FlashName()));
  }
  SetFlashTypeNames(std::move(names), settings.Options.FlashTypeIndex());
}

void SettingsPage::SetFlashTypeNames(std::vector<std::string> names, int stored_index) {
  state_.FlashTypeNames = std::move(names);
  // An index beyond the list selects nothing. This is also how the 255 that Store writes for "no
  // selection" comes back as -1, as long as the list has no more than 255 names.
  state_.FlashTypeSelection =
      stored_index < static_cast<int>(state_.FlashTypeNames.size()) ? stored_index : -1;
}

void SettingsPage::Show(const ProductionSettings& settings) {
  const ProductionOptions& o = settings.Options;
  SettingsPageState& s = state_;
  RefreshFlashTypes(settings);
  SetFlashCount(o.FlashCount());
  if (s.DisableAutoSelect != (o.DisableAutoSelect() != 0)) {
    SetDisableAutoSelect(o.DisableAutoSelect() != 0);
  }
  // Must come before the assignments of OnlyScan and KeepOldBadBlocks below, because the mode's
  // rule resets both.
  ChooseFormatMode(o.FormatMode());
  s.OnlyScan = o.OnlyScan() != 0;
  s.ScanLevel = o.ScanLevel();
  s.EccOpen = o.EccOpen();
  s.KeepOldBadBlocks = o.KeepOldBadBlocks() != 0;

  s.VendorCode = o.VendorIdText().empty() ? "0x" : Shown(o.VendorIdText());
  s.ProductCode = o.ProductIdText().empty() ? "0x" : Shown(o.ProductIdText());
  s.VendorInfo = Trimmed(Shown(o.VendorText()));
  s.ProductInfo = Trimmed(Shown(o.ProductText()));
  s.LedStatus = o.LedStatus();
  s.WorkLed = o.WorkLed();
  s.SerialMode = o.SerialMode();
  s.SerialNumber = Shown(o.SerialTextSetting());

  s.ZoneCount = o.ZoneCount();
  // Sets the pages from the stored count first. SetBarWidth returns early for an unchanged width,
  // and then these values stand; a changed width applies its own page rule over them.
  for (int zone = 1; zone <= 3; ++zone)
    s.ZonePageVisible[static_cast<std::size_t>(zone)] = s.ZoneCount >= zone;

  // Two sectors of 512 bytes make 1 KB; the user zones below divide by 2048 for MB, so 40,960
  // sectors show as "20".
  s.FixSize[0] = std::to_string(o.PrivateZoneSectors() / 2);
  s.PrivatePassword = Shown(o.PrivateZonePassword());
  SetBarWidth(0, BarWidthOfPercent(o.PrivateZonePercent()));
  s.Percent[0] = o.PrivateZonePercent();

  s.FixSize[1] = std::to_string(o.Zone1FixedSectors() / 2048);
  SetBarWidth(1, BarWidthOfPercent(o.Zone1Percent()));
  // The boot type comes before the zone type because its rule picks a type itself; the stored
  // Zone1Type then replaces that choice and sets the image control to match.
  ChooseBootType(o.BootType());
  ChooseZoneType(1, o.Zone1Type());
  s.Label[1] = Shown(o.Zone1Label());
  s.ReadProtect[1] = o.Zone1ReadProtect() != 0;
  // Write protection first, then Bootable: a file that holds both shows a bootable zone.
  if (s.Zone1WriteProtect != (o.Zone1WriteProtect() != 0)) {
    SetZone1WriteProtect(o.Zone1WriteProtect() != 0);
  }
  // Compared with the state as the write-protect rule left it, since that rule may just have
  // cleared Bootable.
  if (s.Bootable != (o.Bootable() != 0)) SetBootable(o.Bootable() != 0);
  s.IsoFile = Shown(o.IsoPath());
  s.Percent[1] = o.Zone1Percent();

  s.FixSize[2] = std::to_string(o.Zone2FixedSectors() / 2048);
  SetBarWidth(2, BarWidthOfPercent(o.Zone2Percent()));
  ChooseZoneType(2, o.Zone2Type());
  s.Label[2] = Shown(o.Zone2Label());
  s.ReadProtect[2] = o.Zone2ReadProtect() != 0;
  s.WriteProtect[2] = o.Zone2WriteProtect() != 0;
  s.Zone2Hidden = o.Zone2Hidden() != 0;
  s.Zone2Password = Shown(o.Zone2Password());

  s.FixSize[3] = std::to_string(o.Zone3FixedSectors() / 2048);
  SetBarWidth(3, BarWidthOfPercent(o.Zone3Percent()));
  ChooseZoneType(3, o.Zone3Type());
  s.Label[3] = Shown(o.Zone3Label());
  s.ReadProtect[3] = o.Zone3ReadProtect() != 0;
  s.WriteProtect[3] = o.Zone3WriteProtect() != 0;
  s.Percent[2] = o.Zone2Percent();
  s.Percent[3] = o.Zone3Percent();
}

namespace {

constexpr const char* kSizeFields[] = {"PrivateZoneSectors", "Zone1FixedSectors",
                                       "Zone2FixedSectors", "Zone3FixedSectors"};

// A size edit in sectors: empty or "0" is 0; otherwise a decimal number whose sectors must
// fit the 32-bit field (the page would wrap them).
bool SizeSectors(std::size_t zone, const std::string& text, uint32_t* sectors, std::string* error) {
  const uint64_t unit = zone == 0 ? 2 : 2048;
  const char* unit_name = zone == 0 ? "KB" : "MB";
  if (text.empty() || text == "0") {
    *sectors = 0;
    return true;
  }
  int64_t value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The largest accepted number is 2,147,483,647 KB or 2,097,151 MB; multiplied by the unit,
  // either still fits in 32 bits.
  const uint64_t most = UINT32_MAX / unit;
  // The end check refuses trailing characters such as "12a", which from_chars alone would accept
  // as 12. Numbers too large for 64 bits are caught through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 ||
      static_cast<uint64_t>(value) > most) {
    *error = std::string(kSizeFields[zone]) + ": '" + text +
             "' is no size the record can hold (0 to " + std::to_string(most) + " " + unit_name +
             ")";
    return false;
  }
  *sectors = static_cast<uint32_t>(static_cast<uint64_t>(value) * unit);
  return true;
}

// A text in the record's code page, cut to `limit` bytes on a character boundary.
bool RecordText(const char* field, const std::string& text, std::size_t limit, std::string* out,
                std::string* error) {
  std::optional<std::string> bytes = FromUtf8(text, kGbk);
  if (!bytes) {
    *error = std::string(field) + ": '" + text + "' has characters that the record cannot hold";
    return false;
  }
  // The limit counts bytes after conversion, not characters: six two-byte characters take 12
  // bytes, so an 11-byte label keeps five of them. Overlong text is shortened without an error.
  if (bytes->size() > limit) bytes->resize(DoubleByteCutPoint(*bytes, limit));
  *out = std::move(*bytes);
  return true;
}

}  // namespace

PageStoreResult SettingsPage::Store(ProductionOptions& options,
                                    const fs::path& station_folder) const {
  const SettingsPageState& s = state_;
  PageStoreResult result;
  // Everything is read and checked first, so a refused value stores nothing.
  std::array<uint32_t, 4> sectors{};
  for (std::size_t zone = 0; zone < 4; ++zone) {
    if (!SizeSectors(zone, s.FixSize[zone], &sectors[zone], &result.Error)) return result;
  }
  struct Text {
    const char* Field;
    const std::string& Source;
    std::size_t Limit;
    std::string Bytes;
  };
  // The setters below pick these entries by position, so a new or moved row means renumbering
  // them. The image path is checked even when zone 1 is no CD-ROM, and one that cannot be
  // converted refuses the whole store.
  Text texts[] = {{"VendorIdText", s.VendorCode, 6, {}},
                  {"ProductIdText", s.ProductCode, 6, {}},
                  {"VendorText", s.VendorInfo, 8, {}},
                  {"ProductText", s.ProductInfo, 16, {}},
                  {"SerialTextSetting", s.SerialNumber, 24, {}},
                  {"PrivateZonePassword", s.PrivatePassword, 24, {}},
                  {"Zone1Label", s.Label[1], 11, {}},
                  {"Zone2Label", s.Label[2], 11, {}},
                  {"Zone3Label", s.Label[3], 11, {}},
                  {"Zone2Password", s.Zone2Password, 24, {}},
                  {"IsoPath", s.IsoFile, 259, {}}};
  for (Text& t : texts) {
    if (!RecordText(t.Field, t.Source, t.Limit, &t.Bytes, &result.Error)) return result;
  }
  auto flag = [](bool on) { return static_cast<uint8_t>(on ? 1 : 0); };
  // Narrows without a range check, so the state's numbers must already lie within 0 to 255.
  auto byte = [](int value) { return static_cast<uint8_t>(value); };
  ProductionOptions& o = options;

  o.SetFlashTypeIndex(s.FlashTypeSelection < 0 ? 255 : byte(s.FlashTypeSelection));
  o.SetOnlyScan(flag(s.OnlyScan));
  o.SetDisableAutoSelect(flag(s.DisableAutoSelect));
  o.SetFlashCount(byte(s.FlashCount));
  o.SetFormatMode(byte(s.FormatMode));
  o.SetScanLevel(byte(s.ScanLevel));
  o.SetEccOpen(byte(s.EccOpen));
  o.SetKeepOldBadBlocks(flag(s.KeepOldBadBlocks));
  // A code cleared back to "0x" keeps the code stored before.
  if (s.VendorCode != "0x") o.SetVendorIdText(texts[0].Bytes);
  if (s.ProductCode != "0x") o.SetProductIdText(texts[1].Bytes);
  o.SetVendorText(texts[2].Bytes);
  o.SetProductText(texts[3].Bytes);
  o.SetLedStatus(byte(s.LedStatus));
  o.SetWorkLed(byte(s.WorkLed));
  o.SetSerialMode(byte(s.SerialMode));
  o.SetSerialTextSetting(texts[4].Bytes);

  const auto& p = s.Percent;
  // Derived from the bars and not from the state's ZoneCount, which holds what the last Show read.
  o.SetZoneCount(byte(ZoneCountOfBars(p[0], p[1], p[2], p[3])));
  o.SetPrivateZoneSectors(sectors[0]);
  o.SetPrivateZonePassword(texts[5].Bytes);
  o.SetPrivateZonePercent(byte(p[0]));

  o.SetZone1FixedSectors(sectors[1]);
  o.SetZone1Percent(byte(p[1]));
  o.SetZone1Type(byte(s.ZoneType[1]));
  o.SetZone1Label(texts[6].Bytes);
  o.SetZone1ReadProtect(flag(s.ReadProtect[1]));
  o.SetZone1WriteProtect(flag(s.Zone1WriteProtect));
  o.SetBootable(flag(s.Bootable));
  o.SetBootType(byte(s.BootType));

  // Cleared first, so a plain zone, or a CD-ROM whose image is not found, does not keep the size
  // of an earlier store.
  o.SetZone1ContentSectors(0);
  if (s.ZoneType[1] == kZoneCdrom) {
    std::optional<uint64_t> size =
        platform::HostFileSize(IsoImagePath(station_folder, texts[10].Bytes));
    if (size) {
      o.SetZone1ContentSectors(CdromContentSectors(*size, sectors[1]));
    } else {
      // A missing image is reported but does not stop the store: the path is still written and Ok
      // still becomes true.
      result.IsoMissing = true;
    }
    o.SetIsoPath(texts[10].Bytes);
  } else if (s.Zone1WriteProtect) {
    // Reads the label back from the record, so SetZone1Label must have run before this. Write
    // protection counts here only when the zone is not a CD-ROM.
    o.SetZone1ContentSectors(SecureZoneSectors(station_folder / "login", o.Zone1Label()));
  }

  o.SetZone2FixedSectors(sectors[2]);
  o.SetZone2Percent(byte(p[2]));
  o.SetZone2Type(byte(s.ZoneType[2]));
  o.SetZone2Label(texts[7].Bytes);
  o.SetZone2ReadProtect(flag(s.ReadProtect[2]));
  o.SetZone2WriteProtect(flag(s.WriteProtect[2]));
  o.SetZone2Hidden(flag(s.Zone2Hidden));
  o.SetZone2Password(texts[9].Bytes);

  o.SetZone3FixedSectors(sectors[3]);
  o.SetZone3Percent(byte(p[3]));
  o.SetZone3Type(byte(s.ZoneType[3]));
  o.SetZone3Label(texts[8].Bytes);
  o.SetZone3ReadProtect(flag(s.ReadProtect[3]));
  o.SetZone3WriteProtect(flag(s.WriteProtect[3]));
  result.Ok = true;
  return result;
}

}  // namespace tamblin
