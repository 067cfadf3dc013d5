#include "volume/fat_writer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "common/byte_order.h"
#include "common/text_encoding.h"

namespace tamblin::platform::fat {

namespace {

constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr std::size_t kEntry = 32;
constexpr std::size_t kMaxDirEntries = 65536;  // a directory holds at most 2 MiB
constexpr std::size_t kFatCacheSectors = 4096;

uint32_t Fail(std::string* reason, const char* text) {
  if (reason) *reason = text;
  return EINVAL;
}

// UTF-8 to UTF-16; false for malformed input.
bool DecodeUtf8(std::string_view in, std::u16string* out) {
  std::optional<std::string> bytes = FromUtf8(in, "UTF-16LE");
  if (!bytes) return false;
  out->clear();
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    out->push_back(static_cast<char16_t>(LoadLe16(reinterpret_cast<const uint8_t*>(&(*bytes)[i]))));
  }
  return true;
}

bool InvalidLongChar(char16_t c) {
  return c < 0x20 || c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' ||
         c == u'?' || c == u'\\' || c == u'|';
}

// Upper case for comparisons: ASCII, Latin-1, Greek and Cyrillic letters.
char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

bool EqualFold(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// A character of a short name, or 0 when it has none (the caller writes '_').
char ShortChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char>(c - 0x20);
  if ((c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return static_cast<char>(c);
  static constexpr std::string_view kSpecial = "!#$%&'()-@^_`{}~";
  if (c < 0x80 && kSpecial.find(static_cast<char>(c)) != std::string_view::npos) {
    return static_cast<char>(c);
  }
  return 0;
}

using ShortName = std::array<char, 11>;

// The 8.3 basis of a long name as Windows forms it. *lossy: characters were dropped or
// replaced, or the name did not fit; *exact: the name is its own short name.
ShortName BasisName(const std::u16string& name, bool* lossy, bool* exact) {
  ShortName sfn;
  sfn.fill(' ');
  *lossy = false;
  std::u16string s;
  for (char16_t c : name) {
    if (c == u' ') {
      *lossy = true;
    } else {
      s.push_back(c);
    }
  }
  std::size_t lead = 0;
  while (lead < s.size() && s[lead] == u'.') ++lead;
  if (lead) *lossy = true;
  s.erase(0, lead);
  std::size_t dot = s.rfind(u'.');
  std::u16string base = dot == std::u16string::npos ? s : s.substr(0, dot);
  std::u16string ext = dot == std::u16string::npos ? std::u16string() : s.substr(dot + 1);
  std::size_t n = 0;
  for (char16_t c : base) {
    if (c == u'.') {
      *lossy = true;
      continue;
    }
    if (n == 8) {
      *lossy = true;
      break;
    }
    char sc = ShortChar(c);
    if (!sc) *lossy = true;
    sfn[n++] = sc ? sc : '_';
  }
  if (n == 0) {
    sfn[0] = '_';
    *lossy = true;
  }
  n = 0;
  for (char16_t c : ext) {
    if (n == 3) {
      *lossy = true;
      break;
    }
    char sc = ShortChar(c);
    if (!sc) *lossy = true;
    sfn[8 + n++] = sc ? sc : '_';
  }
  // The name is its own short name when it reads exactly as the 8.3 form would.
  std::u16string display;
  for (int i = 0; i < 8 && sfn[static_cast<std::size_t>(i)] != ' '; ++i) {
    display.push_back(static_cast<char16_t>(sfn[static_cast<std::size_t>(i)]));
  }
  if (sfn[8] != ' ') {
    display.push_back(u'.');
    for (std::size_t i = 8; i < 11 && sfn[i] != ' '; ++i) {
      display.push_back(static_cast<char16_t>(sfn[i]));
    }
  }
  *exact = !*lossy && display == name;
  return sfn;
}

std::u16string ShortDisplay(const uint8_t* e) {
  std::u16string out;
  for (std::size_t i = 0; i < 8 && e[i] != ' '; ++i) {
    uint8_t c = (i == 0 && e[0] == 0x05) ? 0xE5 : e[i];
    out.push_back(static_cast<char16_t>(c));
  }
  if (e[8] != ' ') {
    out.push_back(u'.');
    for (std::size_t i = 8; i < 11 && e[i] != ' '; ++i) out.push_back(static_cast<char16_t>(e[i]));
  }
  return out;
}

uint8_t Checksum(const uint8_t* sfn) {
  uint8_t sum = 0;
  for (std::size_t i = 0; i < 11; ++i) {
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
  }
  return sum;
}

constexpr std::size_t kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

uint32_t EntryCluster(const uint8_t* e, FatType type) {
  uint32_t lo = LoadLe16(e + 26);
  return type == FatType::Fat32 ? lo | (uint32_t{LoadLe16(e + 20)} << 16) : lo;
}

void SetEntryCluster(uint8_t* e, uint32_t cluster) {
  StoreLe16(e + 26, static_cast<uint16_t>(cluster));
  StoreLe16(e + 20, static_cast<uint16_t>(cluster >> 16));
}

bool Free(const uint8_t* e) { return e[0] == 0xE5 || e[0] == 0x00; }

}  // namespace

uint32_t ParseBootSector(const uint8_t* b, uint64_t deviceSectors, Geometry* out,
                         std::string* reason) {
  Geometry g;
  if (LoadLe16(b + 11) != kSectorSize) return Fail(reason, "sector size is not 512 bytes");
  g.SectorsPerCluster = b[13];
  if (g.SectorsPerCluster == 0 || (g.SectorsPerCluster & (g.SectorsPerCluster - 1)) != 0) {
    return Fail(reason, "sectors per cluster is not a power of two");
  }
  g.ReservedSectors = LoadLe16(b + 14);
  if (g.ReservedSectors == 0) return Fail(reason, "no reserved sectors");
  g.FatCount = b[16];
  if (g.FatCount < 1 || g.FatCount > 2) return Fail(reason, "not one or two FATs");
  g.RootEntries = LoadLe16(b + 17);
  g.TotalSectors = LoadLe16(b + 19) ? LoadLe16(b + 19) : LoadLe32(b + 32);
  if (g.TotalSectors == 0) return Fail(reason, "no sectors");
  if (g.TotalSectors > deviceSectors) return Fail(reason, "volume larger than its device");
  bool fat32 = LoadLe16(b + 22) == 0;
  g.FatSectors = fat32 ? LoadLe32(b + 36) : LoadLe16(b + 22);
  if (g.FatSectors == 0) return Fail(reason, "no FAT sectors");
  if (fat32 && g.RootEntries != 0) return Fail(reason, "FAT32 layout with a fixed root");
  if (!fat32 && g.RootEntries == 0) return Fail(reason, "no root directory entries");
  uint64_t rootSectors = (uint64_t{g.RootEntries} * kEntry + kSectorSize - 1) / kSectorSize;
  uint64_t dataStart = g.ReservedSectors + uint64_t{g.FatCount} * g.FatSectors + rootSectors;
  if (dataStart >= g.TotalSectors) return Fail(reason, "no data area");
  g.DataStart = static_cast<uint32_t>(dataStart);
  uint64_t clusters = (g.TotalSectors - dataStart) / g.SectorsPerCluster;
  if (clusters == 0) return Fail(reason, "no clusters");
  uint64_t fatBits = 32;
  if (fat32) {
    g.Type = FatType::Fat32;
    if (LoadLe16(b + 42) != 0) return Fail(reason, "unknown FAT32 version");
    uint16_t flags = LoadLe16(b + 40);
    if (flags & 0x80) {
      g.ActiveFat = flags & 0x0F;
      if (g.ActiveFat >= static_cast<int>(g.FatCount)) return Fail(reason, "no active FAT");
    }
    clusters = std::min<uint64_t>(clusters, 0x0FFFFFF5);
  } else if (clusters < 4085) {
    g.Type = FatType::Fat12;
    fatBits = 12;
  } else if (clusters < 65525) {
    g.Type = FatType::Fat16;
    fatBits = 16;
  } else {
    return Fail(reason, "too many clusters for FAT16");
  }
  // Never use a cluster that the FAT has no entry for.
  uint64_t entries = uint64_t{g.FatSectors} * kSectorSize * 8 / fatBits;
  if (entries < 3) return Fail(reason, "FAT too small");
  clusters = std::min(clusters, entries - 2);
  g.ClusterCount = static_cast<uint32_t>(clusters);
  if (fat32) {
    g.RootCluster = LoadLe32(b + 44);
    if (g.RootCluster < 2 || g.RootCluster > g.ClusterCount + 1) {
      return Fail(reason, "root cluster out of range");
    }
    uint32_t info = LoadLe16(b + 48);
    g.FsInfoSector = (info >= 1 && info < g.ReservedSectors) ? info : 0;
  }
  *out = g;
  return 0;
}

FatWriter::FatWriter(SectorDevice& device, const Geometry& g)
    : dev_(device), g_(g), bytesPerCluster_(g.SectorsPerCluster * kSectorSize) {}

FatWriter::~FatWriter() = default;

uint32_t FatWriter::Mount(SectorDevice& device, std::unique_ptr<FatWriter>* out,
                          std::string* reason) {
  out->reset();
  uint64_t sectors = 0;
  if (uint32_t e = device.SectorCount(&sectors)) return e;
  if (sectors == 0) return Fail(reason, "empty device");
  uint8_t boot[kSectorSize];
  if (uint32_t e = device.Read(0, 1, boot)) return e;
  Geometry g;
  if (uint32_t e = ParseBootSector(boot, sectors, &g, reason)) return e;
  std::unique_ptr<FatWriter> w(new FatWriter(device, g));
  if (g.FsInfoSector) {
    uint8_t info[kSectorSize];
    if (uint32_t e = device.Read(g.FsInfoSector, 1, info)) return e;
    if (LoadLe32(info) == 0x41615252 && LoadLe32(info + 484) == 0x61417272 &&
        LoadLe32(info + 508) == 0xAA550000) {
      uint32_t count = LoadLe32(info + 488);
      uint32_t next = LoadLe32(info + 492);
      if (count <= g.ClusterCount) w->freeCount_ = count;
      if (next >= 2 && next <= g.ClusterCount + 1) w->nextFree_ = next;
    } else {
      w->g_.FsInfoSector = 0;  // not ours to write
    }
  }
  *out = std::move(w);
  return 0;
}

// ------------------------------------------------------------------ FAT

uint32_t FatWriter::FatSector(uint32_t sector, uint8_t** data) {
  auto it = fatCache_.find(sector);
  if (it == fatCache_.end()) {
    if (fatCache_.size() >= kFatCacheSectors && fatDirty_.empty()) fatCache_.clear();
    std::vector<uint8_t> buf(kSectorSize);
    int fat = g_.ActiveFat < 0 ? 0 : g_.ActiveFat;
    uint64_t at =
        g_.ReservedSectors + uint64_t{static_cast<uint32_t>(fat)} * g_.FatSectors + sector;
    if (uint32_t e = dev_.Read(at, 1, buf.data())) return e;
    it = fatCache_.emplace(sector, std::move(buf)).first;
  }
  *data = it->second.data();
  return 0;
}

uint32_t FatWriter::GetEntry(uint32_t cluster, uint32_t* value) {
  uint8_t* p = nullptr;
  if (g_.Type == FatType::Fat12) {
    uint32_t off = cluster + cluster / 2;
    if (uint32_t e = FatSector(off / kSectorSize, &p)) return e;
    uint32_t lo = p[off % kSectorSize];
    if (uint32_t e = FatSector((off + 1) / kSectorSize, &p)) return e;
    uint32_t hi = p[(off + 1) % kSectorSize];
    uint32_t v = lo | (hi << 8);
    *value = (cluster & 1) ? v >> 4 : v & 0xFFF;
    return 0;
  }
  uint32_t width = g_.Type == FatType::Fat16 ? 2 : 4;
  uint32_t off = cluster * width;
  if (uint32_t e = FatSector(off / kSectorSize, &p)) return e;
  p += off % kSectorSize;
  *value = width == 2 ? LoadLe16(p) : LoadLe32(p) & 0x0FFFFFFF;
  return 0;
}

uint32_t FatWriter::SetEntry(uint32_t cluster, uint32_t value) {
  uint8_t* p = nullptr;
  if (g_.Type == FatType::Fat12) {
    uint32_t off = cluster + cluster / 2;
    for (uint32_t k = 0; k < 2; ++k) {
      uint32_t sector = (off + k) / kSectorSize;
      if (uint32_t e = FatSector(sector, &p)) return e;
      uint8_t& byte = p[(off + k) % kSectorSize];
      if (cluster & 1) {
        byte = k == 0 ? static_cast<uint8_t>((byte & 0x0F) | ((value & 0x0F) << 4))
                      : static_cast<uint8_t>(value >> 4);
      } else {
        byte = k == 0 ? static_cast<uint8_t>(value)
                      : static_cast<uint8_t>((byte & 0xF0) | ((value >> 8) & 0x0F));
      }
      fatDirty_[sector] = true;
    }
    return 0;
  }
  uint32_t width = g_.Type == FatType::Fat16 ? 2 : 4;
  uint32_t off = cluster * width;
  uint32_t sector = off / kSectorSize;
  if (uint32_t e = FatSector(sector, &p)) return e;
  p += off % kSectorSize;
  if (width == 2) {
    StoreLe16(p, static_cast<uint16_t>(value));
  } else {
    StoreLe32(p, (LoadLe32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
  }
  fatDirty_[sector] = true;
  return 0;
}

uint32_t FatWriter::FlushFat() {
  uint32_t error = 0;
  for (const auto& [sector, dirty] : fatDirty_) {
    const uint8_t* data = fatCache_.at(sector).data();
    for (uint32_t f = 0; f < g_.FatCount; ++f) {
      if (g_.ActiveFat >= 0 && f != static_cast<uint32_t>(g_.ActiveFat)) continue;
      uint64_t at = g_.ReservedSectors + uint64_t{f} * g_.FatSectors + sector;
      if (uint32_t e = dev_.Write(at, 1, data); e && !error) error = e;
    }
  }
  fatDirty_.clear();
  if (error) fatCache_.clear();  // what the device holds is unknown now
  return error;
}

uint32_t FatWriter::Next(uint32_t cluster, uint32_t* next, bool* end) {
  uint32_t v = 0;
  if (uint32_t e = GetEntry(cluster, &v)) return e;
  uint32_t eoc = g_.Type == FatType::Fat12   ? 0xFF8
                 : g_.Type == FatType::Fat16 ? 0xFFF8
                                             : 0x0FFFFFF8;
  *end = v >= eoc;
  if (*end) return 0;
  if (v < 2 || v > g_.ClusterCount + 1) return EIO;  // free, bad or out of range: damaged
  *next = v;
  return 0;
}

uint32_t FatWriter::ChainOf(uint32_t first, uint32_t limit, std::vector<uint32_t>* out) {
  out->clear();
  if (first < 2 || first > g_.ClusterCount + 1) return EIO;
  uint32_t c = first;
  for (;;) {
    if (out->size() >= limit) return EIO;  // a loop or a chain longer than allowed
    out->push_back(c);
    bool end = false;
    uint32_t next = 0;
    if (uint32_t e = Next(c, &next, &end)) return e;
    if (end) return 0;
    c = next;
  }
}

uint32_t FatWriter::FindFree(uint32_t count, std::vector<uint32_t>* out) {
  out->clear();
  if (count == 0) return 0;
  uint32_t first = g_.ClusterCount + 1;
  uint32_t c = (nextFree_ >= 2 && nextFree_ <= first) ? nextFree_ : 2;
  for (uint32_t seen = 0; seen < g_.ClusterCount; ++seen) {
    uint32_t v = 0;
    if (uint32_t e = GetEntry(c, &v)) return e;
    if (v == 0) {
      out->push_back(c);
      if (out->size() == count) {
        nextFree_ = c == first ? 2 : c + 1;
        return 0;
      }
    }
    c = c == first ? 2 : c + 1;
  }
  out->clear();
  return ENOSPC;
}

uint32_t FatWriter::CountFreeClusters(uint32_t* count) {
  uint32_t n = 0;
  for (uint32_t c = 2; c <= g_.ClusterCount + 1; ++c) {
    uint32_t v = 0;
    if (uint32_t e = GetEntry(c, &v)) return e;
    if (v == 0) ++n;
  }
  *count = n;
  return 0;
}

uint32_t FatWriter::UpdateFsInfo() {
  if (!g_.FsInfoSector) return 0;
  uint8_t info[kSectorSize];
  if (uint32_t e = dev_.Read(g_.FsInfoSector, 1, info)) return e;
  StoreLe32(info + 488, freeCount_);
  StoreLe32(info + 492, nextFree_);
  return dev_.Write(g_.FsInfoSector, 1, info);
}

// ------------------------------------------------------------------ directories

uint64_t FatWriter::ClusterSector(uint32_t cluster) const {
  return g_.DataStart + uint64_t{cluster - 2} * g_.SectorsPerCluster;
}

uint32_t FatWriter::LoadDir(Dir dir, DirImage* image) {
  *image = DirImage();
  if (dir.Cluster == 0) {
    uint32_t rootSectors = (g_.RootEntries * 32 + kSectorSize - 1) / kSectorSize;
    uint64_t first = g_.ReservedSectors + uint64_t{g_.FatCount} * g_.FatSectors;
    for (uint32_t s = 0; s < rootSectors; ++s) image->Sectors.push_back(first + s);
  } else {
    uint32_t limit = static_cast<uint32_t>(kMaxDirEntries * kEntry / bytesPerCluster_);
    if (uint32_t e = ChainOf(dir.Cluster, std::max<uint32_t>(limit, 1), &image->Clusters)) {
      return e;
    }
    for (uint32_t c : image->Clusters) {
      for (uint32_t s = 0; s < g_.SectorsPerCluster; ++s) {
        image->Sectors.push_back(ClusterSector(c) + s);
      }
    }
  }
  image->Bytes.resize(image->Sectors.size() * kSectorSize);
  for (std::size_t i = 0; i < image->Sectors.size();) {
    std::size_t run = 1;
    while (i + run < image->Sectors.size() && run < 256 &&
           image->Sectors[i + run] == image->Sectors[i] + run) {
      ++run;
    }
    if (uint32_t e = dev_.Read(image->Sectors[i], static_cast<uint32_t>(run),
                               image->Bytes.data() + i * kSectorSize)) {
      return e;
    }
    i += run;
  }
  return 0;
}

bool FatWriter::Lookup(const DirImage& image, const std::u16string& name, Found* found) const {
  std::size_t count = image.Bytes.size() / kEntry;
  std::u16string longName;
  int expect = 0;  // next LFN ordinal expected; 0: no sequence
  uint8_t sum = 0;
  bool complete = false;
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* e = image.Bytes.data() + i * kEntry;
    if (e[0] == 0x00) break;
    if (e[0] == 0xE5) {
      expect = 0;
      continue;
    }
    if ((e[11] & 0x3F) == kAttrLongName) {
      int ord = e[0] & 0x1F;
      if (e[0] & 0x40) {
        longName.assign(static_cast<std::size_t>(ord) * 13, u'\0');
        expect = ord;
        sum = e[13];
      }
      if (expect == 0 || ord != expect || ord == 0 || e[13] != sum) {
        expect = 0;
        complete = false;
        continue;
      }
      for (std::size_t k = 0; k < 13; ++k) {
        longName[static_cast<std::size_t>(ord - 1) * 13 + k] =
            static_cast<char16_t>(LoadLe16(e + kLfnOffsets[k]));
      }
      --expect;
      complete = expect == 0;
      if (!complete) continue;
      expect = -1;  // the short entry must follow
      continue;
    }
    bool hasLong = expect == -1 && complete && Checksum(e) == sum;
    expect = 0;
    complete = false;
    if (e[11] & kAttrVolume) continue;
    if (e[0] == '.') continue;  // "." and ".."
    bool match = EqualFold(ShortDisplay(e), name);
    if (!match && hasLong) {
      std::size_t end = longName.find(u'\0');
      match = EqualFold(longName.substr(0, end), name);
    }
    if (match) {
      found->Index = i;
      found->Attr = e[11];
      found->Cluster = EntryCluster(e, g_.Type);
      found->Size = LoadLe32(e + 28);
      return true;
    }
  }
  return false;
}

uint32_t FatWriter::Resolve(std::string_view path, Dir* parent, std::u16string* leaf) {
  std::vector<std::u16string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    std::u16string name;
    if (!DecodeUtf8(part, &name)) return EINVAL;
    if (name == u"." || name == u"..") return EINVAL;
    while (!name.empty() && (name.back() == u' ' || name.back() == u'.')) name.pop_back();
    if (name.empty()) return EINVAL;
    if (name.size() > 255) return ENAMETOOLONG;
    for (char16_t c : name) {
      if (InvalidLongChar(c)) return EINVAL;
    }
    parts.push_back(std::move(name));
  }
  if (parts.empty()) return EINVAL;
  Dir dir{g_.Type == FatType::Fat32 ? g_.RootCluster : 0};
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    DirImage image;
    if (uint32_t e = LoadDir(dir, &image)) return e;
    Found f;
    if (!Lookup(image, parts[k], &f)) return ENOENT;
    if (!(f.Attr & kAttrDirectory)) return ENOTDIR;
    if (f.Cluster < 2 || f.Cluster > g_.ClusterCount + 1) return EIO;
    dir.Cluster = f.Cluster;
  }
  *parent = dir;
  *leaf = parts.back();
  return 0;
}

void FatWriter::Stamp(uint8_t* e, bool creation) const {
  // Without a clock, the earliest time the fields can hold.
  const System::LocalTime t = clock_ ? clock_() : System::LocalTime{1980, 1, 1};
  int year = std::clamp(t.Year, 1980, 2107);
  auto date = static_cast<uint16_t>(((year - 1980) << 9) | (std::clamp(t.Month, 1, 12) << 5) |
                                    std::clamp(t.Day, 1, 31));
  auto time =
      static_cast<uint16_t>((std::clamp(t.Hour, 0, 23) << 11) | (std::clamp(t.Minute, 0, 59) << 5) |
                            (std::clamp(t.Second, 0, 59) / 2));
  if (creation) {
    e[13] = static_cast<uint8_t>((t.Second % 2) * 100 + std::clamp(t.Milliseconds, 0, 999) / 10);
    StoreLe16(e + 14, time);
    StoreLe16(e + 16, date);
  }
  StoreLe16(e + 18, date);
  StoreLe16(e + 22, time);
  StoreLe16(e + 24, date);
}

uint32_t FatWriter::WriteDirSectors(const DirImage& image, std::size_t firstByte,
                                    std::size_t endByte) {
  for (std::size_t s = firstByte / kSectorSize; s * kSectorSize < endByte; ++s) {
    if (uint32_t e = dev_.Write(image.Sectors[s], 1, image.Bytes.data() + s * kSectorSize)) {
      return e;
    }
  }
  return 0;
}

// Places the entries of `name` in the directory, extending it when it is full. Clusters the
// caller took already are marked in the FAT cache, so they are not handed out again.
uint32_t FatWriter::AddEntry(Dir dir, DirImage& image, const std::u16string& name, uint8_t attr,
                             uint32_t cluster, std::size_t* sfnIndex) {
  // Short name: the basis, with a numeric tail when the long name does not map to it.
  bool lossy = false, exact = false;
  ShortName sfn = BasisName(name, &lossy, &exact);
  std::size_t count = image.Bytes.size() / kEntry;
  std::set<ShortName> taken;
  std::size_t end = count;  // first entry of the free space at the end
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* e = image.Bytes.data() + i * kEntry;
    if (e[0] == 0x00) {
      end = i;
      break;
    }
    if (e[0] == 0xE5 || (e[11] & 0x3F) == kAttrLongName) continue;
    ShortName s;
    std::memcpy(s.data(), e, 11);
    taken.insert(s);
  }
  if (lossy || taken.count(sfn)) {
    std::size_t baseLen = 0;
    while (baseLen < 8 && sfn[baseLen] != ' ') ++baseLen;
    bool found = false;
    for (uint32_t n = 1; n < 1000000 && !found; ++n) {
      std::string tail = "~" + std::to_string(n);
      ShortName candidate = sfn;
      std::size_t keep = std::min(baseLen, 8 - tail.size());
      for (std::size_t k = keep; k < 8; ++k) candidate[k] = ' ';
      std::memcpy(candidate.data() + keep, tail.data(), tail.size());
      if (!taken.count(candidate)) {
        sfn = candidate;
        found = true;
      }
    }
    if (!found) return ENOSPC;
    exact = false;
  }
  std::size_t longEntries = exact ? 0 : (name.size() + 12) / 13;
  std::size_t need = longEntries + 1;

