#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/production_settings.h"

// The production settings page without its widgets: the controls' values and states, the
// rules that tie them together (the format-mode rule, the exclusive boot and write-protect
// options, the capacity bars), the show from the record and the store into it. The window
// binds its widgets to it; the command line edits the record through it, so that both hold
// the same values.
namespace tamblin {

inline constexpr int kBarFullWidth = 526;  // pixels of a capacity bar at 100 %
inline constexpr uint8_t kZoneLocalDisk = 0;
inline constexpr uint8_t kZoneRemovableDisk = 128;
inline constexpr uint8_t kZoneCdrom = 133;
inline constexpr int kMaxFlashCount = 8;

// The capacity bars: a width gives w * 100 / 526 percent, a stored percentage a width of
// (p * 526 + 99) / 100, so every percentage from 0 to 100 comes back as it was.
int BarPercentOfWidth(int width);
int BarWidthOfPercent(int percent);

// The zone count the store derives from the four bars (private, zones 1 to 3).
int ZoneCountOfBars(int p0, int p1, int p2, int p3);

// Zone 1's content: a CD-ROM image of `image_bytes` in sectors, at least the zone's fixed
// size when it has one; the secure files of `folder_bytes` with their allowance.
uint32_t CdromContentSectors(uint64_t image_bytes, uint32_t fixed_sectors);
uint32_t SecureContentSectors(uint32_t folder_bytes);

// The sectors zone 1 needs for the secure files of `login`: the allowance above, or more
// when the FAT volume (`label`, its root, FATs and cluster rounding) would not hold them.
uint32_t SecureZoneSectors(const std::filesystem::path& login, const std::string& label);

// Input filters of the edits: whether a typed key reaches the edit. Backspace is '\b'.
inline constexpr char kBackspaceKey = '\b';
bool HexCodeKeyAccepted(std::string_view text, char key);  // vendor and product codes
bool SerialKeyAccepted(char key);                          // serial number: upper-case hex
bool DigitKeyAccepted(char key);                           // the size edits

// The private-zone password's chord: Ctrl+Alt+E shows the engineering page, Ctrl+Alt+Q
// hides it; every other key is left to the edit.
enum class ChordAction : uint8_t { None, ShowEngineering, HideEngineering };
inline constexpr char kShowEngineeringKey = 'E';
inline constexpr char kHideEngineeringKey = 'Q';
ChordAction PasswordChord(bool ctrl, bool alt, char key);

// The controls and the page state. Texts are UTF-8 (the record holds GBK). Index 0 of the
// zone arrays is the private zone, 1 to 3 the user zones.
struct SettingsPageState {
  int FormatMode = 0;
  bool OnlyScan = false;
  bool OnlyScanEnabled = false;
  int ScanLevel = 0;
  bool ScanLevelEnabled = false;
  int EccOpen = 0;
  bool KeepOldBadBlocks = false;
  bool KeepOldBadBlocksEnabled = false;
  std::vector<std::string> FlashTypeNames;
  int FlashTypeSelection = -1;  // -1: none
  bool FlashTypeEnabled = false;
  int FlashCount = 1;
  bool DisableAutoSelect = false;
  std::string VendorCode = "0x";
  std::string ProductCode = "0x";
  std::string VendorInfo;
  std::string ProductInfo;
  int LedStatus = 0;
  int WorkLed = 0;
  int SerialMode = 0;
  std::string SerialNumber;

  std::array<int, 4> Percent{};
  std::array<int, 4> BarWidth{};
  std::array<bool, 4> ZonePageVisible{true, false, false, false};
  std::array<std::string, 4> FixSize{"0", "0", "0", "0"};  // KB for the private zone, else MB
  std::array<int, 4> ZoneType{};
  std::array<std::string, 4> Label;
  std::string PrivatePassword;
  std::string Zone2Password;
  bool Bootable = false;
  bool BootableEnabled = true;
  int BootType = 0;
  bool BootTypesEnabled = false;
  bool Zone1WriteProtect = false;
  bool Zone1WriteProtectEnabled = true;
  std::array<bool, 4> ReadProtect{};   // controls not shown
  std::array<bool, 4> WriteProtect{};  // zones 2 and 3: controls not shown
  bool Zone2Hidden = false;
  std::string IsoFile;
  bool IsoEnabled = false;
  int ZoneCount = 0;
};

struct PageStoreResult {
  bool Ok = false;
  std::string Error;        // why nothing was stored: the field and what it holds
  bool IsoMissing = false;  // the CD-ROM image is not there ("Autoplay file not exists")
};

class SettingsPage {
 public:
  const SettingsPageState& State() const { return state_; }

