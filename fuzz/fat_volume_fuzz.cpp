// A volume whose boot sector, FATs and folders may be anything: mounting it, creating
// folders and files on it and counting its free clusters end in a status, never a crash,
// and never write outside the volume.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "volume/fat_writer.h"

namespace {

using namespace tamblin;

// A volume of `sectors` sectors whose first ones hold `bytes`; the rest read as zeros until
// written, so a large FAT32 volume costs only the sectors touched.
class Image final : public fat::SectorDevice {
 public:
  Image(uint64_t sectors, std::vector<uint8_t> bytes)
      : sectors_(sectors), bytes_(std::move(bytes)) {
    bytes_.resize((bytes_.size() + fat::kSectorSize - 1) / fat::kSectorSize * fat::kSectorSize);
  }
  uint32_t SectorCount(uint64_t* count) override {
    *count = sectors_;
    return 0;
  }
  uint32_t Read(uint64_t sector, uint32_t count, uint8_t* out) override {
    if (sector + count > sectors_) __builtin_trap();  // outside the volume
    for (uint32_t i = 0; i < count; ++i, out += fat::kSectorSize) {
      const uint8_t* from = Sector(sector + i);
      if (from) {
        std::memcpy(out, from, fat::kSectorSize);
      } else {
        std::memset(out, 0, fat::kSectorSize);
      }
    }
    return 0;
  }
  uint32_t Write(uint64_t sector, uint32_t count, const uint8_t* data) override {
    if (sector + count > sectors_) __builtin_trap();
    for (uint32_t i = 0; i < count; ++i, data += fat::kSectorSize) {
      const uint64_t at = sector + i;
      if (at * fat::kSectorSize < bytes_.size()) {
        std::memcpy(bytes_.data() + at * fat::kSectorSize, data, fat::kSectorSize);
      } else {
        written_[at].assign(data, data + fat::kSectorSize);
      }
    }
    return 0;
  }

 private:
  const uint8_t* Sector(uint64_t sector) const {
    if (sector * fat::kSectorSize < bytes_.size()) return bytes_.data() + sector * fat::kSectorSize;
    auto it = written_.find(sector);
    return it == written_.end() ? nullptr : it->second.data();
  }
  uint64_t sectors_;
  std::vector<uint8_t> bytes_;
  std::map<uint64_t, std::vector<uint8_t>> written_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The volume's size comes from the input's last bytes, its first sectors from the rest (a
  // seed is a real volume's metadata, made by fuzz/make_seeds.py).
  const auto sectors = in.ConsumeIntegralInRange<uint32_t>(1, (1u << 21) - 1);
  Image image(sectors, in.ConsumeRemainingBytes<uint8_t>());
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
