#include "engine/scan.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/nand_pattern.h"
#include "controller/flash_commands.h"
#include "station/status_text.h"

namespace tamblin {

namespace {

constexpr uint32_t kMaxScanStep = 16;  // status bytes one block test answers with
constexpr uint32_t kProgressEvery = 20;

enum class LineForm { Chip, Global };

// What every variant shares: geometry, buffers, recording, progress and the commands with
// their failure texts. Built at the start of a variant from the slot's copies.
class ScanRun {
 public:
  ScanRun(RunContext& run, std::vector<uint32_t>& bitmap)
      : run_(run),
        ctx_(run.Slot()),
        bitmap_(bitmap),
        blocks_per_chip_(static_cast<uint32_t>(ctx_.FlashTypeCopy.BlocksPerChip())),
        pages_per_block_(ctx_.FlashTypeCopy.PagesPerBlock()),
        sectors_per_block_(uint32_t{ctx_.FlashTypeCopy.PagesPerBlock()} *
                           ctx_.FlashTypeCopy.SectorsPerPage()),
        bytes_per_read_(std::min<uint32_t>(sectors_per_block_ * 512, 65536)),
        sectors_per_read_(bytes_per_read_ / 512),
        reads_per_block_((sectors_per_block_ + 127) / 128),
        step_(ctx_.FlashTypeCopy.BlocksPerScanStep()),
        read_(bytes_per_read_),
        expected_(kPatternRestartBytes) {
    // A scan is the worker's read-back phase: it runs at the highest priority as a whole.
    // A hint per read cost a system call or two per 64 KB where the hints reach the
    // scheduler, several times the compare of the bytes read.
    run_.System().SetCurrentThreadPriority(platform::ThreadPriority::Highest);
  }
  ~ScanRun() { run_.System().SetCurrentThreadPriority(platform::ThreadPriority::Lowest); }
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;

  uint32_t BlocksPerChip() const { return blocks_per_chip_; }
  uint32_t Chips() const { return ctx_.ChipCount; }
  uint32_t Step() const { return step_; }
  uint32_t Total() const { return ctx_.TotalBlocks; }
  uint32_t Reads() const { return reads_per_block_; }
  // The expected data repeats every 2,048 bytes of a read, so one stretch is kept and each
  // stretch of the read is compared with it.
  void ExpectPattern(uint32_t seed) {
    const auto& stretch = PatternStretches()[seed & 0xFF];
    std::copy(stretch.begin(), stretch.end(), expected_.begin());
  }
  void ExpectEvery(uint8_t value) { std::fill(expected_.begin(), expected_.end(), value); }
  bool Bad(uint32_t block) const { return BitSet(bitmap_, block); }

  void ResetCounts() {
    ctx_.BadBlockCount = 0;
    ctx_.TotalBlocks = Chips() * blocks_per_chip_;
  }

  bool Stopped() { return StopRequested(run_); }

  // Marks a block bad. Blocks past the drive's end (the tail of a block test's answer)
  // have no bit and are not counted.
  void Record(uint32_t block, LineForm form, uint32_t chip, uint32_t chip_block) {
    if (block >= Total()) return;
    ++ctx_.BadBlockCount;
    SetBit(bitmap_, block);
    if (form == LineForm::Chip) {
      Line("Chip:" + std::to_string(chip) + "  Block:" + std::to_string(chip_block) +
           "  is bad block");
    } else {
      Line("  Block:" + std::to_string(block) + "  is bad block");
    }
  }
  void RecordIfClear(uint32_t block, LineForm form, uint32_t chip, uint32_t chip_block) {
    if (!Bad(block)) Record(block, form, chip, chip_block);
  }
  // A forced block: counted and marked without a line.
  void Force(uint32_t block) {
    if (block >= Total() || Bad(block)) return;
    ++ctx_.BadBlockCount;
    SetBit(bitmap_, block);
  }

  void TotalLine() { Line("Total Bad Blocks: " + std::to_string(ctx_.BadBlockCount)); }