  // The first run of free entries long enough.
  std::size_t start = count;
  std::size_t run = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t* e = image.Bytes.data() + i * kEntry;
    bool free = i >= end || Free(e);
    run = free ? run + 1 : 0;
    if (run == need) {
      start = i + 1 - need;
      break;
    }
  }
  std::vector<uint32_t> added;
  if (start == count) {
    if (dir.Cluster == 0) return ENOSPC;  // the fixed root is full
    std::size_t missing = need - run;
    std::size_t perCluster = bytesPerCluster_ / kEntry;
    auto grow = static_cast<uint32_t>((missing + perCluster - 1) / perCluster);
    if (count + grow * perCluster > kMaxDirEntries) return ENOSPC;
    if (uint32_t e = FindFree(grow, &added)) return e;
    start = count - run;
    std::vector<uint8_t> zero(bytesPerCluster_, 0);
    for (uint32_t c : added) {
      if (uint32_t e = dev_.Write(ClusterSector(c), g_.SectorsPerCluster, zero.data())) return e;
      for (uint32_t s = 0; s < g_.SectorsPerCluster; ++s) {
        image.Sectors.push_back(ClusterSector(c) + s);
      }
      image.Bytes.insert(image.Bytes.end(), zero.begin(), zero.end());
    }
    uint32_t prev = image.Clusters.back();
    for (uint32_t c : added) {
      if (uint32_t e = SetEntry(prev, c)) return e;
      prev = c;
    }
    if (uint32_t e = SetEntry(prev, 0x0FFFFFFF)) return e;
    image.Clusters.insert(image.Clusters.end(), added.begin(), added.end());
    count = image.Bytes.size() / kEntry;
  }

  // Long entries, last part first, then the short entry.
  uint8_t* first = image.Bytes.data() + start * kEntry;
  std::memset(first, 0, need * kEntry);
  uint8_t* s = first + longEntries * kEntry;
  std::memcpy(s, sfn.data(), 11);
  s[11] = attr;
  Stamp(s, true);
  SetEntryCluster(s, cluster);
  uint8_t sum = Checksum(s);
  for (std::size_t k = 0; k < longEntries; ++k) {
    std::size_t ord = longEntries - k;  // 1-based part number
    uint8_t* e = first + k * kEntry;
    e[0] = static_cast<uint8_t>(ord | (k == 0 ? 0x40 : 0));
    e[11] = kAttrLongName;
    e[13] = sum;
    for (std::size_t c = 0; c < 13; ++c) {
      std::size_t at = (ord - 1) * 13 + c;
      uint16_t unit = at < name.size() ? name[at] : at == name.size() ? 0x0000 : 0xFFFF;
      StoreLe16(e + kLfnOffsets[c], unit);
    }
  }
  std::size_t last = start + need;  // entry after ours
  std::size_t writeEnd = last * kEntry;
  if (last < count && last > end && image.Bytes[last * kEntry] != 0) {
    // Readers stop at the old end marker no longer; keep one after our entries.
    std::memset(image.Bytes.data() + last * kEntry, 0, kEntry);
    writeEnd += kEntry;
  }
  if (!added.empty()) {
    if (freeCount_ != 0xFFFFFFFF) freeCount_ -= static_cast<uint32_t>(added.size());
    if (uint32_t e = FlushFat()) return e;
  }
  if (uint32_t e = WriteDirSectors(image, start * kEntry, writeEnd)) return e;
  *sfnIndex = start + longEntries;
  return 0;
}

