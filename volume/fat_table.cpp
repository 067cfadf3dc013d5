/*
 * Reads and changes FAT entries through cached sectors, and builds chain walking and the search
 * for free clusters on top of them. Changes stay in the cache, with their sectors noted as dirty,
 * until a flush writes them out. A caller finds free clusters, links them, flushes, and then
 * adjusts and writes the FSInfo counts. Clusters are numbered from 2 to ClusterCount + 1.
 */
#include "volume/fat_table.h"

#include <cerrno>

#include "common/byte_order.h"

namespace tamblin::fat {

namespace {

// Sectors kept at most before the cache starts afresh (2 MiB).
constexpr std::size_t kCacheSectors = 4096;

}  // namespace

FatTable::FatTable(SectorDevice& device, const Geometry& geometry, const FsInfo& info)
    : device_(device), g_(geometry), info_(info) {}

// Hands out a pointer into the cache. It is good until the cache is next cleared, which a later
// call may do while nothing is dirty.
uint32_t FatTable::Sector(uint32_t sector, uint8_t** data) {
  auto it = cache_.find(sector);
  if (it == cache_.end()) {
    // Not cleared while a sector is dirty: the change would be lost, and Flush() looks up every
    // dirty sector here.
    if (cache_.size() >= kCacheSectors && dirty_.empty()) cache_.clear();
    std::vector<uint8_t> buffer(kSectorSize);
    int fat = g_.ActiveFat < 0 ? 0 : g_.ActiveFat;
    uint64_t at =
        g_.ReservedSectors + uint64_t{static_cast<uint32_t>(fat)} * g_.FatSectors + sector;
    if (uint32_t e = device_.Read(at, 1, buffer.data())) return e;
    it = cache_.emplace(sector, std::move(buffer)).first;
  }
  *data = it->second.data();
  return 0;
}

uint32_t FatTable::Get(uint32_t cluster, uint32_t* value) {
  uint8_t* p = nullptr;
  if (g_.Type == FatType::Fat12) {
    // An entry takes one and a half bytes. Cluster 341 starts at byte 511, so its second byte is
    // the first of the next sector.
    uint32_t offset = cluster + cluster / 2;
    if (uint32_t e = Sector(offset / kSectorSize, &p)) return e;
    // Copied before the second lookup, which may clear the cache and leave p dangling.
    uint32_t lo = p[offset % kSectorSize];
    if (uint32_t e = Sector((offset + 1) / kSectorSize, &p)) return e;
    uint32_t hi = p[(offset + 1) % kSectorSize];
    uint32_t v = lo | (hi << 8);
    *value = (cluster & 1) ? v >> 4 : v & 0xFFF;
    return 0;
  }
  uint32_t width = g_.Type == FatType::Fat16 ? 2 : 4;
  uint32_t offset = cluster * width;
  if (uint32_t e = Sector(offset / kSectorSize, &p)) return e;
  p += offset % kSectorSize;
  *value = width == 2 ? LoadLe16(p) : LoadLe32(p) & 0x0FFFFFFF;
  return 0;
}

uint32_t FatTable::Set(uint32_t cluster, uint32_t value) {
  uint8_t* p = nullptr;
  if (g_.Type == FatType::Fat12) {
    // Twelve bits over two bytes that may lie in two sectors.
    uint32_t offset = cluster + cluster / 2;
    for (uint32_t k = 0; k < 2; ++k) {
      uint32_t sector = (offset + k) / kSectorSize;
      if (uint32_t e = Sector(sector, &p)) return e;
      uint8_t& byte = p[(offset + k) % kSectorSize];
      // An odd cluster owns the high half of the first byte and the whole second one: 0xABC puts C
      // in that half and AB in the next byte. The other half belongs to the neighbouring entry and
      // is kept.
      if (cluster & 1) {
        byte = k == 0 ? static_cast<uint8_t>((byte & 0x0F) | ((value & 0x0F) << 4))
                      : static_cast<uint8_t>(value >> 4);
      } else {
        byte = k == 0 ? static_cast<uint8_t>(value)
                      : static_cast<uint8_t>((byte & 0xF0) | ((value >> 8) & 0x0F));
      }
      dirty_[sector] = true;
    }
    return 0;
  }
  uint32_t width = g_.Type == FatType::Fat16 ? 2 : 4;
  uint32_t offset = cluster * width;
  uint32_t sector = offset / kSectorSize;
  if (uint32_t e = Sector(sector, &p)) return e;
  p += offset % kSectorSize;
  if (width == 2) {
    StoreLe16(p, static_cast<uint16_t>(value));
  } else {
    // The top four bits are reserved in FAT32 and keep what the volume had.
    StoreLe32(p, (LoadLe32(p) & 0xF0000000) | (value & 0x0FFFFFFF));
  }
  dirty_[sector] = true;
  return 0;
}

uint32_t FatTable::Flush() {
  uint32_t error = 0;
  for (const auto& [sector, dirty] : dirty_) {
    const uint8_t* data = cache_.at(sector).data();
    for (uint32_t f = 0; f < g_.FatCount; ++f) {
      if (g_.ActiveFat >= 0 && f != static_cast<uint32_t>(g_.ActiveFat)) continue;
      uint64_t at = g_.ReservedSectors + uint64_t{f} * g_.FatSectors + sector;
      // The first error is the one returned; the remaining writes are still tried.
      if (uint32_t e = device_.Write(at, 1, data); e && !error) error = e;
    }
  }
  dirty_.clear();
  if (error) cache_.clear();
  return error;
}

void FatTable::Discard() {
  dirty_.clear();
  cache_.clear();
}

uint32_t FatTable::Next(uint32_t cluster, uint32_t* next, bool* end) {
  uint32_t v = 0;
  if (uint32_t e = Get(cluster, &v)) return e;
  uint32_t end_of_chain = g_.Type == FatType::Fat12   ? 0xFF8
                          : g_.Type == FatType::Fat16 ? 0xFFF8
                                                      : 0x0FFFFFF8;
  *end = v >= end_of_chain;
  if (*end) return 0;
  if (v < 2 || v > g_.ClusterCount + 1) return EIO;  // free, bad or out of range: damaged
  *next = v;
  return 0;
}

uint32_t FatTable::Chain(uint32_t first, uint32_t limit, std::vector<uint32_t>* out) {
  out->clear();
  if (first < 2 || first > g_.ClusterCount + 1) return EIO;
  uint32_t c = first;
  for (;;) {
    // Tested before adding, so a chain of exactly `limit` clusters passes and a loop ends here.
    if (out->size() >= limit) return EIO;
    out->push_back(c);
    bool end = false;
    uint32_t next = 0;
    if (uint32_t e = Next(c, &next, &end)) return e;
    if (end) return 0;
    c = next;
  }
}

uint32_t FatTable::FindFree(uint32_t count, std::vector<uint32_t>* out) {
  out->clear();
  if (count == 0) return 0;
  uint32_t last = g_.ClusterCount + 1;
  // A hint outside the volume is ignored and the search starts at cluster 2.
  uint32_t c = (info_.NextFree >= 2 && info_.NextFree <= last) ? info_.NextFree : 2;
  for (uint32_t seen = 0; seen < g_.ClusterCount; ++seen) {
    uint32_t v = 0;
    if (uint32_t e = Get(c, &v)) return e;
    if (v == 0) {
      out->push_back(c);
      if (out->size() == count) {
        // The hint moves on although nothing is marked yet, so the next search starts behind these
        // clusters.
        info_.NextFree = c == last ? 2 : c + 1;
        return 0;
      }
    }
    c = c == last ? 2 : c + 1;
  }
  out->clear();
  return ENOSPC;
}

uint32_t FatTable::CountFree(uint32_t* count) {
  uint32_t n = 0;
  for (uint32_t c = 2; c <= g_.ClusterCount + 1; ++c) {
    // Goes through the cache, so changes not flushed yet are counted too.
    uint32_t v = 0;
    if (uint32_t e = Get(c, &v)) return e;
    if (v == 0) ++n;
  }
  *count = n;
  return 0;
}

void FatTable::Took(uint32_t clusters) {
  if (info_.FreeCount != kUnknownFreeCount) info_.FreeCount -= clusters;
}

void FatTable::Gave(uint32_t first, uint32_t clusters) {
  if (info_.FreeCount != kUnknownFreeCount) info_.FreeCount += clusters;
  // Lowered to the first cluster given back, so that the next search comes across it.
  if (first < info_.NextFree) info_.NextFree = first;
}

uint32_t FatTable::WriteFsInfo() {
  if (!g_.FsInfoSector) return 0;
  uint8_t sector[kSectorSize];
  // Read first, so that bytes StoreFsInfo leaves alone go back unchanged.
  if (uint32_t e = device_.Read(g_.FsInfoSector, 1, sector)) return e;
  StoreFsInfo(sector, info_);
  return device_.Write(g_.FsInfoSector, 1, sector);
}

}  // namespace tamblin::fat
