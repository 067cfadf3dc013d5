// A volume whose boot sector, FATs and folders may be anything: mounting it, creating
// folders and files on it and counting its free clusters end in a status, never a crash,
// and never write outside the volume.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "volume/fat_writer.h"

namespace {

using namespace tamblin;

// A volume of `sectors` sectors whose first ones hold the input's bytes (read in place: a
// seed is up to a megabyte, and a copy per run cost more than the run); the rest read as
// zeros until written, so a large FAT32 volume costs only the sectors touched. Writes go
// to a map of their own.
class Image final : public fat::SectorDevice {
 public:
  Image(uint64_t sectors, std::span<const uint8_t> bytes) : sectors_(sectors), bytes_(bytes) {}
  uint32_t SectorCount(uint64_t* count) override {
    *count = sectors_;
    return 0;
  }
  uint32_t Read(uint64_t sector, uint32_t count, uint8_t* out) override {
    if (sector + count > sectors_) __builtin_trap();  // outside the volume
    for (uint32_t i = 0; i < count; ++i, out += fat::kSectorSize) {
      const uint64_t at = sector + i;
      if (auto it = written_.find(at); it != written_.end()) {
        std::memcpy(out, it->second.data(), fat::kSectorSize);
        continue;
      }
      const uint64_t from = at * fat::kSectorSize;
      const size_t have =
          from < bytes_.size()
              ? static_cast<size_t>(std::min<uint64_t>(bytes_.size() - from, fat::kSectorSize))
              : 0;
      if (have) std::memcpy(out, bytes_.data() + from, have);
      std::memset(out + have, 0, fat::kSectorSize - have);
    }
    return 0;
  }
  uint32_t Write(uint64_t sector, uint32_t count, const uint8_t* data) override {
    if (sector + count > sectors_) __builtin_trap();
    for (uint32_t i = 0; i < count; ++i, data += fat::kSectorSize) {
      written_[sector + i].assign(data, data + fat::kSectorSize);
    }
    return 0;
  }

 private:
  uint64_t sectors_;
  std::span<const uint8_t> bytes_;
  std::map<uint64_t, std::vector<uint8_t>> written_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The volume's size comes from the input's last bytes, its first sectors from the rest (a
  // seed is a real volume's metadata, made by fuzz/make_seeds.py).
  const auto sectors = in.ConsumeIntegralInRange<uint32_t>(1, (1u << 21) - 1);
  Image image(sectors, std::span<const uint8_t>(data, in.remaining_bytes()));
  std::unique_ptr<fat::FatWriter> writer;
  if (fat::FatWriter::Mount(image, &writer) != 0) return 0;
  std::vector<uint8_t> content(4096, 0x5A);
  for (int step = 0; step < 8; ++step) {
    const std::string path = "\\" + std::string(step % 2 ? "dir\\" : "") + "file" +
                             std::to_string(step) + (step % 3 ? ".txt" : " long name.bin");
    if (step % 4 == 0) writer->CreateDirectory("\\dir");
    int file = -1;
    if (writer->CreateFile(path, &file) != 0) continue;
    writer->Write(file, std::span<const uint8_t>(content).first(size_t{512} * (step + 1) % 4096));
    writer->Close(file);
  }
  uint32_t free_clusters = 0;
  writer->CountFreeClusters(&free_clusters);
  return 0;
}