uint32_t FatWriter::CreateDirectory(std::string_view path) {
  Dir parent;
  std::u16string name;
  if (uint32_t e = Resolve(path, &parent, &name)) return e;
  DirImage image;
  if (uint32_t e = LoadDir(parent, &image)) return e;
  Found f;
  if (Lookup(image, name, &f)) return EEXIST;
  std::vector<uint32_t> mine;
  if (uint32_t e = FindFree(1, &mine)) return e;
  uint32_t c = mine[0];
  // The new directory's cluster: "." and "..", the rest empty.
  std::vector<uint8_t> cl(bytesPerCluster_, 0);
  uint8_t stamp[kEntry] = {};
  Stamp(stamp, true);
  for (int k = 0; k < 2; ++k) {
    uint8_t* e = cl.data() + static_cast<std::size_t>(k) * kEntry;
    std::memcpy(e, k == 0 ? ".          " : "..         ", 11);
    e[11] = kAttrDirectory;
    std::memcpy(e + 13, stamp + 13, 13);
    uint32_t parentCluster =
        parent.Cluster == g_.RootCluster && g_.Type == FatType::Fat32 ? 0 : parent.Cluster;
    SetEntryCluster(e, k == 0 ? c : parentCluster);
  }
  if (uint32_t e = dev_.Write(ClusterSector(c), g_.SectorsPerCluster, cl.data())) return e;
  if (uint32_t e = SetEntry(c, 0x0FFFFFFF)) return e;
  // The FAT entry is flushed with the parent's; should the parent be full, nothing is kept.
  std::size_t index = 0;
  uint32_t e = AddEntry(parent, image, name, kAttrDirectory, c, &index);
  if (e) {
    fatDirty_.clear();
    fatCache_.clear();
    return e;
  }
  if (freeCount_ != 0xFFFFFFFF) --freeCount_;
  if (uint32_t err = FlushFat()) return err;
  return UpdateFsInfo();
}