  // Progress of the variant: `weighted` is block x weight, divided by the total here.
  void Progress(uint32_t message, double weighted, int base) {
    int percent = base + static_cast<int>(weighted / std::max<uint32_t>(Total(), 1));
    last_percent_ = percent;
    std::string text =
        FormatText(run_.Message(message), {int64_t{Total()}, int64_t{ctx_.BadBlockCount}});
    run_.SetPosition(percent);
    std::memset(ctx_.StatusText, 0, sizeof ctx_.StatusText);
    std::memcpy(ctx_.StatusText, text.data(), std::min(text.size(), sizeof ctx_.StatusText - 1));
    run_.SetText(std::string(ctx_.StatusText) + ElapsedText(ctx_.ElapsedSeconds), TextColour::Blue);
  }
  int LastPercent() const { return last_percent_; }

  // The commands; each shows its failure text and returns the status.
  int32_t Erase(uint32_t chip, uint32_t block) {
    int32_t status = EraseFlashBlocks(run_.Devices(), ctx_.DeviceHandle, static_cast<uint8_t>(chip),
                                      static_cast<uint16_t>(block), 1);
    if (status) ShowFailure(run_, kMsgEraseError, status);
    return status;
  }
  int32_t Test(uint32_t first, uint8_t code, uint32_t seed, uint8_t result[16]) {
    int32_t status = TestFlashBlock(run_.Devices(), ctx_.DeviceHandle, static_cast<uint16_t>(first),
                                    static_cast<uint8_t>(step_), pages_per_block_, code, 0x11,
                                    static_cast<uint8_t>(seed), false, 16, result, 0x11, 0x11);
    if (status) ShowFailure(run_, kMsgScanError, status);
    return status;
  }
  // Reads piece k of a block into the read buffer.
  int32_t Read(uint32_t chip, uint32_t block, uint32_t k, uint8_t ecc) {
    uint32_t address = block * sectors_per_block_ + k * sectors_per_read_;
    int32_t status =
        ReadFlashPages(run_.Devices(), ctx_.DeviceHandle, static_cast<uint8_t>(chip), address, 512,
                       static_cast<int32_t>(bytes_per_read_), read_.data(), 0, 5, ecc);
    if (status) ShowFailure(run_, kMsgReadError, status);
    return status;
  }
  bool ReadAllErased() const { return Repeats(ErasedStretch()); }
  bool ReadMatchesExpected() const { return Repeats(expected_); }

  // The scans' ECC byte, read live from the options at each command.
  uint8_t ScanEcc() const { return run_.EccOpen() == 1 ? kEccOn : kEccOff; }

  // A block test's status for block first + i is bad when the block exists and is not 0.
  bool TestSaysBad(const uint8_t result[16], uint32_t first, uint32_t i) const {
    uint32_t block = first + i;
    return block != 0 && block < Total() && result[i] != kBlockGood;
  }

 private:
  // The pattern depends only on the seed's low byte: its 256 stretches are made once.
  static const std::vector<std::vector<uint8_t>>& PatternStretches() {
    static const std::vector<std::vector<uint8_t>> kStretches = [] {
      std::vector<std::vector<uint8_t>> all(256, std::vector<uint8_t>(kPatternRestartBytes));
      for (uint32_t seed = 0; seed < 256; ++seed) FillPatternSequence(all[seed], seed);
      return all;
    }();
    return kStretches;
  }
  static const std::vector<uint8_t>& ErasedStretch() {
    static const std::vector<uint8_t> kErased(kPatternRestartBytes, 0xFF);
    return kErased;
  }
  // Whether every 2,048-byte stretch of the read equals `stretch`.
  bool Repeats(const std::vector<uint8_t>& stretch) const {
    for (std::size_t at = 0; at < read_.size(); at += stretch.size()) {
      std::size_t n = std::min(stretch.size(), read_.size() - at);
      if (std::memcmp(read_.data() + at, stretch.data(), n) != 0) return false;
    }
    return true;
  }

  void Line(std::string text) {
    if (run_.ListWhileFormatting()) run_.AddTreeLine(std::move(text));
  }

