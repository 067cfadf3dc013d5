/*
 * Creates directories and files on a FAT volume, appends to open files and reads files back,
 * working straight on the device's sectors. A path is walked from the root to its parent
 * directory, whose sectors are loaded into one image; entries are found or placed there and the
 * touched sectors written back. Cluster links go through the shared table, which holds them in its
 * cache until flushed. An open file remembers where its entry lies and where its chain ends, so
 * each append can extend the chain and then update the entry.
 */
#include "volume/fat_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/byte_order.h"
#include "volume/fat_directory.h"
#include "volume/fat_names.h"

namespace tamblin::fat {

namespace {

constexpr std::size_t kMaxDirEntries = 65536;  // a directory holds at most 2 MiB
constexpr uint32_t kEndOfChain = 0x0FFFFFFF;   // cut to the entry's width by the table

}  // namespace

FatWriter::FatWriter(SectorDevice& device, const Geometry& g, const FsInfo& info)
    : device_(device),
      g_(g),
      bytes_per_cluster_(g.SectorsPerCluster * kSectorSize),
      table_(device, g, info) {}

FatWriter::~FatWriter() = default;

// Reads the boot sector and, where there is one, FSInfo, and hands out a writer once both are
// parsed. *out stays empty on failure. The device is held by reference and must outlive the
// writer.
uint32_t FatWriter::Mount(SectorDevice& device, std::unique_ptr<FatWriter>* out,
                          std::string* reason) {
  out->reset();
  uint64_t sectors = 0;
  if (uint32_t e = device.SectorCount(&sectors)) return e;
  if (sectors == 0) {
    if (reason) *reason = "empty device";
    return EINVAL;
  }
  uint8_t boot[kSectorSize];
  if (uint32_t e = device.Read(0, 1, boot)) return e;
  Geometry g;
  if (uint32_t e = ParseBootSector(boot, sectors, &g, reason)) return e;
  FsInfo info;
  if (g.FsInfoSector) {
    uint8_t sector[kSectorSize];
    if (uint32_t e = device.Read(g.FsInfoSector, 1, sector)) return e;
    // With the sector number at 0 the table neither writes FSInfo nor reports its free count. This
    // has to happen before the writer is built, as the table keeps its own copy of the geometry.
    if (!ParseFsInfo(sector, g, &info)) g.FsInfoSector = 0;  // not ours to write
  }
  out->reset(new FatWriter(device, g, info));
  return 0;
}

platform::System::LocalTime FatWriter::Now() const {
  // Without a clock, the earliest time the fields can hold.
  return clock_ ? clock_() : platform::System::LocalTime{1980, 1, 1};
}

// Data clusters are numbered from 2. With 8 sectors per cluster, cluster 5 begins at DataStart +
// 24. The caller must have checked the range, as a number below 2 would wrap around.
uint64_t FatWriter::ClusterSector(uint32_t cluster) const {
  return g_.DataStart + uint64_t{cluster - 2} * g_.SectorsPerCluster;
}

// ------------------------------------------------------------------ directories

uint32_t FatWriter::LoadDir(Dir dir, DirImage* image) {
  *image = DirImage();
  // Cluster 0 stands for the fixed root of FAT12 and FAT16, which lies right after the FATs and
  // has no chain. 512 entries of 32 bytes make 32 sectors.
  if (dir.Cluster == 0) {
    uint32_t root_sectors = (g_.RootEntries * 32 + kSectorSize - 1) / kSectorSize;
    uint64_t first = g_.ReservedSectors + uint64_t{g_.FatCount} * g_.FatSectors;
    for (uint32_t s = 0; s < root_sectors; ++s) image->Sectors.push_back(first + s);
  } else {
    // Bounds the walk by the largest directory allowed: with clusters of 4096 bytes, 2 MiB is 512
    // clusters. A longer chain fails with EIO.
    uint32_t limit = static_cast<uint32_t>(kMaxDirEntries * kEntrySize / bytes_per_cluster_);
    if (uint32_t e = table_.Chain(dir.Cluster, std::max<uint32_t>(limit, 1), &image->Clusters)) {
      return e;
    }
    for (uint32_t c : image->Clusters) {
      for (uint32_t s = 0; s < g_.SectorsPerCluster; ++s) {
        image->Sectors.push_back(ClusterSector(c) + s);
      }
    }
  }
  image->Bytes.resize(image->Sectors.size() * kSectorSize);
  // Neighbouring sectors are read together, up to 256 (128 KiB) at a time. Sectors[i] always
  // matches the bytes from i * kSectorSize on, which WriteDirSectors relies on.
  for (std::size_t i = 0; i < image->Sectors.size();) {
    std::size_t run = 1;
    while (i + run < image->Sectors.size() && run < 256 &&
           image->Sectors[i + run] == image->Sectors[i] + run) {
      ++run;
    }
    if (uint32_t e = device_.Read(image->Sectors[i], static_cast<uint32_t>(run),
                                  image->Bytes.data() + i * kSectorSize)) {
      return e;
    }
    i += run;
  }
  return 0;
}

// Walks down to the directory that holds the last name and returns that name without looking it
// up, so that callers decide whether it may exist. For a path of one name the parent is the root.
uint32_t FatWriter::Resolve(std::string_view path, Dir* parent, std::u16string* leaf) {
  std::vector<std::u16string> names;
  if (uint32_t e = SplitPath(path, &names)) return e;
  Dir dir{g_.Type == FatType::Fat32 ? g_.RootCluster : 0};
  for (std::size_t k = 0; k + 1 < names.size(); ++k) {
    DirImage image;
    if (uint32_t e = LoadDir(dir, &image)) return e;
    FoundEntry f;
    if (!FindEntry(image.Bytes, names[k], g_.Type, &f)) return ENOENT;
    if (!(f.Attr & kAttrDirectory)) return ENOTDIR;
    // Also keeps a damaged entry with cluster 0 from being taken for the fixed root.
    if (f.Cluster < 2 || f.Cluster > g_.ClusterCount + 1) return EIO;
    dir.Cluster = f.Cluster;
  }
  *parent = dir;
  *leaf = names.back();
  return 0;
}

// Writes back the whole sectors that the bytes from first_byte up to, but not including, end_byte
// touch. Bytes 480 to 576 touch sectors 0 and 1.
uint32_t FatWriter::WriteDirSectors(const DirImage& image, std::size_t first_byte,
                                    std::size_t end_byte) {
  for (std::size_t s = first_byte / kSectorSize; s * kSectorSize < end_byte; ++s) {
    if (uint32_t e = device_.Write(image.Sectors[s], 1, image.Bytes.data() + s * kSectorSize)) {
      return e;
    }
  }
  return 0;
}

// Places the entries of `name` in the directory, extending it when it is full. Clusters the
// caller took already are marked in the FAT cache, so they are not handed out again.
uint32_t FatWriter::AddEntry(Dir dir, DirImage& image, const std::u16string& name, uint8_t attr,
                             uint32_t cluster, std::size_t* short_index) {
  std::set<ShortName> taken;
  std::size_t end = 0;  // the end marker: free space from here on
  ScanEntries(image.Bytes, &taken, &end);
  ShortName short_name;
  bool needs_long = false;
  if (!ChooseShortName(name, taken, &short_name, &needs_long)) return ENOSPC;
  // Long entries come directly before the short one, so the whole set needs one unbroken run of
  // free entries.
  std::size_t long_entries = needs_long ? LongEntryCount(name) : 0;
  std::size_t need = long_entries + 1;

  std::size_t count = image.Bytes.size() / kEntrySize;
  std::size_t start = 0;
  std::size_t trailing = 0;
  std::vector<uint32_t> added;
  if (!FindFreeRun(image.Bytes, end, need, &start, &trailing)) {
    if (dir.Cluster == 0) return ENOSPC;  // the fixed root is full
    std::size_t per_cluster = bytes_per_cluster_ / kEntrySize;
    // Free entries at the directory's end count towards the run. With 128 entries per cluster, a
    // need of 5 and 2 trailing, 3 are missing and one cluster is added; the set then starts at
    // entry 126 of the first 128 and crosses into the new cluster.
    auto grow = static_cast<uint32_t>((need - trailing + per_cluster - 1) / per_cluster);
    if (count + grow * per_cluster > kMaxDirEntries) return ENOSPC;
    if (uint32_t e = table_.FindFree(grow, &added)) return e;
    start = count - trailing;
    // New clusters are zeroed on the device before they are linked. Old data in them would
    // otherwise read as directory entries, while a zero first byte marks the end.
    std::vector<uint8_t> zero(bytes_per_cluster_, 0);
    for (uint32_t c : added) {
      if (uint32_t e = device_.Write(ClusterSector(c), g_.SectorsPerCluster, zero.data())) {
        return e;
      }
      for (uint32_t s = 0; s < g_.SectorsPerCluster; ++s) {
        image.Sectors.push_back(ClusterSector(c) + s);
      }
      image.Bytes.insert(image.Bytes.end(), zero.begin(), zero.end());
    }
    // Chain() returned at least one cluster, so there is a last one to link from.
    uint32_t previous = image.Clusters.back();
    for (uint32_t c : added) {
      if (uint32_t e = table_.Set(previous, c)) return e;
      previous = c;
    }
    if (uint32_t e = table_.Set(previous, kEndOfChain)) return e;
    image.Clusters.insert(image.Clusters.end(), added.begin(), added.end());
    count = image.Bytes.size() / kEntrySize;
  }

  FillEntries(image.Bytes.data() + start * kEntrySize, name, long_entries, short_name, attr,
              cluster, Now());
  std::size_t last = start + need;  // entry after ours
  std::size_t write_end = last * kEntrySize;
  // Matters when the set covers the old end marker. With the marker at entry 10 and a set of 3,
  // entry 13 may hold stale bytes that would now be read as entries. If the set fits before the
  // marker, the marker is still in place.
  if (last < count && last > end && image.Bytes[last * kEntrySize] != 0) {
    // Readers stop at the old end marker no longer; keep one after our entries.
    std::memset(image.Bytes.data() + last * kEntrySize, 0, kEntrySize);
    write_end += kEntrySize;
  }
  if (!added.empty()) {
    table_.Took(static_cast<uint32_t>(added.size()));
    // The longer chain reaches the device before the entries do, so no part of the set lies in a
    // cluster the directory does not own yet. Flushing also writes what the caller had marked;
    // FSInfo is left to the caller.
    if (uint32_t e = table_.Flush()) return e;
  }
  if (uint32_t e = WriteDirSectors(image, start * kEntrySize, write_end)) return e;
  *short_index = start + long_entries;
  return 0;
}

uint32_t FatWriter::ResolveAndLoad(std::string_view path, Dir* parent, std::u16string* leaf,
                                   DirImage* image) {
  if (uint32_t e = Resolve(path, parent, leaf)) return e;
  return LoadDir(*parent, image);
}

// Finds the file through its entry on the device, so what an open file has appended is seen once
// its Write() has updated the entry. An error while reading data can leave *out partly filled.
uint32_t FatWriter::ReadFile(std::string_view path, std::vector<uint8_t>* out) {
  out->clear();
  Dir parent;
  std::u16string name;
  DirImage image;
  if (uint32_t e = ResolveAndLoad(path, &parent, &name, &image)) return e;
  FoundEntry f;
  if (!FindEntry(image.Bytes, name, g_.Type, &f)) return ENOENT;
  if (f.Attr & kAttrDirectory) return EISDIR;
  // An empty file owns no cluster, and Chain() would refuse a first cluster of 0.
  if (f.Size == 0) return 0;
  std::vector<uint32_t> chain;
  // A chain longer than the volume's cluster count must repeat a cluster, so the count serves as
  // the bound.
  if (uint32_t e = table_.Chain(f.Cluster, g_.ClusterCount, &chain)) return e;
  // The chain must cover the size in the entry; otherwise the final resize would pad the file with
  // zeros that are not on the volume.
  if (uint64_t{chain.size()} * bytes_per_cluster_ < f.Size) return EIO;
  out->resize(std::size_t{chain.size()} * bytes_per_cluster_);
  // Each run of consecutive clusters in one read: the device splits it as its host allows.
  for (std::size_t i = 0, run = 1; i < chain.size(); i += run) {
    run = 1;
    while (i + run < chain.size() && chain[i + run] == chain[i] + run) ++run;
    if (uint32_t e =
            device_.Read(ClusterSector(chain[i]), static_cast<uint32_t>(run * g_.SectorsPerCluster),
                         out->data() + i * bytes_per_cluster_)) {
      return e;
    }
  }
  // Whole clusters were read; this cuts off the slack after the file's last byte.
  out->resize(f.Size);
  return 0;
}

// Compares the FAT copies, tries the root directory and recounts the free clusters. Damage found
// goes into the list and the call still returns 0; an error code means that the check itself could
// not finish.
uint32_t FatWriter::Faults(std::vector<std::string>* faults) {
  faults->clear();
  std::vector<uint8_t> first(std::size_t{g_.FatSectors} * kSectorSize);
  std::vector<uint8_t> other(first.size());
  // Read straight from the device, past the table's cache, because the cache holds one FAT's view
  // and could not show a difference.
  if (uint32_t e = device_.Read(g_.ReservedSectors, g_.FatSectors, first.data())) return e;
  // A FAT32 volume that does not mirror its FATs keeps one of them alone up to date.
  for (uint32_t n = 1; n < g_.FatCount && g_.ActiveFat < 0; ++n) {
    const uint64_t at = g_.ReservedSectors + uint64_t{n} * g_.FatSectors;
    if (uint32_t e = device_.Read(at, g_.FatSectors, other.data())) return e;
    if (other != first) {
      const auto differ = std::mismatch(first.begin(), first.end(), other.begin()).first;
      faults->push_back("FAT " + std::to_string(n + 1) + " differs from FAT 1 at byte " +
                        std::to_string(differ - first.begin()));
    }
  }
  DirImage root;
  if (LoadDir({g_.Type == FatType::Fat32 ? g_.RootCluster : 0}, &root) != 0) {
    faults->push_back("the root directory cannot be read");
  }
  uint32_t free = 0;
  if (uint32_t e = table_.CountFree(&free)) return e;
  // Unknown when the volume has no usable FSInfo sector, in which case there is nothing to
  // compare.
  const uint32_t told = table_.FreeCountTold();
  if (told != kUnknownFreeCount && told != free) {
    faults->push_back("FSInfo tells " + std::to_string(told) + " free clusters, the FAT has " +
                      std::to_string(free));
  }
  return 0;
}

// Writes the new directory's own cluster first and its entry in the parent after that, so the
// entry never points at a cluster with old contents.
uint32_t FatWriter::CreateDirectory(std::string_view path) {
  Dir parent;
  std::u16string name;
  DirImage image;
  if (uint32_t e = ResolveAndLoad(path, &parent, &name, &image)) return e;
  FoundEntry f;
  if (FindEntry(image.Bytes, name, g_.Type, &f)) return EEXIST;
  std::vector<uint32_t> mine;
  if (uint32_t e = table_.FindFree(1, &mine)) return e;
  uint32_t c = mine[0];
  // The new directory's cluster: "." and "..", the rest empty.
  std::vector<uint8_t> first(bytes_per_cluster_, 0);
  // By FAT convention ".." holds 0 when the parent is the root, even on FAT32, where the root has
  // a real cluster number. On FAT12 and FAT16 the root is 0 here already.
  uint32_t parent_cluster =
      parent.Cluster == g_.RootCluster && g_.Type == FatType::Fat32 ? 0 : parent.Cluster;
  FillDotEntries(first.data(), c, parent_cluster, Now());
  if (uint32_t e = device_.Write(ClusterSector(c), g_.SectorsPerCluster, first.data())) return e;
  // Marked in the cache before AddEntry runs, because the parent may have to grow and its search
  // for free clusters must not find this one.
  if (uint32_t e = table_.Set(c, kEndOfChain)) return e;
  // The FAT entry is flushed with the parent's; should the parent be full, nothing is kept.
  std::size_t index = 0;
  if (uint32_t e = AddEntry(parent, image, name, kAttrDirectory, c, &index)) {
    table_.Discard();
    return e;
  }
  // Counts the directory's own cluster; clusters the parent grew by were counted in AddEntry.
  table_.Took(1);
  if (uint32_t e = table_.Flush()) return e;
  return table_.WriteFsInfo();
}

// Opens a file for appending from size 0. An existing file is emptied and keeps its entry and
// names; otherwise a new entry is added. The returned number stays valid until Close().
uint32_t FatWriter::CreateFile(std::string_view path, int* file) {
  *file = -1;
  Dir parent;
  std::u16string name;
  DirImage image;
  if (uint32_t e = ResolveAndLoad(path, &parent, &name, &image)) return e;
  FoundEntry f;
  OpenFile of;
  if (FindEntry(image.Bytes, name, g_.Type, &f)) {
    if (f.Attr & kAttrDirectory) return EISDIR;
    if (f.Attr & kAttrReadOnly) return EACCES;
    of.EntrySector = image.Sectors[f.Index * kEntrySize / kSectorSize];
    of.EntryOffset = static_cast<uint32_t>(f.Index * kEntrySize % kSectorSize);
    // An entry's sector and offset identify a file. Emptying one that is already open would free
    // clusters its open state still points to.
    for (const auto& [id, open] : files_) {
      if (open.EntrySector == of.EntrySector && open.EntryOffset == of.EntryOffset) return EBUSY;
    }
    std::vector<uint32_t> chain;
    if (f.Cluster != 0) {
      // The chain is read before the entry is changed, so a damaged chain stops the call with the
      // file as it was.
      if (uint32_t e = table_.Chain(f.Cluster, g_.ClusterCount, &chain)) return e;
    }
    // Empty the entry first, then free the clusters: a failure in between loses clusters
    // but never leaves them in two files.
    uint8_t* entry = image.Bytes.data() + f.Index * kEntrySize;
    SetEntryCluster(entry, 0);
    StoreLe32(entry + 28, 0);
    entry[11] = static_cast<uint8_t>(entry[11] | kAttrArchive);
    StampEntry(entry, Now(), false);
    if (uint32_t e =
            WriteDirSectors(image, f.Index * kEntrySize, f.Index * kEntrySize + kEntrySize)) {
      return e;
    }
    for (uint32_t c : chain) {
      if (uint32_t e = table_.Set(c, 0)) return e;
    }
    if (uint32_t e = table_.Flush()) return e;
    if (!chain.empty()) {
      // Counted once the freed entries are on the device; the hint drops to the chain's first
      // cluster if that is lower.
      table_.Gave(chain[0], static_cast<uint32_t>(chain.size()));
      if (uint32_t e = table_.WriteFsInfo()) return e;
    }
  } else {
    std::size_t index = 0;
    // Cluster 0 goes with a size of 0; the first Write() that brings data fills in the real one.
    if (uint32_t e = AddEntry(parent, image, name, kAttrArchive, 0, &index)) return e;
    if (uint32_t e = table_.WriteFsInfo()) return e;
    // Looked up after AddEntry, which may have added sectors to the image, and the new entry can
    // lie in one of them.
    of.EntrySector = image.Sectors[index * kEntrySize / kSectorSize];
    of.EntryOffset = static_cast<uint32_t>(index * kEntrySize % kSectorSize);
  }
  *file = next_file_++;
  files_[*file] = of;
  return 0;
}

// ------------------------------------------------------------------ file data

// Writes bytes into the data area from `offset` in `cluster` on, across the clusters that
// follow it on the disk (the caller passes a run of consecutive clusters).
uint32_t FatWriter::WriteRun(uint32_t cluster, uint32_t offset, std::span<const uint8_t> bytes) {
  uint64_t sector = ClusterSector(cluster) + offset / kSectorSize;
  uint32_t in_sector = offset % kSectorSize;
  std::size_t done = 0;
  // A start inside a sector needs a read first, so that the bytes already in the file before it
  // survive.
  if (in_sector) {
    uint8_t buffer[kSectorSize];
    if (uint32_t e = device_.Read(sector, 1, buffer)) return e;
    std::size_t take = std::min<std::size_t>(kSectorSize - in_sector, bytes.size());
    std::memcpy(buffer + in_sector, bytes.data(), take);
    if (uint32_t e = device_.Write(sector, 1, buffer)) return e;
    done = take;
    ++sector;
  }
  // Whole sectors go straight from the caller's bytes in a single write, without a copy.
  std::size_t whole = (bytes.size() - done) / kSectorSize;
  if (whole) {
    if (uint32_t e = device_.Write(sector, static_cast<uint32_t>(whole), bytes.data() + done)) {
      return e;
    }
    done += whole * kSectorSize;
    sector += whole;
  }
  if (done < bytes.size()) {
    uint8_t buffer[kSectorSize] = {};  // past the end of the file
    std::memcpy(buffer, bytes.data() + done, bytes.size() - done);
    if (uint32_t e = device_.Write(sector, 1, buffer)) return e;
  }
  return 0;
}

// Appends at the end of the file. Data goes out first, then the FAT, then the entry, so the file
// keeps its old size until its data and chain are on the device. The open state keeps Clusters
// equal to Size rounded up to whole clusters, which the arithmetic below needs.
uint32_t FatWriter::Write(int file, std::span<const uint8_t> bytes) {
  auto it = files_.find(file);
  if (it == files_.end()) return EBADF;
  OpenFile& f = it->second;
  if (bytes.empty()) return 0;
  // A FAT entry stores the size in 32 bits, so a file ends at 4294967295 bytes. Comparing with the
  // room left avoids an overflow in the sum.
  if (bytes.size() > 0xFFFFFFFFu - f.Size) return EFBIG;
  auto new_size = static_cast<uint32_t>(f.Size + bytes.size());
  // Worked in 64 bits, as rounding up near the limit would overflow 32. With clusters of 4096
  // bytes, a file of 5000 that gains 10000 needs 4 clusters; it has 2, so 2 are fresh.
  uint64_t needed = (uint64_t{new_size} + bytes_per_cluster_ - 1) / bytes_per_cluster_;
  auto extra = static_cast<uint32_t>(needed - f.Clusters);
  std::vector<uint32_t> fresh;
  // All clusters are found before any data is written, so a full volume fails with the file
  // unchanged.
  if (uint32_t e = table_.FindFree(extra, &fresh)) return e;

  // Data first: the tail of the last cluster, then the new clusters in runs.
  std::size_t done = 0;
  // In the same example 904 bytes of the last cluster are used, so 3192 go there and the other
  // 6808 into the fresh ones. A result of 0 means the last cluster is full, not empty.
  uint32_t used = f.Size % bytes_per_cluster_;
  if (f.Clusters > 0 && used != 0) {
    std::size_t take = std::min<std::size_t>(bytes_per_cluster_ - used, bytes.size());
    if (uint32_t e = WriteRun(f.LastCluster, used, bytes.subspan(0, take))) return e;
    done = take;
  }
  for (std::size_t i = 0; i < fresh.size() && done < bytes.size();) {
    std::size_t run = 1;
    while (i + run < fresh.size() && fresh[i + run] == fresh[i] + run && run < 2048) ++run;
    std::size_t take = std::min<std::size_t>(run * bytes_per_cluster_, bytes.size() - done);
    if (uint32_t e = WriteRun(fresh[i], 0, bytes.subspan(done, take))) return e;
    done += take;
    i += run;
  }

  // Then the chain, then the entry.
  if (!fresh.empty()) {
    // 0 marks a file without clusters: there is nothing to link from, and the first fresh cluster
    // becomes the start of the chain.
    uint32_t previous = f.Clusters > 0 ? f.LastCluster : 0;
    for (uint32_t c : fresh) {
      if (previous) {
        if (uint32_t e = table_.Set(previous, c)) return e;
      }
      previous = c;
    }
    if (uint32_t e = table_.Set(previous, kEndOfChain)) return e;
    if (uint32_t e = table_.Flush()) return e;
  }
  uint8_t sector[kSectorSize];
  // Read anew each time, because the sector also holds other entries, which may have changed since
  // the file was opened.
  if (uint32_t e = device_.Read(f.EntrySector, 1, sector)) return e;
  uint8_t* entry = sector + f.EntryOffset;
  uint32_t first_cluster = f.Clusters > 0 ? f.FirstCluster : (fresh.empty() ? 0 : fresh[0]);
  SetEntryCluster(entry, first_cluster);
  StoreLe32(entry + 28, new_size);
  StampEntry(entry, Now(), false);
  if (uint32_t e = device_.Write(f.EntrySector, 1, sector)) return e;
  // The open state changes only after the entry has been written, so an earlier failure leaves it
  // at the old size.
  f.FirstCluster = first_cluster;
  if (!fresh.empty()) f.LastCluster = fresh.back();
  f.Clusters += extra;
  f.Size = new_size;
  if (!fresh.empty()) {
    table_.Took(extra);
    return table_.WriteFsInfo();
  }
  return 0;
}

// Just forgets the number: each Write() has already brought the entry and the FAT up to date, so
// nothing is left to flush.
uint32_t FatWriter::Close(int file) { return files_.erase(file) ? 0 : EBADF; }

}  // namespace tamblin::fat
