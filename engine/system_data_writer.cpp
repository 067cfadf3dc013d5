/*
 * Writes a slot's prepared records to flash and checks the copies it reads back. Block 0 is
 * assembled whole in one image buffer; the later records reuse the start of that buffer. Data read
 * back lands at the same offset in a second buffer, so the two compare directly. The order
 * matters: the mapping table step erases the two blocks whose last sectors then take the
 * empty-block table. The first nonzero status ends the sequence, leaving earlier writes in place.
 */
#include "engine/system_data_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/byte_order.h"
#include "controller/config_sector.h"
#include "controller/flash_commands.h"
#include "engine/scan.h"
#include "engine/system_area.h"
#include "station/status_text.h"

namespace tamblin {

namespace {

constexpr uint32_t kTimeout = 5;
// Caps one transfer at 128 * 512 = 65536 bytes; larger blocks and tables go out in several
// commands.
constexpr uint32_t kMaxChunkSectors = 128;

class Writer {
 public:
  explicit Writer(RunContext& run)
      : run_(run),
        ctx_(run.Slot()),
        spb_(SectorsPerBlock(ctx_)),
        image_(kImageBytes, 0xFF),
        readback_(kImageBytes) {}

  int32_t Run();

 private:
  uint16_t Word(int w) const { return ctx_.SystemBlockTable[w]; }

  // Hands the status back unchanged so that a caller can report and return in one statement.
  int32_t Fail(const std::string& text, int32_t status) {
    ShowStatusText(run_, text, TextColour::Red);
    run_.SetPosition(0);
    return status;
  }

  int32_t Erase(uint32_t first, uint16_t count) {
    int32_t status =
        EraseFlashBlocks(run_.Devices(), ctx_.DeviceHandle, 0, static_cast<uint16_t>(first), count);
    if (status) ShowFailure(run_, kMsgEraseError, status);
    return status;
  }
  int32_t Write(uint32_t address, uint32_t offset, uint32_t sectors) {
    int32_t status =
        WriteFlashPages(run_.Devices(), ctx_.DeviceHandle, 0, address, 512,
                        static_cast<int32_t>(sectors * 512), image_.data() + offset, 0, kTimeout);
    if (status) Fail(run_.Message(kMsgWriteError), status);
    return status;
  }
  int32_t Read(uint32_t address, uint32_t offset, uint32_t sectors) {
    int32_t status = ReadFlashPages(run_.Devices(), ctx_.DeviceHandle, 0, address, 512,
                                    static_cast<int32_t>(sectors * 512), readback_.data() + offset,
                                    0, kTimeout, kEccOn);
    if (status) ShowFailure(run_, kMsgReadError, status);
    return status;
  }
  bool Same(uint32_t offset, uint32_t sectors) const {
    return std::memcmp(image_.data() + offset, readback_.data() + offset, size_t{sectors} * 512) ==
           0;
  }
  // Reads back and compares; a difference marks `block` bad and shows `message`.
  int32_t Verify(uint32_t address, uint32_t offset, uint32_t sectors, uint32_t block,
                 uint32_t message) {
    if (int32_t status = Read(address, offset, sectors)) return status;
    if (Same(offset, sectors)) return 0;
    if (!BitSet(ctx_.BadBlockBitmap, block)) {
      // Counted only when the bit was clear, so a block already marked is not counted twice. A
      // failed read returns before this point and marks nothing.
      SetBit(ctx_.BadBlockBitmap, block);
      ++ctx_.BadBlockCount;
    }
    return Fail(run_.Message(message), static_cast<int32_t>(message));
  }

  int32_t BuildBlock0();
  int32_t WriteBlock0();
  int32_t WriteSysInfo();
  int32_t WriteMappingTable();
  int32_t WriteEmptyBlockTable();

