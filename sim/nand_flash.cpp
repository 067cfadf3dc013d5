#include "sim/nand_flash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "common/byte_order.h"
#include "common/nand_pattern.h"

namespace tamblin::sim {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint8_t kStateMagic[4] = {'T', 'B', 'N', 'S'};
constexpr uint32_t kStateVersion = 1;

using PatternTable = std::array<std::array<uint8_t, kPatternRestartBytes>, 256>;

const PatternTable& Patterns() {
  static const PatternTable* table = [] {
    auto* t = new PatternTable;
    for (uint32_t seed = 0; seed < 256; ++seed) FillPatternSequence((*t)[seed], seed);
    return t;
  }();
  return *table;
}

// Bytes of a block filled by the block test, from `offset` within the block.
void PatternBytes(uint8_t test_code, uint8_t seed, uint64_t offset, uint8_t* out, size_t n) {
  if (test_code != 0x88) {
    std::memset(out, seed, n);
    return;
  }
  const auto& row = Patterns()[seed];
  while (n > 0) {
    size_t at = static_cast<size_t>(offset % kPatternRestartBytes);
    size_t take = std::min(n, kPatternRestartBytes - at);
    std::memcpy(out, row.data() + at, take);
    out += take;
    offset += take;
    n -= take;
  }
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

NandFlash::NandFlash(const FlashGeometry& geometry, const std::vector<uint32_t>& factory_bad)
    : geometry_(geometry), blocks_(geometry.TotalBlocks()) {
  for (uint32_t b : factory_bad) {
    if (b < blocks_.size()) blocks_[b].Flags |= kFactoryBad;
  }
}

NandFlash::~NandFlash() = default;

bool NandFlash::IsBad(uint32_t block) const {
  return (blocks_[block].Flags & (kFactoryBad | kGrownBad)) != 0;
}
bool NandFlash::IsFactoryBad(uint32_t block) const {
  return (blocks_[block].Flags & kFactoryBad) != 0;
}

std::vector<uint32_t> NandFlash::FactoryBadBlocks() const {
  std::vector<uint32_t> out;
  for (uint32_t b = 0; b < blocks_.size(); ++b) {
    if (blocks_[b].Flags & kFactoryBad) out.push_back(b);
  }
  return out;
}

std::vector<uint32_t> NandFlash::GrownBadBlocks() const {
  std::vector<uint32_t> out;
  for (uint32_t b = 0; b < blocks_.size(); ++b) {
    if ((blocks_[b].Flags & (kGrownBad | kFactoryBad)) == kGrownBad) out.push_back(b);
  }
  return out;
}

uint32_t NandFlash::EraseCount(uint32_t block) const { return blocks_[block].EraseCount; }

void NandFlash::SetEraseLimit(uint32_t block, uint32_t erases) {
  if (erases == 0) {
    erase_limits_.erase(block);
  } else {
    erase_limits_[block] = blocks_[block].EraseCount + erases;
  }
}

uint64_t NandFlash::StoredBytes() const {
  uint64_t bytes = blocks_.capacity() * sizeof(Block);
  for (const auto& d : spare_) bytes += sizeof(BlockData) + d->Bytes.capacity();
  for (const Block& b : blocks_) {
    if (b.Data) {
      bytes += sizeof(BlockData) + b.Data->Bytes.capacity() +
               b.Data->Programmed.capacity() * sizeof(uint64_t);
    }
  }
  return bytes;
}

void NandFlash::Damage(uint32_t block, uint32_t first, uint32_t count, uint8_t* out) const {
  // A worn-out cell per sector: one byte that never reads back as it should.
  for (uint32_t s = 0; s < count; ++s) {
    uint32_t at = (block * 131u + (first + s) * 29u + 7u) % kSector;
    out[uint64_t{s} * kSector + at] ^= 0x5A;
  }
}

void NandFlash::ReadBlock(uint32_t block, uint32_t first, uint32_t count, uint8_t* out) const {
  const Block& b = blocks_[block];
  size_t n = size_t{count} * kSector;
  switch (b.State) {
    case kData:
      std::memcpy(out, b.Data->Bytes.data() + size_t{first} * kSector, n);
      break;
    case kPattern:
      PatternBytes(b.TestCode, b.Seed, uint64_t{first} * kSector, out, n);
      break;
    default:
      std::memset(out, 0xFF, n);
      break;
  }
  if (b.Flags & (kFactoryBad | kGrownBad)) Damage(block, first, count, out);
}

void NandFlash::Read(uint64_t sector, uint32_t count, uint8_t* out) const {
  while (count > 0) {
    uint32_t block = 0, first = 0;
    if (!geometry_.Locate(sector, &block, &first)) return;
    uint32_t take = std::min(count, geometry_.SectorsPerBlock(block) - first);
    ReadBlock(block, first, take, out);
    out += size_t{take} * kSector;
    sector += take;
    count -= take;
  }
}

NandFlash::BlockData& NandFlash::Materialise(uint32_t block) {
  Block& b = blocks_[block];
  if (b.State == kData) return *b.Data;
  uint32_t spb = geometry_.SectorsPerBlock(block);
  std::unique_ptr<BlockData> data;
  if (!spare_.empty() && spare_.back()->Bytes.size() == size_t{spb} * kSector) {
    data = std::move(spare_.back());
    spare_.pop_back();
    std::memset(data->Bytes.data(), 0xFF, data->Bytes.size());
    std::fill(data->Programmed.begin(), data->Programmed.end(), 0);
  } else {
    data = std::make_unique<BlockData>();
    data->Bytes.assign(size_t{spb} * kSector, 0xFF);
    data->Programmed.assign((spb + 63) / 64, 0);
  }
  if (b.State == kPattern) {
    PatternBytes(b.TestCode, b.Seed, 0, data->Bytes.data(), data->Bytes.size());
    for (uint32_t s = 0; s < spb; ++s) data->Programmed[s / 64] |= uint64_t{1} << (s % 64);
  }
  b.Data = std::move(data);
  b.State = kData;
  ++data_blocks_;
  return *b.Data;
}

void NandFlash::Program(uint64_t sector, uint32_t count, const uint8_t* data) {
  while (count > 0) {
    uint32_t block = 0, first = 0;
    if (!geometry_.Locate(sector, &block, &first)) return;
    uint32_t take = std::min(count, geometry_.SectorsPerBlock(block) - first);
    BlockData& d = Materialise(block);
    for (uint32_t s = first; s < first + take; ++s) {
      uint8_t* dst = d.Bytes.data() + size_t{s} * kSector;
      uint64_t bit = uint64_t{1} << (s % 64);
      if (d.Programmed[s / 64] & bit) {
        for (uint32_t i = 0; i < kSector; ++i) dst[i] &= data[i];
      } else {
        std::memcpy(dst, data, kSector);
        d.Programmed[s / 64] |= bit;
      }
      data += kSector;
    }
    blocks_[block].Flags |= kBlockDirty;
    dirty_ = true;
    sector += take;
    count -= take;
  }
}

void NandFlash::Release(std::unique_ptr<BlockData> data) {
  if (!data) return;
  --data_blocks_;
  if (spare_.size() < 4) spare_.push_back(std::move(data));
}

void NandFlash::Erase(uint32_t block) {
  Block& b = blocks_[block];
  Release(std::move(b.Data));
  b.State = kErased;
  ++b.EraseCount;
  b.Flags |= kBlockDirty;
  dirty_ = true;
  auto limit = erase_limits_.find(block);
  if (limit != erase_limits_.end() && b.EraseCount >= limit->second) {
    b.Flags |= kGrownBad;
    erase_limits_.erase(limit);
  }
}

void NandFlash::FillPattern(uint32_t block, uint8_t test_code, uint8_t seed) {
  Block& b = blocks_[block];
  Release(std::move(b.Data));
  b.State = kPattern;
  b.TestCode = test_code;
  b.Seed = seed;
  b.Flags |= kBlockDirty;
  dirty_ = true;
}

// flash.state: "TBNS", version, total blocks, record count (all 32-bit little-endian),
// then one record per block that is not a fresh erased block: block, state, test code,
// seed, flags (grown bad), erase count, and for a data block its sector bitmap words.
bool NandFlash::Save(const std::filesystem::path& folder, std::string* error) {
  std::filesystem::path data_file = folder / "flash.dat";
  int fd = ::open(data_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = Errno("cannot open " + data_file.string());
    return false;
  }
  std::vector<uint8_t> state;
  auto put32 = [&state](uint32_t v) {
    for (int i = 0; i < 4; ++i) state.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (uint8_t m : kStateMagic) state.push_back(m);
  put32(kStateVersion);
  put32(static_cast<uint32_t>(blocks_.size()));
  size_t count_at = state.size();
  put32(0);
  uint32_t records = 0;
  bool ok = true;
  for (uint32_t i = 0; i < blocks_.size() && ok; ++i) {
    Block& b = blocks_[i];
    uint64_t offset = geometry_.FirstSector(i) * kSector;
    uint32_t spb = geometry_.SectorsPerBlock(i);
    auto punch = [&] {
#ifdef FALLOC_FL_PUNCH_HOLE
      ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(uint64_t{spb} * kSector));
#endif
    };
    if (b.State == kData && (b.Flags & kBlockDirty)) {
      // Runs of programmed sectors; gaps stay holes in the sparse file (sectors erased since
      // the last save are punched out first).
      if (b.Flags & kOnDisk) punch();
      uint32_t s = 0;
      while (s < spb && ok) {
        auto programmed = [&](uint32_t k) { return (b.Data->Programmed[k / 64] >> (k % 64)) & 1; };
        if (!programmed(s)) {
          ++s;
          continue;
        }
        uint32_t end = s;
        while (end < spb && programmed(end)) ++end;
        size_t n = size_t{end - s} * kSector;
        ssize_t w = ::pwrite(fd, b.Data->Bytes.data() + size_t{s} * kSector, n,
                             static_cast<off_t>(offset + uint64_t{s} * kSector));
        ok = w == static_cast<ssize_t>(n);
        s = end;
      }
      b.Flags |= kOnDisk;
    } else if (b.State != kData && (b.Flags & kOnDisk)) {
      punch();
      b.Flags &= static_cast<uint8_t>(~kOnDisk);
    }
    b.Flags &= static_cast<uint8_t>(~kBlockDirty);
    if (b.State == kErased && b.EraseCount == 0 && !(b.Flags & kGrownBad)) continue;
    ++records;
    put32(i);
    state.push_back(b.State);
    state.push_back(b.TestCode);
    state.push_back(b.Seed);
    state.push_back(b.Flags & kGrownBad);
    put32(b.EraseCount);
    if (b.State == kData) {
      for (uint64_t w : b.Data->Programmed) {
        put32(static_cast<uint32_t>(w));
        put32(static_cast<uint32_t>(w >> 32));
      }
    }
  }
  if (ok) ok = ::ftruncate(fd, static_cast<off_t>(geometry_.TotalSectors() * kSector)) == 0;
  if (ok) ok = ::fsync(fd) == 0;
  if (!ok) *error = Errno("cannot write " + data_file.string());
  ::close(fd);
  if (!ok) return false;
  StoreLe32(state.data() + count_at, records);

  std::filesystem::path state_file = folder / "flash.state";
  std::filesystem::path tmp = folder / "flash.state.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(state.data()),
              static_cast<std::streamsize>(state.size()));
    if (!out) {
      *error = "cannot write " + tmp.string();
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, state_file, ec);
  if (ec) {
    *error = "cannot write " + state_file.string() + ": " + ec.message();
    return false;
  }
  dirty_ = false;
  return true;
}

bool NandFlash::Load(const std::filesystem::path& folder, std::string* error) {
  std::filesystem::path state_file = folder / "flash.state";
  std::filesystem::path data_file = folder / "flash.dat";
  auto bad = [&](const std::string& why) {
    *error = state_file.string() + ": " + why;
    return false;
  };
  std::error_code ec;
  if (!std::filesystem::exists(state_file, ec)) {
    if (ec) return bad(ec.message());
    // Never saved: all erased. Data without its block states would read back blank.
    if (std::filesystem::exists(data_file, ec) || ec) return bad("missing beside flash.dat");
    return true;
  }
  std::ifstream in(state_file, std::ios::binary);
  std::vector<uint8_t> state((std::istreambuf_iterator<char>(in)), {});
  size_t at = 0;
  auto get32 = [&](uint32_t* v) {
    if (at + 4 > state.size()) return false;
    *v = LoadLe32(state.data() + at);
    at += 4;
    return true;
  };
  uint32_t version = 0, total = 0, records = 0;
  if (state.size() < 16 || std::memcmp(state.data(), kStateMagic, 4) != 0) {
    return bad("not a flash state file");
  }
  at = 4;
  get32(&version);
  get32(&total);
  get32(&records);
  if (version != kStateVersion) return bad("unknown version");
  if (total != blocks_.size()) return bad("block count does not match the drive description");

  int fd = ::open(data_file.c_str(), O_RDONLY | O_CLOEXEC);
  for (uint32_t r = 0; r < records; ++r) {
    uint32_t index = 0, erases = 0;
    if (!get32(&index) || index >= total || at + 4 > state.size()) {
      if (fd >= 0) ::close(fd);
      return bad("damaged record");
    }
    Block& b = blocks_[index];
    uint8_t kind = state[at];
    b.TestCode = state[at + 1];
    b.Seed = state[at + 2];
    if (state[at + 3] & kGrownBad) b.Flags |= kGrownBad;
    at += 4;
    get32(&erases);
    b.EraseCount = erases;
    if (kind == kPattern) b.State = kPattern;
    if (kind != kData) continue;
    uint32_t spb = geometry_.SectorsPerBlock(index);
    BlockData& d = Materialise(index);
    for (uint64_t& w : d.Programmed) {
      uint32_t lo = 0, hi = 0;
      if (!get32(&lo) || !get32(&hi)) {
        if (fd >= 0) ::close(fd);
        return bad("damaged record");
      }
      w = lo | (uint64_t{hi} << 32);
    }
    if (fd < 0) return bad("flash.dat is missing");
    uint64_t offset = geometry_.FirstSector(index) * kSector;
    for (uint32_t s = 0; s < spb; ++s) {
      if (!((d.Programmed[s / 64] >> (s % 64)) & 1)) continue;
      ssize_t n = ::pread(fd, d.Bytes.data() + size_t{s} * kSector, kSector,
                          static_cast<off_t>(offset + uint64_t{s} * kSector));
      if (n != static_cast<ssize_t>(kSector)) {
        ::close(fd);
        return bad("flash.dat is shorter than the flash");
      }
    }
    b.Flags |= kOnDisk;
  }
  if (fd >= 0) ::close(fd);
  // Bytes after the last record mean a damaged record count: blocks would be lost.
  if (at != state.size()) return bad("damaged record");
  dirty_ = false;
  return true;
}

}  // namespace tamblin::sim