  RunContext& run_;
  SlotContext& ctx_;
  std::vector<uint32_t>& bitmap_;
  uint32_t blocks_per_chip_;
  uint8_t pages_per_block_;
  uint32_t sectors_per_block_;
  uint32_t bytes_per_read_;
  uint32_t sectors_per_read_;
  uint32_t reads_per_block_;
  uint32_t step_;
  std::vector<uint8_t> read_;
  std::vector<uint8_t> expected_;
  int last_percent_ = 0;
};

// Reads a block's pieces against the expected data; true when one differs. A failed read
// sets *status.
bool ReadBackDiffers(ScanRun& run, uint32_t chip, uint32_t block, uint8_t ecc, int32_t* status) {
  for (uint32_t k = 0; k < run.Reads(); ++k) {
    if ((*status = run.Read(chip, block, k, ecc)) != 0) return false;
    if (!run.ReadMatchesExpected()) return true;
  }
  return false;
}

// Walks every block of every chip but global block 0, one step at a time, with the stop
// test and the progress text every 20th block. `skip` (chip, block, global) may pass a
// block over before its stop test; `visit` returns a status that ends the walk when not 0.
template <typename Skip, typename Visit>
int32_t WalkBlocks(ScanRun& run, double weight, int base, Skip skip, Visit visit) {
  for (uint32_t chip = 0; chip < run.Chips(); ++chip) {
    for (uint32_t b = 0; b < run.BlocksPerChip(); ++b) {
      uint32_t g = chip * run.BlocksPerChip() + b;
      if (g == 0 || skip(chip, b, g)) continue;
      if (run.Stopped()) return kMsgCancel;
      if (b % kProgressEvery == 0) run.Progress(kMsgLowFormatting, g * weight, base);
      if (int32_t status = visit(chip, b, g)) return status;
    }
  }
  return 0;
}

constexpr auto kNoSkip = [](uint32_t, uint32_t, uint32_t) { return false; };

// The block test with the pattern of the block's number; every block of the step that it
// finds bad and that is not marked yet is recorded.
int32_t TestAndRecordStep(ScanRun& run, uint32_t chip, uint32_t b, uint32_t g) {
  uint8_t result[16];
  if (int32_t status = run.Test(g, 0x88, b + 1, result)) return status;
  for (uint32_t i = 0; i < run.Step(); ++i) {
    if (run.TestSaysBad(result, g, i)) run.RecordIfClear(g + i, LineForm::Chip, chip, b + i);
  }
  return 0;
}

// Reads the block back against the pattern of its number and records it when it differs.
int32_t ReadBackPattern(ScanRun& run, uint32_t chip, uint32_t b, uint32_t g) {
  run.ExpectPattern(b + 1);
  int32_t status = 0;
  bool differs = ReadBackDiffers(run, chip, g, run.ScanEcc(), &status);
  if (status) return status;
  if (differs) run.RecordIfClear(g, LineForm::Chip, chip, b);
  return 0;
}

}  // namespace

namespace {}  // namespace

TableText ScanStepProblem(const FlashTypeEntry& type) {
  const uint8_t step = type.BlocksPerScanStep();
  // 0 would test nothing and never advance; above 16 the answer has no byte for some blocks.
  if (step == 0 || step > kMaxScanStep) return {kMsgScanStepOutOfRange, {int64_t{step}}};
  return {};
}

namespace {

int32_t Scan(RunContext& run, std::vector<uint32_t>& bitmap) {
  SlotContext& ctx = run.Slot();
  uint8_t mode = ctx.SettingsCopy.FormatMode();
  if (mode == 2) return FastFormat(run, bitmap);
  if (mode != 1) return 0;
  if (TableText problem = ScanStepProblem(ctx.FlashTypeCopy)) {
    const std::string why = FormatText(run, problem);
    ShowStatusText(run, FormatText("%s . %s", {run.Message(kMsgScanError), why}), TextColour::Red);
    run.SetPosition(0);
    return kMsgScanError;
  }
  int32_t status = EraseFlashBlocks(run.Devices(), ctx.DeviceHandle, 0, 0, 10);
  if (status) {
    ShowFailure(run, kMsgEraseError, status);
    return status;
  }
  switch (ctx.SettingsCopy.ScanLevel()) {
    case 0:
      return ScanMode1(run, bitmap);
    case 1:
      return ScanMode2(run, bitmap);
    case 2:
      return ScanMode3(run, bitmap);
    case 3:
      return ScanMode4(run, bitmap);
    case 4:
      return ScanMode5(run, bitmap);
    default:
      return 0;
  }
}

}  // namespace

Status ScanAndFormat(RunContext& run, std::vector<uint32_t>& bitmap) {
  return Status::Of(Scan(run, bitmap));
}

int32_t FastFormat(RunContext& job, std::vector<uint32_t>& bitmap) {
  ScanRun run(job, bitmap);
  SlotContext& ctx = job.Slot();
  for (uint32_t chip = 0; chip < run.Chips(); ++chip) {
    for (uint32_t b = 1; b < run.BlocksPerChip(); ++b) {
      if (run.Stopped()) return kMsgCancel;
      uint32_t g = chip * run.BlocksPerChip() + b;
      if (int32_t status = run.Erase(chip, g)) return status;
      for (uint32_t k = 0; k < run.Reads(); ++k) {
        if (b % kProgressEvery == 0) run.Progress(kMsgFastFormatting, g * 100.0, 0);
        if (int32_t status = run.Read(chip, g, k, kEccOn)) return status;
        if (!run.ReadAllErased()) {
          // Listed again, but counted once when the recovery of kept bad blocks marked it
          // already: a double count would show more bad blocks than the drive has.
          if (g < run.Total() && !run.Bad(g)) {
            ++ctx.BadBlockCount;
            SetBit(bitmap, g);
          }
          if (job.ListWhileFormatting()) {
            job.AddTreeLine("Chip:" + std::to_string(chip) + "  Block:" + std::to_string(b) +
                            "  is bad block");
          }
          break;
        }
      }
    }
  }
  run.TotalLine();
  return 0;
}

int32_t ScanMode1(RunContext& job, std::vector<uint32_t>& bitmap) {
  ScanRun run(job, bitmap);
  run.ResetCounts();
  int32_t status = WalkBlocks(run, 100.0, 0, kNoSkip, [&](uint32_t chip, uint32_t b, uint32_t g) {
    return TestAndRecordStep(run, chip, b, g);
  });
  if (status) return status;
  run.TotalLine();
  return 0;
}

int32_t ScanMode2(RunContext& job, std::vector<uint32_t>& bitmap) {
  ScanRun run(job, bitmap);
  run.ResetCounts();
  const FlashTypeEntry& type = job.Slot().FlashTypeCopy;
  auto forced = [&type](uint32_t chip, uint32_t b) {
    if (chip >= FlashTypeEntry::kRangeChips) return false;
    int c = static_cast<int>(chip);
    bool any = type.RangeEnd0(c) > type.RangeStart0(c) || type.RangeEnd1(c) > type.RangeStart1(c);
    return any && ((b >= type.RangeStart0(c) && b <= type.RangeEnd0(c)) ||
                   (b >= type.RangeStart1(c) && b <= type.RangeEnd1(c)));
  };
  // Phase 1 marks the forced blocks untested and tests the others.
  int32_t status = WalkBlocks(
      run, 50.0, 0,
      [&](uint32_t chip, uint32_t b, uint32_t g) {
        if (!forced(chip, b)) return false;
        run.Force(g);
        return true;
      },
      [&](uint32_t chip, uint32_t b, uint32_t g) { return TestAndRecordStep(run, chip, b, g); });
  if (status) return status;
  status = WalkBlocks(
      run, 50.0, run.LastPercent(),
      [&](uint32_t chip, uint32_t b, uint32_t) { return forced(chip, b); },
      [&](uint32_t chip, uint32_t b, uint32_t g) { return ReadBackPattern(run, chip, b, g); });
  if (status) return status;
  run.TotalLine();
  return 0;
}

int32_t ScanMode3(RunContext& job, std::vector<uint32_t>& bitmap) {
  ScanRun run(job, bitmap);
  run.ResetCounts();
  constexpr uint8_t kSeed = 0x55;
  const uint32_t half = run.Total() / 2;
  uint8_t result[16];
  uint32_t n = 0;
  for (uint32_t a = 1, b = half; b < run.Total(); a += run.Step(), b += run.Step()) {
    if (run.Stopped()) return kMsgCancel;
    n += 2;
    if (a % kProgressEvery == 0) run.Progress(kMsgLowFormatting, n * 50.0, 0);
    for (uint32_t first : {a, b}) {
      if (int32_t status = run.Test(first, 0x11, kSeed, result)) return status;
      for (uint32_t i = 0; i < run.Step(); ++i) {
        if (run.TestSaysBad(result, first, i)) {
          run.RecordIfClear(first + i, LineForm::Global, 0, 0);
        }
      }
    }
  }
  const int base = run.LastPercent();
  run.ExpectEvery(kSeed);
  n = 0;
  for (uint32_t a = 1, b = half; b < run.Total(); a += run.Step(), b += run.Step()) {
    if (run.Stopped()) return kMsgCancel;
    n += 2;
    if (a % kProgressEvery == 0) run.Progress(kMsgLowFormatting, n * 50.0, base);
    for (uint32_t k = 0; k < run.Reads(); ++k) {
      bool differs = false;
      for (uint32_t block : {a, b}) {
        if (int32_t status = run.Read(block / run.BlocksPerChip(), block, k, run.ScanEcc())) {
          return status;
        }
        if (!run.ReadMatchesExpected()) {
          run.RecordIfClear(block, LineForm::Global, 0, 0);
          differs = true;
          break;
        }
      }
      if (differs) break;
    }
  }
  run.TotalLine();
  return 0;
}

int32_t ScanMode4(RunContext& job, std::vector<uint32_t>& bitmap) {
  ScanRun run(job, bitmap);
  run.ResetCounts();
  uint8_t result[16];
  int base = 0;
  for (uint8_t seed : {uint8_t{0x00}, uint8_t{0xFF}}) {
    for (uint32_t chip = 0; chip < run.Chips(); ++chip) {
      for (uint32_t b = 0; b < run.BlocksPerChip(); b += run.Step()) {
        uint32_t g = chip * run.BlocksPerChip() + b;
        if (g == 0) continue;
        if (run.Stopped()) return kMsgCancel;
        if (b % kProgressEvery == 0) run.Progress(kMsgLowFormatting, g * 50.0, base);
        if (run.Bad(g)) continue;
        if (int32_t status = run.Test(g, 0x11, seed, result)) return status;
        bool recorded = false;
        for (uint32_t i = 0; i < run.Step() && !recorded; ++i) {
          if (run.TestSaysBad(result, g, i) && !run.Bad(g + i)) {
            run.Record(g + i, LineForm::Global, 0, 0);
            recorded = true;
          }
        }
        if (recorded) continue;
        run.ExpectEvery(seed);
        int32_t status = 0;
        bool differs = ReadBackDiffers(run, chip, g, run.ScanEcc(), &status);
        if (status) return status;
        if (differs) run.RecordIfClear(g, LineForm::Global, 0, 0);
      }
    }
    base = run.LastPercent();
  }
  run.TotalLine();
  return 0;
}

int32_t ScanMode5(RunContext& job, std::vector<uint32_t>& bitmap) {
  ScanRun run(job, bitmap);
  run.ResetCounts();
  int32_t status = WalkBlocks(run, 100.0, 0, kNoSkip, [&](uint32_t chip, uint32_t b, uint32_t g) {
    uint8_t result[16];
    if (int32_t failed = run.Test(g, 0x88, b + 1, result)) return failed;
    // The first bad answer is recorded (once) and the block is not read back.
    for (uint32_t i = 0; i < run.Step(); ++i) {
      if (run.TestSaysBad(result, g, i)) {
        run.RecordIfClear(g + i, LineForm::Chip, chip, b + i);
        return 0;
      }
    }
    return ReadBackPattern(run, chip, b, g);
  });
  if (status) return status;
  run.TotalLine();
  return 0;
}

}  // namespace tamblin