  RunContext& run_;
  SlotContext& ctx_;
  // Must stay declared after ctx_: members are initialised in declaration order, and this one is
  // computed from ctx_.
  const uint32_t spb_;
  // Holds up to 512 sectors. It keeps the previous record's bytes, so each later step refills what
  // it writes with 0xFF first.
  std::vector<uint8_t> image_;
  std::vector<uint8_t> readback_;
};

int32_t Writer::BuildBlock0() {
  const bool loader = run_.LoaderPass();
  const FlashTypeEntry& type = ctx_.FlashTypeCopy;
  const uint32_t spp = type.SectorsPerPage();
  // Set in the slot's record before the copy below, so the record and the written sector carry the
  // same boot value.
  ctx_.ConfigSector[config_sector::kBoot] =
      loader ? config_sector::kBootLoader : config_sector::kBootProduction;
  std::memcpy(image_.data(), ctx_.ConfigSector, config_sector::kSize);

  const auto kb = static_cast<uint32_t>(ctx_.CodeTypeCopy.UsedImage().size() / 1024);
  std::span<uint8_t> used = ctx_.CodeTypeCopy.CodeImage().first(size_t{kb} * 1024);
  // The patch has to precede the copy into image_, which takes the bytes as they are at that
  // moment. A loader pass uses a fixed speed instead of the flash type's.
  PatchCodeImage(used, loader ? 0x11 : type.FlashSpeed());
  // The code starts at page 1; page 0 belongs to the configuration sector.
  std::memcpy(image_.data() + size_t{spp} * 512, used.data(), used.size());

  uint8_t* end = image_.data() + size_t{CodeEndPage(kb, spp)} * spp * 512;
  end[0] = 0x55;
  end[1] = 0xAA;
  // The block list opens the block's last page: with 128 pages of 4 sectors, that is byte 127 * 4
  // * 512 = 260096.
  uint8_t* list = image_.data() + size_t{type.PagesPerBlock() - 1u} * spp * 512;
  StoreBe16(list, Word(sbt::kInfo));
  StoreBe16(list + 2, Word(sbt::kSpareInfo));
  StoreBe16(list + 4, Word(sbt::kFirst));
  list[6] = 0x55;
  list[7] = 0xAA;
  return 0;
}

int32_t Writer::WriteBlock0() {
  const bool loader = run_.LoaderPass();
  if (int32_t status = Erase(0, 2)) return status;
  if (!loader) {
    if (int32_t status = Erase(Word(sbt::kFirst), 1)) return status;
  }
  const uint32_t chunk = std::min(spb_, kMaxChunkSectors);
  // A block of 256 sectors goes out as two chunks of 128, at sectors 0 and 128.
  const uint32_t chunks = (spb_ + chunk - 1) / chunk;
  for (uint32_t j = 0; j < chunks; ++j) {
    const uint32_t at = j * chunk;
    const uint32_t offset = at * 512;
    if (int32_t status = Write(at, offset, chunk)) return status;
    if (int32_t status = Read(at, offset, chunk)) return status;
    // Compared here and not through Verify, which would enter block 0 in the bad block bitmap.
    if (!Same(offset, chunk)) return Fail(run_.Message(kMsgCfgVerifyError), kMsgCfgVerifyError);
  }
  return 0;
}

int32_t Writer::WriteSysInfo() {
  const uint32_t spp = ctx_.FlashTypeCopy.SectorsPerPage();
  std::fill_n(image_.begin(), size_t{spp} * 512, uint8_t{0xFF});
  uint8_t* info = image_.data();
  info[0] = 0x00;
  info[1] = 0xFF;
  StoreBe16(info + 2, Word(sbt::kLogicalBlocks));
  StoreBe16(info + 4, Word(sbt::kMpt1));
  StoreBe16(info + 6, Word(sbt::kMpt2));
  info[8] = 0x55;
  info[9] = 0xAA;
  const uint32_t block = Word(sbt::kInfo);
  // Relies on Run having erased this block already; nothing here erases it.
  if (int32_t status = Write(block * spb_, 0, 1)) return status;
  return Verify(block * spb_, 0, 1, block, kMsgSysInfoVerifyError);
}

int32_t Writer::WriteMappingTable() {
  const auto entries = static_cast<uint32_t>(ctx_.MappingTable.size());
  // Two bytes an entry, rounded up to whole sectors: 40000 entries need 157.
  const uint32_t k = (entries * 2 + 511) / 512;
  // An empty table gives k = 0; the lower bound of 1 keeps the division below valid, and no chunk
  // is written although both blocks are erased.
  const uint32_t chunk = std::max(1u, std::min({k, spb_, kMaxChunkSectors}));
  const uint32_t chunks = (k + chunk - 1) / chunk;
  const uint32_t mpt1 = Word(sbt::kMpt1);
  const uint32_t mpt2 = Word(sbt::kMpt2);
  if (int32_t status = Erase(mpt1, 1)) return status;
  if (int32_t status = Erase(mpt2, 1)) return status;
  for (uint32_t j = 0; j < chunks; ++j) {
    // The last chunk ends with the table's last sector: whole chunks past it could run
    // into the empty-block table's sector or the next block.
    const uint32_t sectors = std::min(chunk, k - j * chunk);
    std::fill_n(image_.begin(), size_t{sectors} * 512, uint8_t{0xFF});
    // A sector holds 256 entries, so chunk 1 of 128 sectors starts at entry 32768. Slots past the
    // last entry stay 0xFF.
    const uint32_t first = j * chunk * 256;
    for (uint32_t e = first; e < entries && e < first + sectors * 256; ++e) {
      StoreBe16(image_.data() + 2 * (e - first), ctx_.MappingTable[e]);
    }
    const uint32_t at = j * chunk;
    if (int32_t status = Write(mpt1 * spb_ + at, 0, sectors)) return status;
    if (int32_t status = Write(mpt2 * spb_ + at, 0, sectors)) return status;
    if (int32_t status = Verify(mpt2 * spb_ + at, 0, sectors, mpt2, kMsgSysInfoVerifyError))
      return status;
    if (int32_t status = Verify(mpt1 * spb_ + at, 0, sectors, mpt1, kMsgSysInfoVerifyError))
      return status;
  }
  return 0;
}

int32_t Writer::WriteEmptyBlockTable() {
  const uint32_t spp = ctx_.FlashTypeCopy.SectorsPerPage();
  std::fill_n(image_.begin(), size_t{spp} * 512, uint8_t{0xFF});
  // Words 9 to 26 as they lie in memory: 0xFF 0xFF, the blocks, 0x55 0x88.
  for (int w = sbt::kEptHead; w <= sbt::kEptTail; ++w) {
    StoreLe16(image_.data() + 2 * (w - sbt::kEptHead), Word(w));
  }
  for (int w = sbt::kEmptyFirst; w <= sbt::kEmptyLast; ++w) {
    if (int32_t status = Erase(Word(w), 1)) return status;
    // Overwrites the same two bytes the first loop filled, now high byte first: block 0x0123
    // becomes 01 23. Only the head and tail words keep the low-byte-first order.
    StoreBe16(image_.data() + 2 + 2 * (w - sbt::kEmptyFirst), Word(w));
  }
  const uint32_t mpt1 = Word(sbt::kMpt1);
  const uint32_t mpt2 = Word(sbt::kMpt2);
  // The table shares each mapping table block, in its last sector (255 of 256). Erasing here would
  // destroy the mapping table just written.
  const uint32_t last = spb_ - 1;
  if (int32_t status = Write(mpt1 * spb_ + last, 0, 1)) return status;
  if (int32_t status = Write(mpt2 * spb_ + last, 0, 1)) return status;
  if (int32_t status = Verify(mpt2 * spb_ + last, 0, 1, mpt2, kMsgEptVerifyError)) return status;
  return Verify(mpt1 * spb_ + last, 0, 1, mpt1, kMsgEptVerifyError);
}

int32_t Writer::Run() {
  // The layout is checked (the builder has; this guards a direct call) and the code image
  // taken from the run's plan.
  if (TableText why = SystemAreaProblem(run_.Plan(), ctx_)) {
    return Fail(FormatText(run_, why), kMsgSystemAreaInvalid);
  }
  // Taken afresh on every run, before BuildBlock0 patches the speed byte in the slot's code.
  ctx_.CodeTypeCopy = run_.Plan().Code;
  if (int32_t status = BuildBlock0()) return status;
  if (int32_t status = WriteBlock0()) return status;
  if (run_.LoaderPass()) return 0;
  if (int32_t status = Erase(Word(sbt::kInfo), 1)) return status;
  if (int32_t status = Erase(Word(sbt::kSpareInfo), 1)) return status;
  if (int32_t status = WriteSysInfo()) return status;
  if (int32_t status = WriteMappingTable()) return status;
  return WriteEmptyBlockTable();
}

}  // namespace

// Each call has its own Writer, so slots running side by side do not share buffers.
Status WriteSystemData(RunContext& run) { return Status::Of(Writer(run).Run()); }

}  // namespace tamblin
