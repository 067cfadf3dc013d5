/*
 * Describes the make-up of a virtual drive, checks that it can be modelled, and moves it between
 * memory and a JSON file. Loading runs from LoadDescription through DescriptionFromJson, which
 * overlays the JSON on the defaults, tidies the bad block list and hands the caller only what
 * Validate accepts. Saving turns the description into text first and then replaces the file
 * through a temporary one. Geometry derives the flash layout from the same fields, counting just
 * the chips that answer, and FlashGeometry uses it to convert between sector addresses and global
 * block numbers.
 */
#include "sim/drive_description.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>

#include "common/text_encoding.h"

namespace tamblin::sim {

namespace {

// A USB string descriptor holds at most 126 UTF-16 units.
constexpr std::size_t kUsbStringUnits = 126;

// The range test rejects bytes from 0x80 up whether char is signed or not. An empty text passes.
bool PrintableAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// Empty when `text` can be a USB string descriptor: UTF-8 without control characters.
std::string CheckUsbString(const char* what, const std::string& text) {
  // The result holds bytes, two for each UTF-16 unit, hence the division by 2 below. A character
  // outside the basic plane takes two units and counts twice towards the limit.
  std::optional<std::string> units = FromUtf8(text, "UTF-16LE");
  if (!units) return std::string(what) + " is not UTF-8";
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<uint8_t>(c) < 0x20 || c == 0x7F; })) {
    return std::string(what) + " holds control characters";
  }
  if (units->size() / 2 > kUsbStringUnits) {
    return std::string(what) + " is longer than a USB string (126 UTF-16 units)";
  }
  return {};
}

// Empty when `text` is printable ASCII of at most `limit` characters.
std::string CheckAscii(const char* what, const std::string& text, std::size_t limit) {
  if (!PrintableAscii(text) || text.size() > limit) {
    return std::string(what) + " is printable ASCII of at most " + std::to_string(limit) +
           " characters";
  }
  return {};
}

}  // namespace

// With 2048 first-area blocks of 256 sectors and second-area blocks of 512, block 2050 starts at
// 524,288 + 2 * 512 = 525,312. The block number is not checked against the flash, so the caller
// must keep it in range.
uint64_t FlashGeometry::FirstSector(uint32_t block) const {
  if (block < Area1Blocks()) return uint64_t{block} * Area1SectorsPerBlock();
  return Area1Sectors() + uint64_t{block - Area1Blocks()} * Area2SectorsPerBlock();
}

// Inverse of FirstSector. In that same geometry sector 525,000 lies 712 sectors into the second
// area, which gives block 2049, sector 200. The outputs are left alone when the result is false.
bool FlashGeometry::Locate(uint64_t sector, uint32_t* block, uint32_t* sector_in_block) const {
  if (sector < Area1Sectors()) {
    *block = static_cast<uint32_t>(sector / Area1SectorsPerBlock());
    *sector_in_block = static_cast<uint32_t>(sector % Area1SectorsPerBlock());
    return true;
  }
  // Besides bounding the address, this keeps the divisions below from dividing by zero: a second
  // area without blocks or sectors adds nothing to the total, so every sector past the first area
  // stops here.
  if (sector >= TotalSectors()) return false;
  uint64_t rest = sector - Area1Sectors();
  *block = Area1Blocks() + static_cast<uint32_t>(rest / Area2SectorsPerBlock());
  *sector_in_block = static_cast<uint32_t>(rest % Area2SectorsPerBlock());
  return true;
}

// Any position outside the list, negative ones included, reads as an absent chip rather than being
// an error.
ChipId DriveDescription::IdAt(int position) const {
  if (position >= 0 && static_cast<size_t>(position) < ChipIds.size()) {
    return ChipIds[static_cast<size_t>(position)];
  }
  ChipId absent;
  absent.fill(AbsentIdByte);
  return absent;
}

// Only the first four ID bytes count: all 0x00 or all 0xFF there means nobody answers, whatever
// the later bytes hold.
bool DriveDescription::ChipAnswers(const ChipId& id) {
  bool all_zero = std::all_of(id.begin(), id.begin() + 4, [](uint8_t b) { return b == 0x00; });
  bool all_ones = std::all_of(id.begin(), id.begin() + 4, [](uint8_t b) { return b == 0xFF; });
  return !all_zero && !all_ones;
}

uint32_t DriveDescription::ChipCount() const {
  uint32_t n = 0;
  // Goes over all positions, listed or not, so a listed ID that is all zeros or all ones is not
  // counted either.
  for (int p = 0; p < kChipPositions; ++p) n += ChipAnswers(IdAt(p)) ? 1u : 0u;
  return n;
}