uint32_t FatWriter::CreateFile(std::string_view path, int* file) {
  *file = -1;
  Dir parent;
  std::u16string name;
  if (uint32_t e = Resolve(path, &parent, &name)) return e;
  DirImage image;
  if (uint32_t e = LoadDir(parent, &image)) return e;
  Found f;
  OpenFile of;
  if (Lookup(image, name, &f)) {
    if (f.Attr & kAttrDirectory) return EISDIR;
    if (f.Attr & kAttrReadOnly) return EACCES;
    of.EntrySector = image.Sectors[f.Index * kEntry / kSectorSize];
    of.EntryOffset = static_cast<uint32_t>(f.Index * kEntry % kSectorSize);
    for (const auto& [id, open] : files_) {
      if (open.EntrySector == of.EntrySector && open.EntryOffset == of.EntryOffset) return EBUSY;
    }
    std::vector<uint32_t> chain;
    if (f.Cluster != 0) {
      if (uint32_t e = ChainOf(f.Cluster, g_.ClusterCount, &chain)) return e;
    }
    // Empty the entry first, then free the clusters: a failure in between loses clusters
    // but never leaves them in two files.
    uint8_t* e = image.Bytes.data() + f.Index * kEntry;
    SetEntryCluster(e, 0);
    StoreLe32(e + 28, 0);
    e[11] = static_cast<uint8_t>(e[11] | kAttrArchive);
    Stamp(e, false);
    if (uint32_t err = WriteDirSectors(image, f.Index * kEntry, f.Index * kEntry + kEntry)) {
      return err;
    }
    for (uint32_t c : chain) {
      if (uint32_t err = SetEntry(c, 0)) return err;
    }
    if (uint32_t err = FlushFat()) return err;
    if (!chain.empty()) {
      if (freeCount_ != 0xFFFFFFFF) freeCount_ += static_cast<uint32_t>(chain.size());
      if (chain[0] < nextFree_) nextFree_ = chain[0];
      if (uint32_t err = UpdateFsInfo()) return err;
    }
  } else {
    std::size_t index = 0;
    if (uint32_t e = AddEntry(parent, image, name, kAttrArchive, 0, &index)) return e;
    if (uint32_t e = UpdateFsInfo()) return e;
    of.EntrySector = image.Sectors[index * kEntry / kSectorSize];
    of.EntryOffset = static_cast<uint32_t>(index * kEntry % kSectorSize);
  }
  *file = nextFile_++;
  files_[*file] = of;
  return 0;
}

