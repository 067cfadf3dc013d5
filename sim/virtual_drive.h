#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/scsi.h"
#include "sim/block_zero.h"
#include "sim/drive_description.h"
#include "sim/firmware_image.h"
#include "sim/nand_flash.h"
#include "sim/timing.h"

namespace tamblin::sim {

enum class DriveEvent { Removed, Arrived, Reset };

enum class CommandKind : uint8_t {
  RawRead,    // "R"
  RawWrite,   // "W"
  Erase,      // "L"
  ReadId,     // "I"
  BlockTest,  // "M"
  Inquiry,
  ReadCapacity,
  Read10,
  Write10,
  TestUnitReady,
  ModeSense,
  Other,
  Count,
};

// A fault to inject. It fires on the NthCall-th command of its kind counted from when it
// was added (0: any call), and, when Address is set, only on a command whose range holds
// that address (raw sectors for R and W, global blocks for L and M, logical sectors for
// READ(10) and WRITE(10)). A fired fault is used up unless Persistent; a persistent one
// fires on every matching call from the NthCall-th on. The command is not
// carried out: it answers the sense data, or, with Timeout, the OS error ETIMEDOUT after
// waiting Delay.
struct CommandFault {
  CommandKind Kind = CommandKind::RawRead;
  uint64_t NthCall = 0;
  std::optional<uint64_t> Address;
  // The SCSI status it ends with: CHECK CONDITION with the sense below, or another status
  // (BUSY, RESERVATION CONFLICT) without sense data.
  uint8_t Status = platform::kScsiCheckCondition;
  uint8_t SenseKey = platform::kSenseKeyMediumError;
  uint8_t Asc = 0x11;
  uint8_t Ascq = 0x00;
  bool Timeout = false;
  std::chrono::milliseconds Delay{0};
  bool Persistent = false;
};

// A virtual USB flash drive: one controller with 1 to 8 chip positions of NAND behind it.
// It answers the controller's vendor commands and the standard SCSI commands through
// Execute, exactly as a pass-through would deliver them, boots from its flash on Reset(),
// and can be made to fail on request. Its errors are those of a Linux host: ENODEV when
// it is unplugged, ETIMEDOUT for a time-out.
//
// Thread-safe: commands on one drive run one at a time; different drives run in parallel.
class VirtualDrive {
 public:
  // A drive that lives in memory only. The description must be valid (Validate()).
  explicit VirtualDrive(const DriveDescription& description);
  ~VirtualDrive();
  VirtualDrive(const VirtualDrive&) = delete;
  VirtualDrive& operator=(const VirtualDrive&) = delete;

  // A drive kept in `folder`: its description in drive.json and its flash beside it. Create
  // makes the folder (which must not hold a drive yet); Open loads it and powers it on.
  static std::unique_ptr<VirtualDrive> Create(const std::filesystem::path& folder,
                                              const DriveDescription& description,
                                              std::string* error);
  static std::unique_ptr<VirtualDrive> Open(const std::filesystem::path& folder,
                                            std::string* error);
  // Writes the flash to the drive's folder (also done on destruction). True without a folder.
  bool Flush(std::string* error);
  const std::filesystem::path& Folder() const { return folder_; }

  platform::ScsiResult Execute(const platform::ScsiRequest& request);

  // Power-on reset: reads block 0 and boots from it.
  void Reset();
  // Unplugging makes every command fail with ENODEV; plugging back in needs a Reset() to
  // come up (as a real drive is powered on when plugged).
  void SetPresent(bool present);
  bool Present() const;
  // Told of every removal, arrival and reset, after the drive's own state has changed and
  // outside its lock (so the handler may call the drive).
  using EventHandler = std::function<void(DriveEvent)>;
  void SetEventHandler(EventHandler handler);

  // As presented now.
  BootMode Mode() const;
  std::string BootMessage() const;  // why the last boot ended where it did
  UsbIdentity Identity() const;
  InquiryIdentity Inquiry(uint8_t lun = 0) const;
  int LunCount() const;
  std::vector<LunInfo> Luns() const;
  bool MediumPresent() const;
  std::optional<FirmwareInfo> Firmware() const;
  const DriveDescription& Description() const { return description_; }
  FlashGeometry Geometry() const { return description_.Geometry(); }
  std::vector<uint32_t> FactoryBadBlocks() const;
  std::vector<uint32_t> GrownBadBlocks() const;
  std::vector<uint32_t> BadBlocks() const;  // both, ascending
  uint32_t EraseCount(uint32_t block) const;
  uint64_t StoredBytes() const;