FlashGeometry DriveDescription::Geometry() const {
  FlashGeometry g;
  g.ChipCount = ChipCount();
  g.BlocksPerChip = BlocksPerChip;
  g.PagesPerBlock = PagesPerBlock;
  g.SectorsPerPage = SectorsPerPage;
  g.Area2Blocks = Area2Blocks;
  g.Area2PagesPerBlock = Area2PagesPerBlock;
  g.Area2SectorsPerPage = Area2SectorsPerPage;
  return g;
}

std::string DriveDescription::Validate() const {
  if (ChipIds.size() > kChipPositions) return "more than 8 chip positions";
  uint32_t chips = ChipCount();
  // Any other filler byte would pass ChipAnswers, and each position left out of the list would
  // count as a chip.
  if (AbsentIdByte != 0x00 && AbsentIdByte != 0xFF) return "absent chips answer 0x00 or 0xFF";
  if (BlocksPerChip == 0 || PagesPerBlock < 2 || SectorsPerPage == 0) {
    return "blocks per chip, pages per block (at least 2) and sectors per page must be set";
  }
  // 1024 sectors of 512 bytes make the 512 KB limit. The product is taken in 64 bits so that large
  // inputs cannot wrap round to a small value.
  if (uint64_t{PagesPerBlock} * SectorsPerPage > 1024) {
    return "blocks above 512 KB are not modelled";
  }
  // Exactly 65,536 blocks still pass, for example 8 chips of 8192 blocks, since the highest number
  // is then 65,535.
  if (uint64_t{chips} * BlocksPerChip + Area2Blocks > 65536) {
    return "more than 65,536 blocks cannot be addressed by 16-bit block numbers";
  }
  if (Area2Blocks != 0 && (Area2PagesPerBlock < 2 || Area2SectorsPerPage == 0 ||
                           uint64_t{Area2PagesPerBlock} * Area2SectorsPerPage > 1024)) {
    return "the second area needs pages per block (2 to 512 KB blocks) and sectors per page";
  }
  // The limit checked above keeps this 32-bit sum from wrapping.
  uint32_t total = chips * BlocksPerChip + Area2Blocks;
  for (uint32_t b : FactoryBadBlocks) {
    if (b >= total) return "factory bad block " + std::to_string(b) + " is beyond the flash";
  }
  if (RomRevision.size() != 4) return "the ROM revision has 4 characters (\"1.0A\" or \"1.1A\")";
  if (CellType != "SLC" && CellType != "MLC") return "cell type is SLC or MLC";
  // The identity ends up in JSON, descriptors and INQUIRY data; the serial also gets the
  // drive number written over its last characters, so it must be one byte a character.
  for (std::string why : {CheckUsbString("the USB manufacturer", Manufacturer),
                          CheckUsbString("the USB product", Product),
                          CheckAscii("the USB serial", Serial, kUsbStringUnits),
                          CheckAscii("the INQUIRY vendor", InquiryVendor, 8),
                          CheckAscii("the INQUIRY product", InquiryProduct, 16)}) {
    if (!why.empty()) return why;
  }
  return {};
}

bool ParseChipId(const std::string& text, ChipId* id) {
  ChipId out{};
  std::string digits;
  for (char c : text) {
    // Separators are dropped wherever they stand, even between the two digits of one byte.
    if (c == ' ' || c == ':' || c == ',') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  // Sixteen digits fill the eight bytes of an ID. Fewer are fine in whole pairs: "EC DA 10 95 44"
  // sets five bytes and leaves the last three zero.
  if (digits.size() % 2 != 0 || digits.empty() || digits.size() > 16) return false;
  for (size_t i = 0; i < digits.size() / 2; ++i) {
    out[i] = static_cast<uint8_t>(std::stoul(digits.substr(i * 2, 2), nullptr, 16));
  }
  *id = out;
  return true;
}

// Writes all eight bytes, trailing zeros included, in a form that ParseChipId reads back to the
// same ID.
std::string ChipIdText(const ChipId& id) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < id.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    if (i) s += ' ';
    s += buf;
  }
  return s;
}

nlohmann::json DescriptionToJson(const DriveDescription& d) {
  nlohmann::json j;
  j["chips"] = nlohmann::json::array();
  for (const ChipId& id : d.ChipIds) j["chips"].push_back(ChipIdText(id));
  j["absentIdByte"] = d.AbsentIdByte;
  j["blocksPerChip"] = d.BlocksPerChip;
  j["pagesPerBlock"] = d.PagesPerBlock;
  j["sectorsPerPage"] = d.SectorsPerPage;
  // Left out for a drive with one area; on reading, a missing key keeps the default of no second
  // area.
  if (d.Area2Blocks != 0) {
    j["secondArea"] = {{"blocks", d.Area2Blocks},
                       {"pagesPerBlock", d.Area2PagesPerBlock},
                       {"sectorsPerPage", d.Area2SectorsPerPage}};
  }
  j["factoryBadBlocks"] = d.FactoryBadBlocks;
  j["cellType"] = d.CellType;
  j["usb"] = {{"vendorId", d.VendorId},
              {"productId", d.ProductId},
              {"manufacturer", d.Manufacturer},
              {"product", d.Product},
              {"serial", d.Serial}};
  j["inquiry"] = {{"vendor", d.InquiryVendor}, {"product", d.InquiryProduct}};
  j["romRevision"] = d.RomRevision;
  return j;
}