// Writes bytes into the data area from `offset` in `cluster` on, across the clusters that
// follow it on the disk (the caller passes a run of consecutive clusters).
uint32_t FatWriter::WriteRun(uint32_t cluster, uint32_t offset, std::span<const uint8_t> bytes) {
  uint64_t sector = ClusterSector(cluster) + offset / kSectorSize;
  uint32_t inSector = offset % kSectorSize;
  std::size_t done = 0;
  if (inSector) {
    uint8_t buf[kSectorSize];
    if (uint32_t e = dev_.Read(sector, 1, buf)) return e;
    std::size_t take = std::min<std::size_t>(kSectorSize - inSector, bytes.size());
    std::memcpy(buf + inSector, bytes.data(), take);
    if (uint32_t e = dev_.Write(sector, 1, buf)) return e;
    done = take;
    ++sector;
  }
  std::size_t whole = (bytes.size() - done) / kSectorSize;
  if (whole) {
    if (uint32_t e = dev_.Write(sector, static_cast<uint32_t>(whole), bytes.data() + done)) {
      return e;
    }
    done += whole * kSectorSize;
    sector += whole;
  }
  if (done < bytes.size()) {
    uint8_t buf[kSectorSize] = {};  // past the end of the file
    std::memcpy(buf, bytes.data() + done, bytes.size() - done);
    if (uint32_t e = dev_.Write(sector, 1, buf)) return e;
  }
  return 0;
}

