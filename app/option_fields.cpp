// The option fields by name: what each holds, its values' names, and how the command line
// sets one through the settings page's controls.
#include <algorithm>
#include <cctype>
#include <functional>

#include "app/settings_page.h"
#include "common/text_encoding.h"
#include "settings/field_text.h"

namespace tamblin {

namespace fs = std::filesystem;

namespace {

// ValueByName recognises a yes/no field by its having two values of which the first is named "no",
// so the order here matters. The vector must also stay above kOptions: objects in one source file
// are initialised in the order of their definitions, and kOptions uses it while being built.
const std::vector<NamedValue> kFlag = {{0, "no"}, {1, "yes"}};

// The text of allowed values is quoted in refusals but enforces nothing. The limits are in
// FieldRules, and a change in one place needs the same change in the other. The named values serve
// both ways: OptionValueText prints them and ValueByName reads them back. A value can be named
// without being settable: a record with BootType 3 shows "CD boot", while the rule takes 0 to 2.
const OptionDescription kOptions[] = {
    {"FlashTypeIndex",
     "flash type list (enabled by DisableAutoSelect)",
     "255 (none) or a row of the flash library, by number or name",
     "255",
     "the flash type drives are produced with when DisableAutoSelect is 1; otherwise detection "
     "picks the row by the drive's flash ID and stores it here",
     {{255, "none"}}},
    {"OnlyScan", "check box \"扫描\" (enabled with the low-level format only)", "0 or 1", "0",
     "scan only: after the system data no file system is made", kFlag},
    {"EccOpen",
     "list EccOpen",
     "0 or 1",
     "0",
     "ECC used by the scans",
     {{0, "Ecc_Not_Open"}, {1, "Ecc_Open_1Byte"}}},
    {"DisableAutoSelect", "check box \"禁止自动选择\"", "0 or 1", "0",
     "1: flash type and chip count come from FlashTypeIndex and FlashCount instead of detection",
     kFlag},
    {"FlashCount",
     "spin edit \"闪存数\"",
     "1 to 8",
     "1",
     "chips per drive when DisableAutoSelect is 1",
     {}},
    {"FormatMode",
     "choices 高级格式化 / 低级格式化 / 快速格式化",
     "0, 1 or 2",
     "0",
     "how the flash is prepared; the high-level format does not scan, the low-level format scans "
     "at ScanLevel, the fast format scans quickly and may keep the old bad blocks",
     {{0, "high-level format"}, {1, "low-level format"}, {2, "fast format"}}},
    {"ScanLevel",
     "list ScanLevel (enabled with the low-level format only)",
     "0 to 4",
     "0",
     "the low-level scan's mode",
     {{0, "MODE_1"}, {1, "MODE_2"}, {2, "MODE_3"}, {3, "MODE_4"}, {4, "MODE_5"}}},
    {"KeepOldBadBlocks",
     "check box \"保留上次格式化时产生的坏块\" (set by the format mode; free with the fast format)",
     "0 or 1", "0", "keep the bad blocks the previous format recorded", kFlag},
    {"VendorIdText",
     "edit \"厂商代码\"",
     "\"0x\" and 1 to 4 hex digits (the prefix may be left out)",
     "empty",
     "the drive's USB vendor ID; empty gives 0000",
     {}},
    {"ProductIdText",
     "edit \"产品代码\"",
     "\"0x\" and 1 to 4 hex digits (the prefix may be left out)",
     "empty",
     "the drive's USB product ID; empty gives 0000",
     {}},
    {"VendorText",
     "edit \"厂商信息\"",
     "up to 8 characters (GBK bytes)",
     "8 blanks",
     "the drive's vendor text, padded with blanks",
     {}},
    {"ProductText",
     "edit \"产品信息\"",
     "up to 16 characters (GBK bytes)",
     "16 blanks",
     "the drive's product text, padded with blanks",
     {}},
    {"LedStatus", "list \"LED状态\"", "0 or 1", "0", "the drive's LED", {{0, "OFF"}, {1, "ON"}}},
    {"WorkLed",
     "list LED frequency",
     "0 to 5",
     "0",
     "the LED's blink frequency while working",
     {{0, "2Hz"}, {1, "4Hz"}, {2, "6Hz"}, {3, "8Hz"}, {4, "10Hz"}, {5, "12Hz"}}},
    {"SerialMode",
     "choices 自动 / 固定 / 递增",
     "0, 1 or 2",
     "0",
     "the drives' serial numbers: made from the date and time, SerialTextSetting as it is, or its "
     "first 8 characters followed by SerialCounter, which counts up",
     {{0, "automatic"}, {1, "fixed"}, {2, "incrementing"}}},
    {"SerialTextSetting",
     "edit \"产品序列号\"",
     "up to 16 characters 0-9 A-F",
     "empty",
     "the serial number text of the fixed and incrementing modes",
     {}},
    {"SerialCounter",
     "no control: kept from the file",
     "a 32-bit number",
     "0",
     "the number the incrementing mode appends; it counts up with every drive",
     {}},
    {"ZoneCount",
     "derived by the store from the capacity percentages",
     "0 to 3 as derived",
     "0",
     "the zone count the drive is told (0 is told as 1): 0 when PrivateZonePercent is 100 or "
     "Zone1Percent 0, 1 when Zone1Percent is 100 or Zone2Percent 0, 2 when Zone2Percent is 100 "
     "or Zone3Percent 0, else 3; the zones themselves are sized by their fixed sizes, content "
     "and percentages whatever it holds",
     {}},
    {"PrivateZoneSectors",
     "edit \"指定容量\" (KB)",
     "0, N KB (written NKB), or an even number of sectors",
     "0",
     "the private zone's size in sectors; 0: no private zone",
     {}},
    {"PrivateZonePercent",
     "private zone's capacity bar",
     "0 to 100",
     "0",
     "the private zone's bar on the settings page: it sizes nothing on the drive "
     "(PrivateZoneSectors does); at 100 it makes ZoneCount 0",
     {}},
    {"PrivateZonePassword",
     "edit \"用户密码\" (masked)",
     "up to 24 characters",
     "empty",
     "the private zone's password",
     {}},
    {"Zone1FixedSectors",
     "edit zone 1 size (MB)",
     "0, N MB (written NMB), or a multiple of 2048 sectors",
     "0",
     "zone 1's size in sectors; 0: sized by its content or Zone1Percent",
     {}},
    {"Zone1Percent",
     "zone 1's capacity bar",
     "0 to 100",
     "0",
     "zone 1's share of the blocks the reserve and the private zone leave, when neither "
     "Zone1FixedSectors nor its content sizes it; 0 gives it none",
     {}},
    {"Zone1Type",
     "choices 可移动盘 / 本地盘 / CD-ROM",
     "0, 128 or 133",
     "0",
     "what zone 1 is to the host; a CD-ROM zone holds the image IsoPath names",
     {{128, "removable disk"}, {0, "local disk"}, {133, "CD-ROM"}}},
    {"Zone1Label",
     "edit \"卷标设置\"",
     "up to 11 characters",
     "empty",
     "zone 1's volume label",
     {}},
    {"Bootable", "check box \"启动功能\" (not with Zone1WriteProtect)", "0 or 1", "0",
     "zone 1 is made bootable (the DOS files of the station's dos folder or the built-in ones)",
     kFlag},
    {"BootType",
     "choices ZIP(32扇区) / ZIP(63扇区) / HDD (enabled by Bootable)",
     "0, 1 or 2",
     "0",
     "how zone 1 boots; a ZIP boot makes zone 1 a removable disk, HDD a local disk",
     {{0, "ZIP, 32 sectors per track"},
      {1, "ZIP, 63 sectors per track"},
      {2, "HDD"},
      {3, "CD boot"}}},
    {"Zone1ReadProtect", "no control: kept from the file", "as the file holds it", "0",
     "read by no production step", kFlag},
    {"Zone1WriteProtect", "check box \"写保护\" (not with Bootable)", "0 or 1", "0",
     "zone 1 is write-protected and receives the secure files of the login folder", kFlag},
    {"IsoPath",
     "ISO file (enabled for a CD-ROM zone 1)",
     "a path of up to 259 bytes",
     "empty",
     "the CD-ROM image of zone 1, relative to the station folder",
     {}},
    {"Zone1ContentSectors",
     "derived by the store from the image or the login folder",
     "as derived",
     "0",
     "sectors zone 1's content needs: the CD-ROM image's size (at least Zone1FixedSectors), or "
     "the login folder's size with an allowance for the file system",
     {}},
    {"Zone2FixedSectors",
     "edit zone 2 size (MB)",
     "0, N MB (written NMB), or a multiple of 2048 sectors",
     "0",
     "zone 2's size in sectors; 0: sized by Zone2Percent",
     {}},
    {"Zone2Percent",
     "zone 2's capacity bar",
     "0 to 100",
     "0",
     "zone 2's share of what is left",
     {}},
    {"Zone2Type",
     "choices 可移动盘 / 本地盘",
     "0 or 128",
     "0",
     "what zone 2 is to the host",
     {{128, "removable disk"}, {0, "local disk"}}},
    {"Zone2Label",
     "edit zone 2 label",
     "up to 11 characters",
     "empty",
     "zone 2's volume label",
     {}},
    {"Zone2ReadProtect", "no control: kept from the file", "as the file holds it", "0",
     "read by no production step", kFlag},
    {"Zone2WriteProtect", "no control: kept from the file", "as the file holds it", "0",
     "read by no production step", kFlag},
    {"Zone2Hidden", "check box \"隐藏\"", "0 or 1", "0", "zone 2 is hidden", kFlag},
    {"Zone2Password",
     "edit \"隐藏时的登陆密码\"",
     "up to 24 characters",
     "empty",
     "the login password of the hidden zone 2",
     {}},
    {"Zone3FixedSectors",
     "edit zone 3 size (MB)",
     "0, N MB (written NMB), or a multiple of 2048 sectors",
     "0",
     "zone 3's size in sectors; 0: sized by Zone3Percent",
     {}},
    {"Zone3Percent",
     "zone 3's capacity bar",
     "0 to 100",
     "0",
     "zone 3's share of what is left",
     {}},
    {"Zone3Type",
     "choices 可移动盘 / 本地盘",
     "0 or 128",
     "0",
     "what zone 3 is to the host",
     {{128, "removable disk"}, {0, "local disk"}}},
    {"Zone3Label",
     "edit zone 3 label",
     "up to 11 characters",
     "empty",
     "zone 3's volume label",
     {}},
    {"Zone3ReadProtect", "no control: kept from the file", "as the file holds it", "0",
     "read by no production step", kFlag},
    {"Zone3WriteProtect", "no control: kept from the file", "as the file holds it", "0",
     "read by no production step", kFlag},
};

// Names compare without case, blanks, '-', '_', ',' and '(' ')'.
std::string Folded(std::string_view text) {
  // Both sides of a comparison pass through here, so "High-Level Format" and "high_level format"
  // both become "highlevelformat". The cast to unsigned char is needed because std::tolower is
  // undefined for negative values, which bytes of UTF-8 text can be.
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_' || c == ',' || c == '(' || c == ')') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Values are tried in table order and the first match wins, so a short form that fits several
// names gives the earliest. For BootType, "zip" fits the first word of both ZIP entries and yields
// 0. The aliases after the loop are reached when no name has matched.
std::optional<int64_t> ValueByName(const OptionDescription& d, std::string_view text) {
  const std::string folded = Folded(text);
  for (const NamedValue& v : d.Values) {
    const std::string name = Folded(v.Name);
    // The full name, its first word ("fast", "high-level", "removable", "zip32") or the
    // word's head before a hyphen ("high", "low").
    if (folded == name) return v.Value;
    // The parts are cut from the unfolded name, since folding removes the blank and the hyphen
    // that mark their ends. For "high-level format" first is "high-level" and head is "high", so
    // "high" gives 0 for FormatMode.
    std::string first = v.Name;
    first = first.substr(0, first.find(' '));
    // A text made up of dropped characters, such as "--", folds to nothing; the guard keeps it
    // from matching a name part that folds to nothing too.
    if (!folded.empty() && folded == Folded(first)) return v.Value;
    const std::string head = first.substr(0, first.find('-'));
    if (!folded.empty() && folded == Folded(head)) return v.Value;
  }
  // LedStatus does not count as a yes/no field, because its first value is "OFF". It takes "on"
  // and "off" through its own names, but not "true" or "false".
  if (d.Values.size() == 2 && std::string_view(d.Values[0].Name) == "no") {
    if (folded == "on" || folded == "true") return 1;
    if (folded == "off" || folded == "false") return 0;
  }
  // The full names fold to "zip32sectorspertrack" and "zip63sectorspertrack", so neither the full
  // name nor the first word matches these short forms.
  if (std::string_view(d.Field) == "BootType") {
    if (folded == "zip32") return 0;
    if (folded == "zip63") return 1;
  }
  if (folded == "cdrom" && std::string_view(d.Field) == "Zone1Type") return kZoneCdrom;
  return std::nullopt;
}

// Builds the list for a refusal, such as "0 (no), 1 (yes)". The range leaves out names the rule
// would not take, like BootType 3. An empty result tells Ranged that there are no names to offer,
// and it quotes the Allowed text instead.
std::string ValueList(const OptionDescription& d, int64_t low, int64_t high) {
  std::string out;
  for (const NamedValue& v : d.Values) {
    if (v.Value < low || v.Value > high) continue;
    if (!out.empty()) out += ", ";
    out += std::to_string(v.Value) + " (" + v.Name + ")";
  }
  return out;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::span<const OptionDescription> OptionDescriptions() { return kOptions; }

// The field name must match exactly, case included, unlike the names of values. The pointer leads
// into the static table, so the caller does not free it; null means the table has no such field.
const OptionDescription* DescribeOption(std::string_view field) {
  for (const OptionDescription& d : kOptions) {
    if (field == d.Field) return &d;
  }
  return nullptr;
}

// Text kinds must return before std::stoll, which throws on text that is not a number. Unless
// reveal is set, a stored password becomes a fixed number of asterisks, so its length does not
// show either; an empty one appears as empty quotes.
std::string OptionValueText(const ProductionSettings& settings, const FieldInfo& f, bool reveal) {
  const uint8_t* bytes = settings.Options.Bytes;
  std::string raw = FieldValueText(bytes, f);
  const std::string_view name(f.Name);
  if (f.Kind == FieldKind::Text || f.Kind == FieldKind::PaddedText) {
    if (name.ends_with("Password") && !reveal && !raw.empty()) return "******** (hidden)";
    if ((name == "VendorIdText" || name == "ProductIdText") && raw.empty()) {
      return "\"\" (not set: 0000)";
    }
    return Quoted(raw);
  }
  const int64_t value = std::stoll(raw);
  if (name == "FlashTypeIndex") {
    if (value == 255) return raw + " (none)";
    // The stored index can lie past the used rows, so it is checked before it reaches into
    // FlashTypes. With three rows in use, 2 prints a name and 3 prints "no such flash type".
    if (value < settings.UsedFlashTypes()) {
      return raw + " (" + ToUtf8(settings.FlashTypes[value].FlashName(), kGbk) + ")";
    }
    return raw + " (no such flash type)";
  }
  if (name == "PrivateZoneSectors") {
    // There are two sectors to a KB, so 2048 prints as "2048 (1024 KB)".
    return raw + (value == 0 ? " (no fixed size)" : " (" + std::to_string(value / 2) + " KB)");
  }
  // Covers zones 1 to 3 by their common ending. At 2048 sectors to the MB, 5000 gives 2 with 904
  // left over and prints as "5000 (2 MB and more)".
  if (name.ends_with("FixedSectors")) {
    if (value == 0) return raw + " (no fixed size)";
    return raw + " (" + std::to_string(value / 2048) + " MB" + (value % 2048 ? " and more" : "") +
           ")";
  }
  if (name.ends_with("Percent")) return raw + " (%)";
  if (name == "Zone1ContentSectors") return raw + " (sectors)";
  if (name == "ZoneCount") return raw + (value == 1 ? " (user zone)" : " (user zones)");
  const OptionDescription* d = DescribeOption(name);
  if (d && !d->Values.empty()) {
    for (const NamedValue& v : d->Values) {
      if (v.Value == value) return raw + " (" + v.Name + ")";
    }
    // A record may hold a number that has no name. It is shown with this remark and not treated as
    // an error, so the whole record can still be listed.
    return raw + " (not a value the page offers)";
  }
  return raw;
}

namespace {

// One request to change one field, handed to the rule that belongs to it. It holds references and
// a view, so page, settings, description and text must outlive it. A rule that returns false has
// left its reason in Refusal. Settings is read-only here: rules change the page, and the record
// follows later.
struct Edit {
  SettingsPage& Page;
  const ProductionSettings& Settings;
  const OptionDescription& Desc;
  std::string_view Text;
  std::string Refusal;   // set when the page cannot take the value
  int64_t Derived = -1;  // a derived field's asked value, checked after the store

  bool Refuse(std::string why) {
    Refusal = std::move(why);
    return false;
  }
  std::optional<int64_t> Number() const {
    // Numbers go before names, which matters where names begin with digits. For WorkLed, "2" is
    // value 2, the entry named "6Hz", while "2Hz" is the name of value 0.
    if (auto v = ParseNumber(Text)) return v;
    return ValueByName(Desc, Text);
  }
  // A number or a value's name between low and high (and among the named values when the
  // field has only those).
  bool Ranged(int64_t low, int64_t high, int64_t* out, bool named_only = false) {
    // `out` is written on success alone. named_only serves fields whose values have gaps:
    // Zone1Type is asked with 0 to 255, so 128 passes, while 5 is in range but has no name and is
    // refused.
    std::optional<int64_t> v = Number();
    bool ok = v && *v >= low && *v <= high;
    if (ok && named_only) {
      ok = std::any_of(Desc.Values.begin(), Desc.Values.end(),
                       [&](const NamedValue& n) { return n.Value == *v; });
    }
    if (!ok) {
      std::string named = ValueList(Desc, low, high);
      if (named.empty()) return Refuse("allowed: " + std::string(Desc.Allowed));
      return Refuse("allowed: " + named + "; by number or name, a name's first word will do");
    }
    *out = *v;
    return true;
  }
  bool Flag(bool* out) {
    int64_t v = 0;
    if (!Ranged(0, 1, &v)) return false;
    *out = v == 1;
    return true;
  }
  // A text the record holds in `limit` bytes of its code page.
  bool FittingText(std::size_t limit) {
    // The limit counts bytes after conversion, not characters typed. A Chinese character takes two
    // bytes in GBK, so a field of 8 holds four of them. The converted bytes are used for this
    // check only; the rule gives the page the original UTF-8 text.
    std::optional<std::string> bytes = FromUtf8(Text, kGbk);
    if (!bytes) return Refuse("the text has characters that the record cannot hold");
    if (bytes->size() > limit) {
      return Refuse("allowed: " + std::string(Desc.Allowed) + "; this is " +
                    std::to_string(bytes->size()) + " bytes");
    }
    return true;
  }
  // A control the page has disabled keeps its value.
  bool Enabled(bool enabled, bool unchanged, const char* why) {
    // Asking a disabled control for the value it already has counts as success, so repeating the
    // current settings does not fail on locked fields.
    if (enabled || unchanged) return true;
    return Refuse(why);
  }
  // A size as "NKB"/"NMB" or in sectors, as the page's edit in `unit` sectors.
  bool Size(int zone, uint64_t unit, const char* suffix) {
    // Both spellings are brought to whole units, which is what SetFixSize is given. With a unit of
    // 2048, "64 MB" folds to "64mb" and leaves 64, and a plain 4096 is a sector count and becomes
    // 2. A plain 5000 is no multiple of the unit, so units stays empty and the text is refused
    // below.
    std::string text(Text);
    std::string folded = Folded(text);
    std::optional<int64_t> units;
    std::string lower_suffix = Folded(suffix);
    if (folded.ends_with(lower_suffix)) {
      units = ParseNumber(folded.substr(0, folded.size() - lower_suffix.size()));
    } else if (auto sectors = ParseNumber(text);
               sectors && *sectors >= 0 && static_cast<uint64_t>(*sectors) % unit == 0) {
      units = *sectors / static_cast<int64_t>(unit);
    }
    // The bound keeps the size in sectors within 32 bits: up to 2097151 for MB and 2147483647 for
    // KB. Dividing the maximum avoids a multiplication that could itself overflow.
    if (!units || *units < 0 || static_cast<uint64_t>(*units) > UINT32_MAX / unit) {
      return Refuse("allowed: " + std::string(Desc.Allowed) + " up to " +
                    std::to_string(UINT32_MAX / unit) + suffix);
    }
    Page.SetFixSize(zone, std::to_string(*units));
    return true;
  }
};

bool IsHexDigits(std::string_view text) {
  // An empty text passes as well, since all_of finds nothing to reject; UsbId relies on this to
  // accept an empty ID.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A control the page may have disabled: it takes only the value it holds.
template <typename T>
struct Gate {
  // These are pointers to members, so a row of FieldRules can name a state field before any page
  // exists; Passes reads it from the page of the current edit. If Enabled is set, Value and Why
  // are used too and must not be null.
  bool SettingsPageState::*Enabled = nullptr;  // none: the control is always enabled
  T SettingsPageState::*Value = nullptr;
  const char* Why = nullptr;

  // U is separate from T because the asked value may come in another type than the state's, such
  // as int64_t against int or string_view against string.
  template <typename U>
  bool Passes(Edit& e, const U& asked) const {
    if (Enabled == nullptr) return true;
    const SettingsPageState& s = e.Page.State();
    return e.Enabled(s.*Enabled, asked == s.*Value, Why);
  }
};

// Changes one field's control on the page. False (with the reason) when it cannot.
using ApplyFn = std::function<bool(Edit&)>;

// A number from low to high or a value's name (only the named values when named_only).
ApplyFn Number(int64_t low, int64_t high, std::function<void(SettingsPage&, int)> set,
               Gate<int> gate = {}, bool named_only = false) {
  // The lambda copies its captures, as it lives on in the static rule table after this call. The
  // range is tested before the gate, so a bad value gets the list of allowed ones even when the
  // control is disabled, and the page is touched only once both have passed. `set` can be a
  // pointer to a member function, which std::function calls on the page it is given.
  return [=](Edit& e) {
    int64_t v = 0;
    if (!e.Ranged(low, high, &v, named_only) || !gate.Passes(e, v)) return false;
    set(e.Page, static_cast<int>(v));
    return true;
  };
}

ApplyFn Flag(std::function<void(SettingsPage&, bool)> set, Gate<bool> gate = {}) {
  return [=](Edit& e) {
    bool on = false;
    if (!e.Flag(&on) || !gate.Passes(e, on)) return false;
    set(e.Page, on);
    return true;
  };
}

// A text the record holds in `limit` bytes.
ApplyFn Text(std::size_t limit, std::function<void(SettingsPage&, std::string)> set,
             Gate<std::string> gate = {}) {
  return [=](Edit& e) {
    // The gate compares the text exactly, so on a disabled control even a difference in case
    // counts as a change and is refused.
    if (!e.FittingText(limit) || !gate.Passes(e, e.Text)) return false;
    set(e.Page, std::string(e.Text));
    return true;
  };
}

ApplyFn Size(int zone, uint64_t unit, const char* suffix) {
  return [=](Edit& e) { return e.Size(zone, unit, suffix); };
}

// The page holds the share as the width of a bar, so the percentage is converted on its way in.
// Bar 0 is the private zone's and bars 1 to 3 belong to the zones of the same number.
ApplyFn Percent(int bar) {
  return Number(0, 100, [bar](SettingsPage& page, int percent) {
    page.SetBarWidth(bar, BarWidthOfPercent(percent));
  });
}

ApplyFn ZoneType(int zone) {
  // The range is left wide and the field's own names narrow it: 133 passes for Zone1Type, but
  // Zone2Type and Zone3Type do not list it and refuse it.
  return Number(
      0, 255, [zone](SettingsPage& page, int type) { page.ChooseZoneType(zone, type); }, {},
      /*named_only=*/true);
}

ApplyFn Label(int zone) {
  // Eleven bytes of GBK hold eleven ASCII characters, or five Chinese ones with a byte to spare.
  return Text(
      11, [zone](SettingsPage& page, std::string text) { page.SetLabel(zone, std::move(text)); });
}

// "0x" and up to 4 hex digits; the prefix may be left out.
ApplyFn UsbId(std::function<void(SettingsPage&, std::string)> set) {
  return [=](Edit& e) {
    // Both spellings reach the page in one form: "1A2B" and "0X1A2B" each become "0x1A2B". The
    // prefix is removed before the length is checked, so it does not use up any of the 4 digits.
    // Short numbers are not padded, and an empty text becomes a bare "0x".
    std::string_view digits = e.Text;
    if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
    if (digits.size() > 4 || !IsHexDigits(digits)) {
      return e.Refuse("allowed: " + std::string(e.Desc.Allowed));
    }
    set(e.Page, "0x" + std::string(digits));
    return true;
  };
}

// The flash library's row by number or name, or none.
bool FlashType(Edit& e) {
  const SettingsPageState& s = e.Page.State();
  const int used = e.Settings.UsedFlashTypes();
  // A number is tried first, then "none", then the names, so a flash type whose name reads as a
  // number has to be chosen by its row. Names must match exactly, case included, and the first of
  // two equal names wins.
  std::optional<int64_t> index = ParseNumber(e.Text);
  if (!index && Folded(e.Text) == "none") index = 255;
  for (int i = 0; !index && i < used; ++i) {
    if (ToUtf8(e.Settings.FlashTypes[i].FlashName(), kGbk) == e.Text) index = i;
  }
  // 255 stands for none in the record; other numbers must be rows in use. With three rows, 0 to 2
  // pass and 3 is refused.
  if (!index || !(*index == 255 || (*index >= 0 && *index < used))) {
    return e.Refuse(used == 0
                        ? "allowed: 255 (none); the flash library is empty"
                        : "allowed: 255 (none) or a flash type 0 to " + std::to_string(used - 1) +
                              " (see 'tamblin library flash list')");
  }
  // None is 255 in the record but -1 in the page's selection, so the number must be converted
  // before it is compared with the page's state.
  const int selection = *index == 255 ? -1 : static_cast<int>(*index);
  if (!e.Enabled(s.FlashTypeEnabled, selection == s.FlashTypeSelection,
                 "detection chooses the flash type; set DisableAutoSelect 1 first")) {
    return false;
  }
  e.Page.SelectFlashType(selection);
  return true;
}

bool SerialText(Edit& e) {
  // The test for a backspace is separate because SerialKeyAccepted judges keys, and a backspace is
  // a key press but no character of a serial number. An empty text passes.
  if (e.Text.size() > 16 || !std::all_of(e.Text.begin(), e.Text.end(), SerialKeyAccepted) ||
      e.Text.find(kBackspaceKey) != std::string_view::npos) {
    return e.Refuse("allowed: " + std::string(e.Desc.Allowed));
  }
  e.Page.SetSerialNumber(std::string(e.Text));
  return true;
}

// No control: the caller writes it after the store.
bool SerialCounter(Edit& e) {
  // Derived is used here just to carry the number to SetOptionField, which writes it into the
  // record; nothing is derived. The limits are those of int32_t, so 2147483648 is refused.
  std::optional<int64_t> n = ParseNumber(e.Text);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return e.Refuse("allowed: a 32-bit number");
  e.Derived = *n;
  return true;
}

// The store derives it; the caller compares the asked number with what it gives.
bool DerivedField(Edit& e) {
  // Nothing on the page changes here. SetOptionField runs the store and then refuses if the asked
  // number differs from the outcome. Asking for the right number therefore succeeds, and the
  // store's other changes are kept.
  std::optional<int64_t> asked = ParseNumber(e.Text);
  if (!asked) return e.Refuse("it is derived; give the number it should hold");
  e.Derived = *asked;
  return true;
}

// The read and write protections without a control keep the file's value.
bool KeptFromFile(Edit& e) {
  // ApplyToPage comes here for a field without a rule and this reads it as a flag, so a new option
  // of another kind needs its own row in FieldRules. A nonzero byte counts as yes. `info` needs no
  // null check because SetOptionField has already looked up the same field.
  bool on = false;
  if (!e.Flag(&on)) return false;
  const FieldInfo* info = FindField(OptionFields(), e.Desc.Field);
  if (on != (e.Settings.Options.Bytes[info->Offset] != 0)) {
    return e.Refuse("the page has no control for it, so it keeps the file's value");
  }
  return true;
}

struct FieldRule {
  std::string_view Field;
  ApplyFn ToPage;
};

// How each field's text reaches the page, in the record's order. A field without a row has
// no control (KeptFromFile).
const std::vector<FieldRule>& FieldRules() {
  using P = SettingsPage;
  using S = SettingsPageState;
  // The table is built on the first call and kept. Text limits here are bytes in the record. A
  // gate's reason names the option to set first, because each call of SetOptionField changes one
  // field on a page freshly filled from the record: ScanLevel can be changed once an earlier call
  // has stored FormatMode 1.
  static const std::vector<FieldRule> kRules = {
      {"FlashTypeIndex", FlashType},
      {"OnlyScan",
       Flag(&P::SetOnlyScan,
            {&S::OnlyScanEnabled, &S::OnlyScan,
             "scanning only is a choice of the low-level format; set FormatMode 1 first"})},
      {"EccOpen", Number(0, 1, &P::SetEccOpen)},
      {"DisableAutoSelect", Flag(&P::SetDisableAutoSelect)},
      {"FlashCount", Number(1, kMaxFlashCount, &P::SetFlashCount)},
      {"FormatMode", Number(0, 2, &P::ChooseFormatMode)},
      {"ScanLevel",
       Number(0, 4, &P::SetScanLevel,
              {&S::ScanLevelEnabled, &S::ScanLevel,
               "the scan level is a choice of the low-level format; set FormatMode 1 first"})},
      {"KeepOldBadBlocks",
       Flag(&P::SetKeepOldBadBlocks,
            {&S::KeepOldBadBlocksEnabled, &S::KeepOldBadBlocks,
             "the format mode decides it (the high-level format keeps them, the low-level "
             "format does not); only the fast format (FormatMode 2) leaves it free"})},
      {"VendorIdText", UsbId(&P::SetVendorCode)},
      {"ProductIdText", UsbId(&P::SetProductCode)},
      {"VendorText", Text(8, &P::SetVendorInfo)},
      {"ProductText", Text(16, &P::SetProductInfo)},
      {"LedStatus", Number(0, 1, &P::SetLedStatus)},
      {"WorkLed", Number(0, 5, &P::SetWorkLed)},
      {"SerialMode", Number(0, 2, &P::ChooseSerialMode)},
      {"SerialTextSetting", SerialText},
      {"SerialCounter", SerialCounter},
      {"ZoneCount", DerivedField},
      {"PrivateZoneSectors", Size(0, 2, "KB")},
      {"PrivateZonePercent", Percent(0)},
      {"PrivateZonePassword", Text(24, &P::SetPrivatePassword)},
      {"Zone1FixedSectors", Size(1, 2048, "MB")},
      {"Zone1Percent", Percent(1)},
      {"Zone1Type", ZoneType(1)},
      {"Zone1Label", Label(1)},
      {"Bootable", Flag(&P::SetBootable,
                        {&S::BootableEnabled, &S::Bootable,
                         "a write-protected zone 1 cannot boot; set Zone1WriteProtect 0 first"})},
      {"BootType",
       Number(0, 2, &P::ChooseBootType,
              {&S::BootTypesEnabled, &S::BootType,
               "the boot type is a choice of a bootable zone 1; set Bootable 1 first"})},
      {"Zone1WriteProtect",
       Flag(&P::SetZone1WriteProtect,
            {&S::Zone1WriteProtectEnabled, &S::Zone1WriteProtect,
             "a bootable zone 1 cannot be write-protected; set Bootable 0 first"})},
      {"IsoPath", Text(259, &P::SetIsoFile,
                       {&S::IsoEnabled, &S::IsoFile,
                        "only a CD-ROM zone 1 has an image; set Zone1Type 133 first"})},
      {"Zone1ContentSectors", DerivedField},
      {"Zone2FixedSectors", Size(2, 2048, "MB")},
      {"Zone2Percent", Percent(2)},
      {"Zone2Type", ZoneType(2)},
      {"Zone2Label", Label(2)},
      {"Zone2Hidden", Flag(&P::SetZone2Hidden)},
      {"Zone2Password", Text(24, &P::SetZone2Password)},
      {"Zone3FixedSectors", Size(3, 2048, "MB")},
      {"Zone3Percent", Percent(3)},
      {"Zone3Type", ZoneType(3)},
      {"Zone3Label", Label(3)},
  };
  return kRules;
}

bool ApplyToPage(Edit& e) {
  // Rules are found by name, so the order of the rows has no effect on the result.
  for (const FieldRule& rule : FieldRules()) {
    if (rule.Field == e.Desc.Field) return rule.ToPage(e);
  }
  return KeptFromFile(e);
}

// Replaces the record's options and says what changed, field by field, except `skip`.
std::vector<std::string> Replace(ProductionSettings& settings, const ProductionOptions& after,
                                 std::string_view skip) {
  std::vector<std::string> notes;
  std::vector<std::string> old_texts;
  // The old texts must be made before settings.Options is overwritten, because OptionValueText
  // reads the record itself. The second loop pairs them by position, walking the same table in the
  // same order.
  for (const FieldInfo& f : OptionFields()) old_texts.push_back(OptionValueText(settings, f));
  const ProductionOptions before = settings.Options;
  settings.Options = after;
  std::size_t i = 0;
  for (const FieldInfo& f : OptionFields()) {
    // The index moves on before the skip below; otherwise the fields after the skipped one would
    // be paired with the wrong old text.
    const std::string& old_text = old_texts[i++];
    if (std::string_view(f.Name) == skip) continue;
    // The raw texts decide whether a field has changed. Display texts would not do, as two
    // different passwords can both appear as the same asterisks.
    if (FieldValueText(before.Bytes, f) != FieldValueText(after.Bytes, f)) {
      notes.push_back(std::string(f.Name) + ": " + old_text + " -> " +
                      OptionValueText(settings, f));
    }
  }
  return notes;
}

std::string IsoWarning(const SettingsPage& page) {
  return "warning: Autoplay file not exists: IsoPath \"" + page.State().IsoFile +
         "\" names no file, so Zone1ContentSectors is 0";
}

}  // namespace

// Fills a fresh page from the record, changes one control and stores the page into a copy. The
// record is replaced after the last check, so a refusal at any earlier point leaves it as it was.
// One edit can alter other fields, as when a ZIP boot type makes zone 1 a removable disk; Notes
// lists those changes but leaves out the asked field.
OptionEditResult SetOptionField(ProductionSettings& settings, const fs::path& station_folder,
                                std::string_view field, std::string_view text) {
  OptionEditResult result;
  const OptionDescription* desc = DescribeOption(field);
  const FieldInfo* info = FindField(OptionFields(), field);
  // Both tables must know the name, since the description supplies the texts and the field table
  // the position in the record.
  if (!desc || !info) {
    result.Error = "unknown field '" + std::string(field) +
                   "' (see 'tamblin settings describe' for the names)";
    return result;
  }
  // Fills in the error and returns a copy of the result, whose Ok has not been set at that point.
  auto refused = [&](const std::string& why) {
    result.Error = std::string(desc->Field) + ": '" + std::string(text) + "' is refused: " + why;
    return result;
  };
  SettingsPage page;
  page.Show(settings);
  Edit edit{page, settings, *desc, text, {}, -1};
  if (!ApplyToPage(edit)) return refused(edit.Refusal);

  // Starting from the current options lets a field that the store does not write keep its value.
  ProductionOptions after = settings.Options;
  PageStoreResult stored = page.Store(after, station_folder);
  if (!stored.Ok) return refused(stored.Error);
  // Written after the store because the page has no control for the counter, so the store cannot
  // carry the asked number.
  if (field == "SerialCounter") after.SetSerialCounter(static_cast<int32_t>(edit.Derived));
  // With PrivateZonePercent 0 and Zone1Percent 100 the count is 1, so asking for 2 is refused and
  // the message names the percentages to change.
  if (field == "ZoneCount" && edit.Derived != after.ZoneCount()) {
    return refused("ZoneCount follows from the capacity percentages, which give " +
                   std::to_string(after.ZoneCount()) +
                   "; set PrivateZonePercent, Zone1Percent, Zone2Percent, Zone3Percent instead");
  }
  if (field == "Zone1ContentSectors" && edit.Derived != after.Zone1ContentSectors()) {
    return refused(
        "Zone1ContentSectors follows from the CD-ROM image or the login folder, which "
        "give " +
        std::to_string(after.Zone1ContentSectors()));
  }
  // Whatever else the page changed with it is said, not done silently.
  result.Notes = Replace(settings, after, field);
  // A missing image does not fail the edit; the warning is added after the notes on changed
  // fields.
  if (stored.IsoMissing) result.Notes.push_back(IsoWarning(page));
  result.Ok = true;
  return result;
}

// Fills the page and stores it with no edit in between, which recomputes derived fields such as
// ZoneCount and Zone1ContentSectors, for example after the image or the login folder has changed.
// The page writes to a copy here too, so a failed store leaves the settings untouched.
OptionEditResult StoreThroughPage(ProductionSettings& settings, const fs::path& station_folder) {
  OptionEditResult result;
  SettingsPage page;
  page.Show(settings);
  ProductionOptions after = settings.Options;
  PageStoreResult stored = page.Store(after, station_folder);
  if (!stored.Ok) {
    result.Error = stored.Error;
    return result;
  }
  result.Notes = Replace(settings, after, "");
  if (stored.IsoMissing) result.Notes.push_back(IsoWarning(page));
  result.Ok = true;
  return result;
}

}  // namespace tamblin
