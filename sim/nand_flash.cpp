#include "sim/nand_flash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>

#include "common/byte_order.h"
#include "common/crc32.h"
#include "common/fd_io.h"
#include "common/nand_pattern.h"

namespace tamblin::sim {

namespace {

// Calls fn(first, count) for each run of programmed sectors among `sectors`, in order;
// false as soon as fn is.
template <typename Fn>
bool ForEachProgrammedRun(const std::vector<uint64_t>& programmed, uint32_t sectors, Fn&& fn) {
  auto is_programmed = [&](uint32_t k) { return (programmed[k / 64] >> (k % 64)) & 1; };
  for (uint32_t s = 0; s < sectors;) {
    if (!is_programmed(s)) {
      ++s;
      continue;
    }
    uint32_t end = s;
    while (end < sectors && is_programmed(end)) ++end;
    if (!fn(s, end - s)) return false;
    s = end;
  }
  return true;
}

constexpr uint32_t kSector = 512;
constexpr uint8_t kStateMagic[4] = {'T', 'B', 'N', 'S'};
constexpr uint32_t kStateVersion = 1;
constexpr uint8_t kJournalMagic[4] = {'T', 'B', 'N', 'J'};
constexpr uint32_t kJournalVersion = 1;
constexpr size_t kJournalHeader = 12;
constexpr size_t kEntryHeader = 8;
// A journal this long is folded into flash.state at the next commit (a fast format of a
// 4 GiB drive appends about 0.7 MB, writing it whole about 5 MB).
constexpr uint64_t kJournalCompactBytes = uint64_t{64} << 20;
constexpr const char* kStateFile = "flash.state";
constexpr const char* kDataFile = "flash.dat";
constexpr const char* kJournalFile = "flash.journal";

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

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool ReadFile(const std::filesystem::path& file, std::vector<uint8_t>* out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

// Gives an erased block's space in flash.dat back. Left to Save for a flash kept in a
// folder: an erased block reads from memory, never from the file, and punching costs more
// than a 64 KB write.
void Punch(int fd, uint64_t offset, uint64_t length) {
#ifdef FALLOC_FL_PUNCH_HOLE
  ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
              static_cast<off_t>(length));
#endif
}

}  // namespace

NandFlash::NandFlash(const FlashGeometry& geometry, const std::vector<uint32_t>& factory_bad)
    : geometry_(geometry), blocks_(geometry.TotalBlocks()) {
  for (uint32_t b : factory_bad) {
    if (b < blocks_.size()) blocks_[b].Flags |= kFactoryBad;
  }
}

NandFlash::~NandFlash() {
  if (data_fd_ >= 0) ::close(data_fd_);
  if (journal_fd_ >= 0) ::close(journal_fd_);
}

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

bool NandFlash::PagesErased(uint64_t sector, uint32_t count) const {
  uint32_t block = 0, first = 0;
  if (count == 0 || !geometry_.Locate(sector, &block, &first)) return false;
  const uint32_t spb = geometry_.SectorsPerBlock(block);
  if (first + count > spb || IsBad(block)) return false;
  const Block& b = blocks_[block];
  if (b.State == kErased) return true;
  if (b.State != kData) return false;
  const uint32_t spp = geometry_.SectorsPerPageOf(block);
  const uint32_t from = first / spp * spp;
  const uint32_t to = std::min(spb, (first + count + spp - 1) / spp * spp);
  for (uint32_t s = from; s < to; ++s) {
    if (b.Data->IsProgrammed(s)) return false;
  }
  return true;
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
  for (const Block& b : blocks_) {
    if (!b.Data) continue;
    bytes += sizeof(BlockData) + b.Data->Chunks.capacity() * sizeof(Chunk) +
             b.Data->Programmed.capacity() * sizeof(uint64_t);
    for (const Chunk& c : b.Data->Chunks) {
      if (c.Bytes) bytes += uint64_t{kChunkSectors} * kSector;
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
      ReadData(*b.Data, first, count, out);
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

void NandFlash::ReadData(const BlockData& d, uint32_t first, uint32_t count, uint8_t* out) {
  for (uint32_t s = first; s < first + count;) {
    const Chunk& c = d.Chunks[s / kChunkSectors];
    const uint32_t end = std::min(first + count, (s / kChunkSectors + 1) * kChunkSectors);
    if (c.Bytes) {
      std::memcpy(out, c.Bytes.get() + size_t{s % kChunkSectors} * kSector,
                  size_t{end - s} * kSector);
      out += size_t{end - s} * kSector;
      s = end;
      continue;
    }
    for (; s < end; ++s, out += kSector)
      std::memset(out, d.IsProgrammed(s) ? c.Fill : 0xFF, kSector);
  }
}

namespace {

// The byte every one of `n` bytes holds, if they all hold one.
std::optional<uint8_t> UniformByte(const uint8_t* p, size_t n) {
  if (n == 0 || std::memcmp(p, p + 1, n - 1) != 0) return std::nullopt;
  return p[0];
}

}  // namespace

void NandFlash::ProgramData(BlockData& d, uint32_t first, uint32_t count, const uint8_t* data) {
  for (uint32_t s = first; s < first + count;) {
    const uint32_t k = s / kChunkSectors;
    Chunk& c = d.Chunks[k];
    const uint32_t end = std::min(first + count, (k + 1) * kChunkSectors);
    const size_t n = size_t{end - s} * kSector;
    if (!c.Bytes) {
      bool any = false;
      const uint32_t chunk_end = std::min<uint32_t>(
          (k + 1) * kChunkSectors, static_cast<uint32_t>(d.Programmed.size() * 64));
      for (uint32_t t = k * kChunkSectors; t < chunk_end && !any; ++t) any = d.IsProgrammed(t);
      // One value throughout, and the same as what the piece holds already: still one.
      const std::optional<uint8_t> v = UniformByte(data, n);
      if (v && (!any || *v == c.Fill)) {
        c.Fill = *v;
      } else {
        c.Bytes = std::make_unique<uint8_t[]>(size_t{kChunkSectors} * kSector);
        for (uint32_t t = 0; t < kChunkSectors; ++t) {
          const uint32_t sector = k * kChunkSectors + t;
          const bool programmed = sector < chunk_end && d.IsProgrammed(sector);
          std::memset(c.Bytes.get() + size_t{t} * kSector, programmed ? c.Fill : 0xFF, kSector);
        }
      }
    }
    if (c.Bytes) {
      for (uint32_t t = s; t < end; ++t) {
        uint8_t* dst = c.Bytes.get() + size_t{t % kChunkSectors} * kSector;
        const uint8_t* src = data + size_t{t - s} * kSector;
        if (d.IsProgrammed(t)) {
          for (uint32_t i = 0; i < kSector; ++i) dst[i] &= src[i];
        } else {
          std::memcpy(dst, src, kSector);
        }
      }
    }
    for (uint32_t t = s; t < end; ++t) d.Programmed[t / 64] |= uint64_t{1} << (t % 64);
    data += n;
    s = end;
  }
}

NandFlash::BlockData& NandFlash::Materialise(uint32_t block) {
  Block& b = blocks_[block];
  if (b.State == kData) return *b.Data;
  uint32_t spb = geometry_.SectorsPerBlock(block);
  auto data = std::make_unique<BlockData>();
  data->Chunks.resize((spb + kChunkSectors - 1) / kChunkSectors);
  data->Programmed.assign((spb + 63) / 64, 0);
  if (b.State == kPattern) {
    scratch_.resize(size_t{spb} * kSector);
    PatternBytes(b.TestCode, b.Seed, 0, scratch_.data(), scratch_.size());
    ProgramData(*data, 0, spb, scratch_.data());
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
    uint32_t spb = geometry_.SectorsPerBlock(block);
    uint32_t take = std::min(count, spb - first);
    // A pattern block turns into data whole: its pattern has to reach the file too.
    const bool whole = blocks_[block].State == kPattern;
    BlockData& d = Materialise(block);
    ProgramData(d, first, take, data);
    data += size_t{take} * kSector;
    MarkChanged(block);
    if (!folder_.empty()) {
      if (whole) {
        WriteSectors(block, 0, spb);
      } else {
        WriteSectors(block, first, take);
      }
    }
    sector += take;
    count -= take;
  }
}

void NandFlash::Release(std::unique_ptr<BlockData> data) {
  if (data) --data_blocks_;
}

void NandFlash::Erase(uint32_t block) {
  Block& b = blocks_[block];
  Release(std::move(b.Data));
  b.State = kErased;
  ++b.EraseCount;
  MarkChanged(block);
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
  MarkChanged(block);
}

void NandFlash::MarkChanged(uint32_t block) {
  dirty_ = true;
  Block& b = blocks_[block];
  if (b.Flags & kBlockDirty) return;
  b.Flags |= kBlockDirty;
  if (!folder_.empty()) changed_.push_back(block);
}

bool NandFlash::OpenDataFile(std::string* error) {
  if (data_fd_ >= 0) return true;
  std::filesystem::path file = folder_ / kDataFile;
  data_fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (data_fd_ < 0) {
    *error = Errno("cannot open " + file.string());
    return false;
  }
  return true;
}

void NandFlash::WriteSectors(uint32_t block, uint32_t first, uint32_t count) {
  if (!write_error_.empty()) return;  // this commit fails already
  if (!OpenDataFile(&write_error_)) return;
  Block& b = blocks_[block];
  size_t n = size_t{count} * kSector;
  scratch_.resize(n);
  ReadData(*b.Data, first, count, scratch_.data());
  const uint8_t* p = scratch_.data();
  auto offset = static_cast<off_t>((geometry_.FirstSector(block) + first) * kSector);
  while (n > 0) {
    ssize_t w = ::pwrite(data_fd_, p, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      write_error_ = Errno("cannot write " + (folder_ / kDataFile).string());
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  b.Flags |= kOnDisk;
}

// A block's record, in flash.state and in the journal alike: block, state, test code, seed,
// flags (grown bad), erase count (32-bit little-endian numbers), and for a data block its
// sector bitmap as 64-bit words, low half first.
void NandFlash::PutRecord(std::vector<uint8_t>& out, uint32_t block) const {
  const Block& b = blocks_[block];
  Put32(out, block);
  out.push_back(b.State);
  out.push_back(b.TestCode);
  out.push_back(b.Seed);
  out.push_back(b.Flags & kGrownBad);
  Put32(out, b.EraseCount);
  if (b.State != kData) return;
  for (uint64_t w : b.Data->Programmed) {
    Put32(out, static_cast<uint32_t>(w));
    Put32(out, static_cast<uint32_t>(w >> 32));
  }
}

// Sets blocks as the records in in[at, end) say, the sector bitmaps included; the sectors'
// bytes are read afterwards. False when a record is damaged or runs past `end`. A block the
// journal has erased may still have bytes in flash.dat: the next Save punches them out.
bool NandFlash::ApplyRecords(const std::vector<uint8_t>& in, size_t at, size_t end, bool journal) {
  while (at < end) {
    if (end - at < 12) return false;
    uint32_t index = LoadLe32(&in[at]);
    uint8_t kind = in[at + 4];
    if (index >= blocks_.size() || kind > kData) return false;
    Block& b = blocks_[index];
    b.TestCode = in[at + 5];
    b.Seed = in[at + 6];
    if (in[at + 7] & kGrownBad) b.Flags |= kGrownBad;
    b.EraseCount = LoadLe32(&in[at + 8]);
    at += 12;
    if (kind != kData) {
      Release(std::move(b.Data));
      b.State = kind;
      if (journal) b.Flags |= kOnDisk;
      continue;
    }
    if (b.State == kPattern) b.State = kErased;  // its bytes come from the file, not the pattern
    BlockData& d = Materialise(index);
    if (end - at < d.Programmed.size() * 8) return false;
    for (uint64_t& w : d.Programmed) {
      w = LoadLe32(&in[at]) | (uint64_t{LoadLe32(&in[at + 4])} << 32);
      at += 8;
    }
  }
  return true;
}

// A journal entry: length of its records and their CRC-32, then the records. The journal
// starts with "TBNJ", its version and the flash's block count.
bool NandFlash::Commit(std::string* error) {
  if (folder_.empty()) return true;
  if (!write_error_.empty()) {
    // The blocks stay changed: the next commit writes them whole, with flash.state.
    *error = write_error_;
    write_error_.clear();
    rewrite_ = true;
    return false;
  }
  if (changed_.empty()) return true;
  if (rewrite_ || !state_saved_) return Save(folder_, error);
  std::vector<uint8_t> entry;
  if (journal_bytes_ == 0) {
    entry.assign(std::begin(kJournalMagic), std::end(kJournalMagic));
    Put32(entry, kJournalVersion);
    Put32(entry, static_cast<uint32_t>(blocks_.size()));
  }
  const size_t head = entry.size();
  entry.resize(head + kEntryHeader);
  for (uint32_t b : changed_) PutRecord(entry, b);
  const size_t length = entry.size() - head - kEntryHeader;
  StoreLe32(&entry[head], static_cast<uint32_t>(length));
  StoreLe32(&entry[head + 4],
            Crc32(std::span<const uint8_t>(entry).subspan(head + kEntryHeader, length)));

  const std::filesystem::path file = folder_ / kJournalFile;
  if (journal_fd_ < 0) {
    journal_fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A torn entry left by a killed process goes before anything follows it.
    if (journal_fd_ >= 0 && ::ftruncate(journal_fd_, static_cast<off_t>(journal_bytes_)) != 0) {
      ::close(journal_fd_);
      journal_fd_ = -1;
    }
  }
  if (journal_fd_ < 0 || !WriteAll(journal_fd_, entry.data(), entry.size())) {
    *error = Errno("cannot write " + file.string());
    if (journal_fd_ >= 0 && ::ftruncate(journal_fd_, static_cast<off_t>(journal_bytes_)) != 0) {
      ::close(journal_fd_);  // reopened, and cut back, at the next commit
      journal_fd_ = -1;
    }
    rewrite_ = true;
    return false;
  }
  journal_bytes_ += entry.size();
  for (uint32_t b : changed_) blocks_[b].Flags &= static_cast<uint8_t>(~kBlockDirty);
  changed_.clear();
  if (journal_bytes_ >= kJournalCompactBytes) return Save(folder_, error);
  return true;
}

// flash.state: "TBNS", version, total blocks, record count (all 32-bit little-endian), then
// the record of every block that is not a fresh erased block.
bool NandFlash::Save(const std::filesystem::path& folder, std::string* error) {
  if (folder != folder_) {
    // A new home: nothing of this flash is there yet.
    if (data_fd_ >= 0) ::close(data_fd_);
    if (journal_fd_ >= 0) ::close(journal_fd_);
    data_fd_ = journal_fd_ = -1;
    journal_bytes_ = 0;
    changed_.clear();
    folder_ = folder;
  }
  const std::filesystem::path data_file = folder / kDataFile;
  if (!OpenDataFile(error)) return false;
  const int fd = data_fd_;
  std::vector<uint8_t> state(kStateMagic, kStateMagic + 4);
  Put32(state, kStateVersion);
  Put32(state, static_cast<uint32_t>(blocks_.size()));
  size_t count_at = state.size();
  Put32(state, 0);
  uint32_t records = 0;
  bool ok = true;
  for (uint32_t i = 0; i < blocks_.size() && ok; ++i) {
    Block& b = blocks_[i];
    uint64_t offset = geometry_.FirstSector(i) * kSector;
    uint32_t spb = geometry_.SectorsPerBlock(i);
    // Blocks changed and not yet in the folder (a flash in memory, or a failed commit).
    if (b.State == kData && (b.Flags & kBlockDirty)) {
      // Runs of programmed sectors; gaps stay holes in the sparse file (sectors erased since
      // the last save are punched out first).
      if (b.Flags & kOnDisk) Punch(fd, offset, uint64_t{spb} * kSector);
      ok = ForEachProgrammedRun(b.Data->Programmed, spb, [&](uint32_t s, uint32_t count) {
        const size_t n = size_t{count} * kSector;
        scratch_.resize(n);
        ReadData(*b.Data, s, count, scratch_.data());
        return ::pwrite(fd, scratch_.data(), n,
                        static_cast<off_t>(offset + uint64_t{s} * kSector)) ==
               static_cast<ssize_t>(n);
      });
      b.Flags |= kOnDisk;
    } else if (b.State != kData && (b.Flags & kOnDisk)) {
      Punch(fd, offset, uint64_t{spb} * kSector);
      b.Flags &= static_cast<uint8_t>(~kOnDisk);
    }
    if (ok) b.Flags &= static_cast<uint8_t>(~kBlockDirty);
    if (b.State == kErased && b.EraseCount == 0 && !(b.Flags & kGrownBad)) continue;
    ++records;
    PutRecord(state, i);
  }
  if (ok) ok = ::ftruncate(fd, static_cast<off_t>(geometry_.TotalSectors() * kSector)) == 0;
  if (ok) ok = ::fsync(fd) == 0;
  if (!ok) {
    *error = Errno("cannot write " + data_file.string());
    return false;
  }
  StoreLe32(state.data() + count_at, records);

  // flash.state is replaced whole, and only then is the journal emptied: a process killed in
  // between replays the journal over a state that holds it already, which changes nothing.
  const std::filesystem::path state_file = folder / kStateFile;
  const std::filesystem::path tmp = folder / "flash.state.tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ok = out >= 0 && WriteAll(out, state.data(), state.size()) && ::fsync(out) == 0;
  if (!ok) *error = Errno("cannot write " + tmp.string());
  if (out >= 0) ::close(out);
  if (!ok) return false;
  std::error_code ec;
  std::filesystem::rename(tmp, state_file, ec);
  if (ec) {
    *error = "cannot write " + state_file.string() + ": " + ec.message();
    return false;
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  const std::filesystem::path journal_file = folder / kJournalFile;
  if (journal_fd_ >= 0) {
    ok = ::ftruncate(journal_fd_, 0) == 0;
  } else {
    ok = ::truncate(journal_file.c_str(), 0) == 0 || errno == ENOENT;
  }
  if (!ok) {
    *error = Errno("cannot empty " + journal_file.string());
    return false;
  }
  journal_bytes_ = 0;
  changed_.clear();
  write_error_.clear();
  rewrite_ = false;
  state_saved_ = true;
  dirty_ = false;
  return true;
}

bool NandFlash::Load(const std::filesystem::path& folder, std::string* error) {
  const std::filesystem::path state_file = folder / kStateFile;
  const std::filesystem::path data_file = folder / kDataFile;
  const std::filesystem::path journal_file = folder / kJournalFile;
  auto bad_in = [&](const std::filesystem::path& file, const std::string& why) {
    *error = file.string() + ": " + why;
    return false;
  };
  auto bad = [&](const std::string& why) { return bad_in(state_file, why); };
  std::error_code ec;
  if (!std::filesystem::exists(state_file, ec)) {
    if (ec) return bad(ec.message());
    // Never saved: all erased. Data or a journal without the block states would read back
    // blank.
    for (const char* other : {kDataFile, kJournalFile}) {
      if (std::filesystem::exists(folder / other, ec) || ec) {
        return bad(std::string("missing beside ") + other);
      }
    }
    folder_ = folder;
    return true;
  }
  std::vector<uint8_t> state;
  if (!ReadFile(state_file, &state)) return bad("cannot be read");
  if (state.size() < 16 || std::memcmp(state.data(), kStateMagic, 4) != 0) {
    return bad("not a flash state file");
  }
  const uint32_t version = LoadLe32(&state[4]);
  const uint32_t total = LoadLe32(&state[8]);
  const uint32_t records = LoadLe32(&state[12]);
  if (version != kStateVersion) return bad("unknown version");
  if (total != blocks_.size()) return bad("block count does not match the drive description");
  // Records run to the end of the file: bytes after the last one mean a damaged count.
  size_t at = 16;
  for (uint32_t r = 0; r < records; ++r) {
    if (state.size() - at < 12) return bad("damaged record");
    uint32_t index = LoadLe32(&state[at]);
    size_t length = 12;
    if (index < blocks_.size() && state[at + 4] == kData) {
      length += (geometry_.SectorsPerBlock(index) + 63) / 64 * 8;
    }
    if (state.size() - at < length || !ApplyRecords(state, at, at + length, false)) {
      return bad("damaged record");
    }
    at += length;
  }
  if (at != state.size()) return bad("damaged record");

  // The journal: entries after flash.state was written. One cut short at the end is a
  // process killed while appending it, and left out; one damaged before the end is not.
  std::vector<uint8_t> journal;
  if (std::filesystem::exists(journal_file, ec) && !ReadFile(journal_file, &journal)) {
    return bad_in(journal_file, "cannot be read");
  }
  journal_bytes_ = 0;
  if (journal.size() >= kJournalHeader) {
    if (std::memcmp(journal.data(), kJournalMagic, 4) != 0) {
      return bad_in(journal_file, "not a flash journal");
    }
    if (LoadLe32(&journal[4]) != kJournalVersion) return bad_in(journal_file, "unknown version");
    if (LoadLe32(&journal[8]) != blocks_.size()) {
      return bad_in(journal_file, "block count does not match the drive description");
    }
    at = kJournalHeader;
    while (journal.size() - at >= kEntryHeader) {
      const size_t length = LoadLe32(&journal[at]);
      const size_t from = at + kEntryHeader;
      if (journal.size() - from < length) break;  // torn
      const bool last = journal.size() - from == length;
      if (Crc32(std::span<const uint8_t>(journal).subspan(from, length)) !=
          LoadLe32(&journal[at + 4])) {
        if (last) break;  // torn
        return bad_in(journal_file, "damaged entry");
      }
      if (!ApplyRecords(journal, from, from + length, true)) {
        return bad_in(journal_file, "damaged entry");
      }
      at = from + length;
    }
    journal_bytes_ = at;
  }

  // The programmed sectors' bytes.
  int fd = ::open(data_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fd = ::open(data_file.c_str(), O_RDONLY | O_CLOEXEC);  // written to on change
  for (uint32_t i = 0; i < blocks_.size(); ++i) {
    Block& b = blocks_[i];
    if (b.State != kData) continue;
    if (fd < 0) return bad("flash.dat is missing");
    const uint32_t spb = geometry_.SectorsPerBlock(i);
    const uint64_t offset = geometry_.FirstSector(i) * kSector;
    // The bitmap says which sectors hold bytes; they are read a run at a time and kept as
    // programmed data (cleared first, so the bitmap does not AND them with nothing).
    std::vector<uint64_t> programmed;
    programmed.swap(b.Data->Programmed);
    b.Data->Programmed.assign(programmed.size(), 0);
    const bool read = ForEachProgrammedRun(programmed, spb, [&](uint32_t s, uint32_t count) {
      const size_t n = size_t{count} * kSector;
      scratch_.resize(n);
      if (::pread(fd, scratch_.data(), n, static_cast<off_t>(offset + uint64_t{s} * kSector)) !=
          static_cast<ssize_t>(n)) {
        return false;
      }
      ProgramData(*b.Data, s, count, scratch_.data());
      return true;
    });
    if (!read) {
      ::close(fd);
      return bad("flash.dat is shorter than the flash");
    }
    b.Flags |= kOnDisk;
  }
  if (fd >= 0 && (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) {
    ::close(fd);
    fd = -1;
  }
  folder_ = folder;
  data_fd_ = fd;
  state_saved_ = true;
  dirty_ = false;
  return true;
}

}  // namespace tamblin::sim