uint32_t FatWriter::Write(int file, std::span<const uint8_t> bytes) {
  auto it = files_.find(file);
  if (it == files_.end()) return EBADF;
  OpenFile& f = it->second;
  if (bytes.empty()) return 0;
  if (bytes.size() > 0xFFFFFFFFu - f.Size) return EFBIG;
  auto newSize = static_cast<uint32_t>(f.Size + bytes.size());
  uint64_t needed = (uint64_t{newSize} + bytesPerCluster_ - 1) / bytesPerCluster_;
  auto extra = static_cast<uint32_t>(needed - f.Clusters);
  std::vector<uint32_t> fresh;
  if (uint32_t e = FindFree(extra, &fresh)) return e;

  // Data first: the tail of the last cluster, then the new clusters in runs.
  std::size_t done = 0;
  uint32_t used = f.Size % bytesPerCluster_;
  if (f.Clusters > 0 && used != 0) {
    std::size_t take = std::min<std::size_t>(bytesPerCluster_ - used, bytes.size());
    if (uint32_t e = WriteRun(f.LastCluster, used, bytes.subspan(0, take))) return e;
    done = take;
  }
  for (std::size_t i = 0; i < fresh.size() && done < bytes.size();) {
    std::size_t run = 1;
    while (i + run < fresh.size() && fresh[i + run] == fresh[i] + run && run < 2048) ++run;
    std::size_t take = std::min<std::size_t>(run * bytesPerCluster_, bytes.size() - done);
    if (uint32_t e = WriteRun(fresh[i], 0, bytes.subspan(done, take))) return e;
    done += take;
    i += run;
  }

  // Then the chain, then the entry.
  if (!fresh.empty()) {
    uint32_t prev = f.Clusters > 0 ? f.LastCluster : 0;
    for (uint32_t c : fresh) {
      if (prev) {
        if (uint32_t e = SetEntry(prev, c)) return e;
      }
      prev = c;
    }
    if (uint32_t e = SetEntry(prev, 0x0FFFFFFF)) return e;
    if (uint32_t e = FlushFat()) return e;
  }
  uint8_t sector[kSectorSize];
  if (uint32_t e = dev_.Read(f.EntrySector, 1, sector)) return e;
  uint8_t* entry = sector + f.EntryOffset;
  uint32_t firstCluster = f.Clusters > 0 ? f.FirstCluster : (fresh.empty() ? 0 : fresh[0]);
  SetEntryCluster(entry, firstCluster);
  StoreLe32(entry + 28, newSize);
  Stamp(entry, false);
  if (uint32_t e = dev_.Write(f.EntrySector, 1, sector)) return e;
  f.FirstCluster = firstCluster;
  if (!fresh.empty()) f.LastCluster = fresh.back();
  f.Clusters += extra;
  f.Size = newSize;
  if (!fresh.empty()) {
    if (freeCount_ != 0xFFFFFFFF) freeCount_ -= extra;
    return UpdateFsInfo();
  }
  return 0;
}

uint32_t FatWriter::Close(int file) { return files_.erase(file) ? 0 : EBADF; }

}  // namespace tamblin::platform::fat