bool DescriptionFromJson(const nlohmann::json& j, DriveDescription* out, std::string* error) {
  // Starts from the defaults, not from what *out holds, so a key missing in the JSON takes its
  // default value. *out changes only after everything has passed.
  DriveDescription d;
  try {
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    if (j.contains("chips")) {
      // A "chips" key replaces the default chip, so an empty array describes a drive without
      // chips, while a missing key keeps the default one.
      d.ChipIds.clear();
      for (const auto& c : j.at("chips")) {
        ChipId id;
        if (!ParseChipId(c.get<std::string>(), &id)) {
          throw std::runtime_error("bad chip ID '" + c.get<std::string>() + "'");
        }
        d.ChipIds.push_back(id);
      }
    }
    d.AbsentIdByte = j.value("absentIdByte", d.AbsentIdByte);
    d.BlocksPerChip = j.value("blocksPerChip", d.BlocksPerChip);
    d.PagesPerBlock = j.value("pagesPerBlock", d.PagesPerBlock);
    d.SectorsPerPage = j.value("sectorsPerPage", d.SectorsPerPage);
    if (j.contains("secondArea")) {
      const auto& a = j.at("secondArea");
      // Unlike the optional keys read with value(), all three are required once "secondArea" is
      // there: at() throws on a missing one, and the handler below turns that into *error.
      d.Area2Blocks = a.at("blocks").get<uint32_t>();
      d.Area2PagesPerBlock = a.at("pagesPerBlock").get<uint32_t>();
      d.Area2SectorsPerPage = a.at("sectorsPerPage").get<uint32_t>();
    }
    d.FactoryBadBlocks = j.value("factoryBadBlocks", d.FactoryBadBlocks);
    d.CellType = j.value("cellType", d.CellType);
    if (j.contains("usb")) {
      const auto& u = j.at("usb");
      d.VendorId = u.value("vendorId", d.VendorId);
      d.ProductId = u.value("productId", d.ProductId);
      d.Manufacturer = u.value("manufacturer", d.Manufacturer);
      d.Product = u.value("product", d.Product);
      d.Serial = u.value("serial", d.Serial);
    }
    if (j.contains("inquiry")) {
      const auto& q = j.at("inquiry");
      d.InquiryVendor = q.value("vendor", d.InquiryVendor);
      d.InquiryProduct = q.value("product", d.InquiryProduct);
    }
    d.RomRevision = j.value("romRevision", d.RomRevision);
  } catch (const std::exception& e) {
    *error = std::string("drive description: ") + e.what();
    return false;
  }
  // std::unique removes only neighbouring duplicates, so the list must be sorted first: 7, 3, 7
  // becomes 3, 7, 7 and then 3, 7.
  std::sort(d.FactoryBadBlocks.begin(), d.FactoryBadBlocks.end());
  d.FactoryBadBlocks.erase(std::unique(d.FactoryBadBlocks.begin(), d.FactoryBadBlocks.end()),
                           d.FactoryBadBlocks.end());
  std::string why = d.Validate();
  if (!why.empty()) {
    *error = "drive description: " + why;
    return false;
  }
  *out = std::move(d);
  return true;
}

bool LoadDescription(const std::filesystem::path& file, DriveDescription* d, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    *error = "cannot open " + file.string();
    return false;
  }
  // With exceptions turned off, a syntax error gives a discarded value, which is tested next.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded()) {
    *error = file.string() + " is not valid JSON";
    return false;
  }
  if (!DescriptionFromJson(j, d, error)) {
    *error = file.string() + ": " + *error;
    return false;
  }
  return true;
}

bool SaveDescription(const std::filesystem::path& file, const DriveDescription& d,
                     std::string* error) {
  std::string text;
  // dump() throws on strings that are not valid UTF-8. Building the text before any file is opened
  // means such a failure leaves the disk untouched.
  try {
    text = DescriptionToJson(d).dump(2) + "\n";
  } catch (const std::exception& e) {
    *error = "drive description: " + std::string(e.what());
    return false;
  }
  // The temporary file sits beside the target, so the rename stays within one folder and the old
  // description remains in place until the new text is completely written.
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    // Closing flushes the buffered text, so a write that fails only then, as on a full disk, still
    // shows in the stream state tested below.
    out.close();
    if (!out) {
      *error = "cannot write " + tmp.string();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  // The stream is closed before the rename, as some platforms refuse to rename an open file.
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    *error = "cannot write " + file.string() + ": " + ec.message();
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace tamblin::sim