  // Faults.
  void AddFault(const CommandFault& fault);
  void ClearFaults();
  void SetEraseLimit(uint32_t block, uint32_t erases);  // goes bad at that erase
  uint64_t CallCount(CommandKind kind) const;
  // The longest data phase a command of the kind had, in bytes.
  uint32_t LongestTransfer(CommandKind kind) const;

  // Timing. Without a bus the drive gets one of its own.
  void SetTiming(const TimingModel& model, std::shared_ptr<HostBus> bus = nullptr);
  void DisableTiming();
  uint64_t BusyNanoseconds() const;  // modelled time the drive was busy
  std::shared_ptr<HostBus> Bus() const;

 private:
  struct Sense {
    uint8_t Key = 0, Asc = 0, Ascq = 0;
  };
  struct Work {  // what a command did, for the timing model
    uint64_t PagesRead = 0, PagesProgrammed = 0, BlocksErased = 0;
    uint64_t BytesIn = 0, BytesOut = 0;  // host's view: in = to host
  };

  bool BootLocked(std::string* message);
  std::optional<Sense> Dispatch(const platform::ScsiRequest& r, CommandKind kind,
                                platform::ScsiResult* result, Work* work);
  std::optional<Sense> RawRead(const platform::ScsiRequest& r, platform::ScsiResult* result,
                               Work* work);
  std::optional<Sense> RawWrite(const platform::ScsiRequest& r, platform::ScsiResult* result,
                                Work* work);
  std::optional<Sense> EraseBlocks(const platform::ScsiRequest& r, Work* work);
  std::optional<Sense> ReadId(const platform::ScsiRequest& r, platform::ScsiResult* result);
  std::optional<Sense> BlockTest(const platform::ScsiRequest& r, platform::ScsiResult* result,
                                 Work* work);
  std::optional<Sense> InquiryCommand(const platform::ScsiRequest& r, platform::ScsiResult* result);
  std::optional<Sense> ReadCapacity(const platform::ScsiRequest& r, platform::ScsiResult* result);
  std::optional<Sense> Read10(const platform::ScsiRequest& r, platform::ScsiResult* result,
                              Work* work);
  std::optional<Sense> Write10(const platform::ScsiRequest& r, platform::ScsiResult* result,
                               Work* work);
  std::optional<Sense> ModeSense(const platform::ScsiRequest& r, platform::ScsiResult* result);
  std::optional<Sense> LunReady(uint8_t lun) const;
  // Maps a zone's logical sector to a raw flash sector; false when unmapped.
  bool MapLogical(const LunInfo& lun, uint64_t lba, uint64_t* raw) const;
  uint64_t PagesTouched(uint64_t sector, uint32_t count) const;
  InquiryIdentity InquiryLocked(uint8_t lun) const;
  void Account(const Work& work);
  void Notify(DriveEvent e);

  DriveDescription description_;
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::unique_ptr<NandFlash> flash_;
  bool present_ = true;

  // Boot result.
  BootMode mode_ = BootMode::Rom;
  std::string boot_message_;
  std::optional<FirmwareInfo> firmware_;
  UsbIdentity usb_;
  InquiryIdentity inquiry_;
  std::vector<LunInfo> luns_;
  std::vector<uint16_t> mpt_;
  bool area2_presented_ = false;
  uint64_t area2_base_ = 0;

  // Faults.
  struct ArmedFault {
    CommandFault Fault;
    uint64_t BaseCount;
  };
  std::vector<ArmedFault> faults_;
  std::array<uint64_t, static_cast<size_t>(CommandKind::Count)> calls_{};
  std::array<uint32_t, static_cast<size_t>(CommandKind::Count)> longest_{};

  // Timing.
  std::optional<TimingModel> timing_;
  std::shared_ptr<HostBus> bus_;
  std::atomic<uint64_t> busy_ns_{0};
  Pacer flash_pacer_;  // the drive's own flash work

  std::mutex handler_mutex_;
  EventHandler handler_;
};

}  // namespace tamblin::sim