  // Fills every control from the record, running the click rules as the page does.
  void Show(const ProductionSettings& settings);
  // Copies the controls into the record's options. Zone 1's content is measured in
  // `station_folder` (".\login", a relative image path). A size or text the record cannot
  // hold stores nothing and says which.
  PageStoreResult Store(ProductionOptions& options,
                        const std::filesystem::path& station_folder) const;
  // The flash type list from the library, the stored FlashTypeIndex selected again (the
  // store's last step, so types added on the engineering page appear).
  void RefreshFlashTypes(const ProductionSettings& settings);
  // The same from the names (UTF-8) and the stored FlashTypeIndex.
  void SetFlashTypeNames(std::vector<std::string> names, int stored_index);

  // The controls' click and change rules.
  void ChooseFormatMode(int mode);
  void SetOnlyScan(bool on) { state_.OnlyScan = on; }
  void SetScanLevel(int level) { state_.ScanLevel = level; }
  void SetEccOpen(int index) { state_.EccOpen = index; }
  void SetKeepOldBadBlocks(bool on) { state_.KeepOldBadBlocks = on; }
  void SetDisableAutoSelect(bool on);
  void SelectFlashType(int index) { state_.FlashTypeSelection = index; }
  void SetFlashCount(int count);
  void SetVendorCode(std::string text);   // an empty text becomes "0x"
  void SetProductCode(std::string text);  // likewise
  void SetVendorInfo(std::string text) { state_.VendorInfo = std::move(text); }
  void SetProductInfo(std::string text) { state_.ProductInfo = std::move(text); }
  void SetLedStatus(int index) { state_.LedStatus = index; }
  void SetWorkLed(int index) { state_.WorkLed = index; }
  void ChooseSerialMode(int mode) { state_.SerialMode = mode; }
  void SetSerialNumber(std::string text) { state_.SerialNumber = std::move(text); }
  // A bar's width (bar 0 private, 1 to 3 the zones): its percentage and the zone pages.
  void SetBarWidth(int bar, int width);
  void SetFixSize(int zone, std::string text) {
    state_.FixSize[static_cast<std::size_t>(zone)] = std::move(text);
  }
  void ChooseZoneType(int zone, int type);
  void SetBootable(bool on);
  void SetZone1WriteProtect(bool on);
  void ChooseBootType(int type);
  void SetLabel(int zone, std::string text) {
    state_.Label[static_cast<std::size_t>(zone)] = std::move(text);
  }
  void SetPrivatePassword(std::string text) { state_.PrivatePassword = std::move(text); }
  void SetZone2Password(std::string text) { state_.Zone2Password = std::move(text); }
  void SetZone2Hidden(bool on) { state_.Zone2Hidden = on; }
  void SetIsoFile(std::string text) { state_.IsoFile = std::move(text); }

 private:
  SettingsPageState state_;
};

// --- The option fields by name, for the command line

// What a field holds, how the page sets it, and its values' names.
struct NamedValue {
  int64_t Value;
  const char* Name;
};
struct OptionDescription {
  const char* Field;
  const char* Control;  // where the page sets it, or how it is derived
  const char* Allowed;
  const char* Default;  // in a new station's file
  const char* Effect;
  std::vector<NamedValue> Values;
};
std::span<const OptionDescription> OptionDescriptions();
const OptionDescription* DescribeOption(std::string_view field);

// A field's value with its meaning: "2 (fast format)", "32768 (16 MB)", "0x1E3D". Passwords
// are masked unless `reveal`.
std::string OptionValueText(const ProductionSettings& settings, const FieldInfo& field,
                            bool reveal = false);

struct OptionEditResult {
  bool Ok = false;
  std::string Error;               // the field, what was given and what is allowed
  std::vector<std::string> Notes;  // other fields the page changed with it, warnings
};

// Sets one option as an operator would on the page: the record is shown, the field's
// control changed (a number or a value's name), and the page stored. A value the page
// cannot hold, or a control the page has disabled, is refused and the record left as it was.
OptionEditResult SetOptionField(ProductionSettings& settings,
                                const std::filesystem::path& station_folder, std::string_view field,
                                std::string_view text);

// What leaving the page does to a record: show, then store (derived fields recomputed).
OptionEditResult StoreThroughPage(ProductionSettings& settings,
                                  const std::filesystem::path& station_folder);

}  // namespace tamblin
