/*
 * Simulates a USB flash drive whose behaviour comes from the contents of its simulated NAND.
 * BootLocked reads block 0 and the records it leads to, and from them sets the boot mode,
 * identity, zones and mapping table; later flash writes change these only at the next boot.
 * Execute takes one SCSI command through fault injection, Dispatch and its handler, commits the
 * flash, then charges the work to the timing model. mutex_ guards this state and is held for the
 * whole command, so the handlers expect it locked. The event handler has its own mutex and is
 * called with neither held.
 */
#include "sim/virtual_drive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/byte_order.h"

namespace tamblin::sim {

namespace {

using platform::kSenseKeyDataProtect;
using platform::kSenseKeyIllegalRequest;
using platform::kSenseKeyMediumError;
using platform::kSenseKeyNotReady;

constexpr uint32_t kSector = 512;
constexpr uint32_t kMaxVendorSectors = 128;  // the controller's 64 KB transfer buffer

// Cuts as well as pads: "ABC" to 8 gets five spaces, and a 10-character string loses its last two.
// InquiryCommand copies fixed lengths out of the result and depends on that.
std::string Padded(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// A count of 0 in a vendor command stands for 1. READ(10) and WRITE(10) do not use this, so there
// 0 moves nothing.
uint32_t Count16(const uint8_t* p) {
  uint32_t n = LoadBe16(p);
  return n == 0 ? 1 : n;
}

// The size test comes first so that byte 11, which holds the letter, exists.
bool IsVendor(std::span<const uint8_t> c, uint8_t op, char letter) {
  return c.size() >= 12 && c[0] == op && c[11] == static_cast<uint8_t>(letter);
}

// The command's kind, and the range it covers for address faults.
CommandKind Classify(std::span<const uint8_t> c, uint64_t* address, uint64_t* span) {
  *address = 0;
  *span = 0;
  // The vendor forms share operation codes with the standard reads and writes, so they are tested
  // before the switch. Address and span are in raw flash sectors here.
  if (IsVendor(c, 0x28, 'R') || IsVendor(c, 0x2A, 'W')) {
    *address = LoadBe32(&c[2]);
    *span = Count16(&c[7]);
    return c[0] == 0x28 ? CommandKind::RawRead : CommandKind::RawWrite;
  }
  // Address and span are block numbers here, so an address fault on an erase names a block and not
  // a sector.
  if (c.size() >= 12 && c[0] == 0x04 && c[1] == 0x17 && c[11] == 'L') {
    *address = LoadBe16(&c[3]);
    *span = Count16(&c[7]);
    return CommandKind::Erase;
  }
  if (IsVendor(c, 0x28, 'I')) return CommandKind::ReadId;
  if (IsVendor(c, 0x28, 'M')) {
    *address = LoadBe16(&c[4]);
    *span = std::max<uint32_t>(c[8], 1);
    return CommandKind::BlockTest;
  }
  switch (c[0]) {
    case 0x00:
      return CommandKind::TestUnitReady;
    case 0x12:
      return CommandKind::Inquiry;
    case 0x25:
      return CommandKind::ReadCapacity;
    case 0x1A:
    case 0x5A:
      return CommandKind::ModeSense;
    case 0x28:
    case 0x2A:
      // A 12-byte command that gets this far has a letter no vendor form knows. It must not be
      // taken for a plain read; as Other it is refused by Dispatch.
      if (c.size() != 10) return CommandKind::Other;
      *address = LoadBe32(&c[2]);
      *span = LoadBe16(&c[7]);
      return c[0] == 0x28 ? CommandKind::Read10 : CommandKind::Write10;
    default:
      return CommandKind::Other;
  }
}

}  // namespace

// Throws on an invalid description; Create validates beforehand so that its callers get an error
// text instead. BootLocked runs without the lock here because no other thread can know the object
// yet.
VirtualDrive::VirtualDrive(const DriveDescription& description) : description_(description) {
  std::string why = description_.Validate();
  if (!why.empty()) throw std::invalid_argument("drive description: " + why);
  flash_ = std::make_unique<NandFlash>(description_.Geometry(), description_.FactoryBadBlocks);
  std::string message;
  BootLocked(&message);
}

// A failed save has nowhere to be reported from a destructor, so its error is dropped. Call Flush
// beforehand to learn of it.
VirtualDrive::~VirtualDrive() {
  std::string error;
  Flush(&error);
}

std::unique_ptr<VirtualDrive> VirtualDrive::Create(const std::filesystem::path& folder,
                                                   const DriveDescription& description,
                                                   std::string* error) {
  std::string why = description.Validate();
  if (!why.empty()) {
    *error = "drive description: " + why;
    return nullptr;
  }
  std::error_code ec;
  // The description file is what marks a folder as a drive, so an existing one is refused rather
  // than overwritten.
  if (std::filesystem::exists(folder / kDescriptionFileName, ec)) {
    *error = folder.string() + " already holds a drive";
    return nullptr;
  }
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    *error = "cannot create " + folder.string() + ": " + ec.message();
    return nullptr;
  }
  if (!SaveDescription(folder / kDescriptionFileName, description, error)) return nullptr;
  auto drive = std::make_unique<VirtualDrive>(description);
  drive->folder_ = folder;
  if (!drive->flash_->Save(folder, error)) return nullptr;
  return drive;
}

std::unique_ptr<VirtualDrive> VirtualDrive::Open(const std::filesystem::path& folder,
                                                 std::string* error) {
  DriveDescription description;
  if (!LoadDescription(folder / kDescriptionFileName, &description, error)) return nullptr;
  auto drive = std::make_unique<VirtualDrive>(description);
  if (!drive->flash_->Load(folder, error)) return nullptr;
  // Set only after the flash has loaded. If Load fails, the destructor's Flush finds no folder and
  // leaves the files there alone.
  drive->folder_ = folder;
  std::string message;
  // The constructor booted from a flash not yet loaded; this second boot takes the mode, identity
  // and zones from the contents just read.
  drive->BootLocked(&message);
  return drive;
}

bool VirtualDrive::Flush(std::string* error) {
  std::lock_guard lock(mutex_);
  // A drive without a folder lives in memory, and having nothing to save counts as success.
  if (folder_.empty() || !flash_->Dirty()) return true;
  return flash_->Save(folder_, error);
}

// ---- Power-on ----------------------------------------------------------------------

bool VirtualDrive::BootLocked(std::string* message) {
  // Everything a boot decides is put back to the ROM state first, so an early return below leaves
  // nothing over from the previous boot.
  const FlashGeometry g = description_.Geometry();
  mode_ = BootMode::Rom;
  firmware_.reset();
  luns_.clear();
  mpt_.clear();
  area2_presented_ = false;
  area2_base_ = 0;
  // Identity from the description, used until block 0 supplies its own. A failure before that
  // point leaves the drive showing this one; a later failure keeps the identity from block 0.
  usb_ = {description_.VendorId, description_.ProductId, description_.Manufacturer,
          description_.Product, description_.Serial};
  inquiry_ = {0, true, Padded(description_.InquiryVendor, 8),
              Padded(description_.InquiryProduct, 16), description_.RomRevision};

  const uint32_t spb = g.Area1SectorsPerBlock();
  std::vector<uint8_t> block0(size_t{spb} * kSector);
  flash_->Read(0, spb, block0.data());
  auto fail = [&](const std::string& why) {
    mode_ = BootMode::Failed;
    *message = boot_message_ = why;
    return false;
  };
  BlockZero zero;
  std::string why;
  const BootMode wanted = ParseBlockZero(block0, g, &zero, &why);
  if (wanted == BootMode::Rom) {
    *message = boot_message_ = why;
    return false;
  }
  if (wanted == BootMode::Failed) return fail(why);
  firmware_ = zero.Firmware;
  usb_ = zero.Usb;
  inquiry_ = zero.Inquiry;

  // The system records the block list leads to: SYSINFO, then the mapping table.
  uint8_t sysinfo[kSector];
  bool have_info = false;
  // The record is read only when its block lies in the first area, and counts only with its marker
  // in bytes 8 and 9. The rest of the function must look at have_info before using the buffer,
  // which is otherwise uninitialized.
  if (zero.InfoBlock && *zero.InfoBlock < g.Area1Blocks()) {
    flash_->Read(uint64_t{*zero.InfoBlock} * spb, 1, sysinfo);
    have_info = sysinfo[8] == 0x55 && sysinfo[9] == 0xAA;
  }
  uint16_t logical = have_info ? LoadBe16(sysinfo + 2) : 0;
  if (have_info && g.Area2Blocks != 0) {
    // The second area follows the first area's usable blocks in the logical sector space.
    auto usable = static_cast<uint16_t>(logical + zero.ReservedBlocks - g.Area2Blocks);
    area2_base_ = uint64_t{usable} * g.Area2SectorsPerBlock();
    area2_presented_ = true;
  }
  // Loader mode needs neither the block list nor the mapping table. The second area has been set
  // up by now, so Read10 can serve it in this mode although LunReady refuses the zones.
  if (wanted == BootMode::Loader) {
    mode_ = BootMode::Loader;
    *message = boot_message_ = "loader mode: scan code running";
    return true;
  }
  // From here on normal mode is wanted, and a missing info block, an unmarked record or a table
  // block outside the first area fails the boot.
  if (!zero.InfoBlock) return fail("no block list in the last page of block 0");
  if (!have_info) return fail("no SYSINFO record in the info block");
  uint16_t mpt_block = LoadBe16(sysinfo + 4);
  if (mpt_block >= g.Area1Blocks()) return fail("mapping table block beyond the flash");
  uint32_t entries = uint32_t{logical} + zero.ReservedBlocks;
  // Two bytes per entry, rounded up to whole sectors and held to one block: 1000 logical and 24
  // reserved blocks make 1024 entries, 2048 bytes, 4 sectors; one entry more takes a fifth sector.
  uint32_t sectors = std::min((entries * 2 + kSector - 1) / kSector, spb);
  std::vector<uint8_t> table(size_t{sectors} * kSector);
  flash_->Read(uint64_t{mpt_block} * spb, sectors, table.data());
  // Drops the entries that a table cut off at the end of its block cannot hold: 128 sectors hold
  // 32768 entries, so a larger count is brought down to that.
  entries = std::min<uint32_t>(entries, sectors * kSector / 2);
  mpt_.resize(entries);
  // The values are taken as they are. MapLogical checks an entry when it is used, so one bad entry
  // fails the accesses to its block and not the boot.
  for (uint32_t i = 0; i < entries; ++i) mpt_[i] = LoadBe16(table.data() + 2 * i);

  // The zones are filled in only on the way to normal mode, so luns_ is empty in the other modes.
  luns_ = std::move(zero.Luns);
  mode_ = BootMode::Normal;
  *message = boot_message_ = "normal mode: " + std::to_string(luns_.size()) + " zone(s) presented";
  return true;
}

// Resetting an absent drive does nothing and raises no event. The event goes out after the inner
// scope has released mutex_, so that a handler can call back into the drive without deadlock.
void VirtualDrive::Reset() {
  {
    std::lock_guard lock(mutex_);
    if (!present_) return;
    std::string message;
    BootLocked(&message);
  }
  Notify(DriveEvent::Reset);
}

// Setting the state it already has raises no event. Removal keeps the mode and identity of the
// last boot readable; arrival replaces them by booting again before the event is sent.
void VirtualDrive::SetPresent(bool present) {
  {
    std::lock_guard lock(mutex_);
    if (present_ == present) return;
    present_ = present;
    if (present) {
      std::string message;
      BootLocked(&message);  // plugging in powers the drive on
    }
  }
  Notify(present ? DriveEvent::Arrived : DriveEvent::Removed);
}

bool VirtualDrive::Present() const {
  std::lock_guard lock(mutex_);
  return present_;
}

void VirtualDrive::SetEventHandler(EventHandler handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

// The handler is copied under its lock and called outside it, so a handler may itself call
// SetEventHandler. A handler replaced at that moment can therefore still get one last event.
void VirtualDrive::Notify(DriveEvent e) {
  EventHandler h;
  {
    std::lock_guard lock(handler_mutex_);
    h = handler_;
  }
  if (h) h(e);
}

// ---- Accessors ---------------------------------------------------------------------

BootMode VirtualDrive::Mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}
std::string VirtualDrive::BootMessage() const {
  std::lock_guard lock(mutex_);
  return boot_message_;
}
UsbIdentity VirtualDrive::Identity() const {
  std::lock_guard lock(mutex_);
  return usb_;
}
InquiryIdentity VirtualDrive::Inquiry(uint8_t lun) const {
  std::lock_guard lock(mutex_);
  return InquiryLocked(lun);
}
// LUN 0 keeps the inquiry data from boot. Higher LUNs take device type and removability from their
// zone type: 133 gives type 5 and removable, 128 type 0 and removable, others type 0 and fixed.
// Vendor, product and revision are the same for all.
InquiryIdentity VirtualDrive::InquiryLocked(uint8_t lun) const {
  InquiryIdentity q = inquiry_;
  if (mode_ == BootMode::Normal && lun > 0 && lun < luns_.size()) {
    uint8_t type = luns_[lun].ZoneType;
    q.PeripheralType = type == 133 ? 5 : 0;
    q.Removable = type == 133 || type == 128;
  }
  return q;
}
// At least 1, even with no zones, because LUN 0 answers INQUIRY in every boot mode.
int VirtualDrive::LunCount() const {
  std::lock_guard lock(mutex_);
  return std::max<int>(1, static_cast<int>(luns_.size()));
}
std::vector<LunInfo> VirtualDrive::Luns() const {
  std::lock_guard lock(mutex_);
  return luns_;
}
bool VirtualDrive::MediumPresent() const {
  std::lock_guard lock(mutex_);
  return present_ && mode_ == BootMode::Normal && !luns_.empty();
}
std::optional<FirmwareInfo> VirtualDrive::Firmware() const {
  std::lock_guard lock(mutex_);
  return firmware_;
}
std::vector<uint32_t> VirtualDrive::FactoryBadBlocks() const {
  std::lock_guard lock(mutex_);
  return flash_->FactoryBadBlocks();
}
std::vector<uint32_t> VirtualDrive::GrownBadBlocks() const {
  std::lock_guard lock(mutex_);
  return flash_->GrownBadBlocks();
}
// The two lists are joined and sorted, not merged: a block that stood in both would appear twice.
std::vector<uint32_t> VirtualDrive::BadBlocks() const {
  std::lock_guard lock(mutex_);
  std::vector<uint32_t> all = flash_->FactoryBadBlocks();
  std::vector<uint32_t> grown = flash_->GrownBadBlocks();
  all.insert(all.end(), grown.begin(), grown.end());
  std::sort(all.begin(), all.end());
  return all;
}
uint32_t VirtualDrive::EraseCount(uint32_t block) const {
  std::lock_guard lock(mutex_);
  return block < flash_->Geometry().TotalBlocks() ? flash_->EraseCount(block) : 0;
}
uint64_t VirtualDrive::StoredBytes() const {
  std::lock_guard lock(mutex_);
  // An estimate: the table counts by its capacity, while heap memory held by the strings, the zone
  // list and the faults is left out.
  return sizeof(*this) + flash_->StoredBytes() + mpt_.capacity() * sizeof(uint16_t);
}

// ---- Faults and timing -------------------------------------------------------------

void VirtualDrive::AddFault(const CommandFault& fault) {
  std::lock_guard lock(mutex_);
  // The current call count is stored as the base, so NthCall counts from the moment the fault is
  // added: after 7 earlier calls, NthCall 2 fires on the 9th.
  faults_.push_back({fault, calls_[static_cast<size_t>(fault.Kind)]});
}
void VirtualDrive::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}
void VirtualDrive::SetEraseLimit(uint32_t block, uint32_t erases) {
  std::lock_guard lock(mutex_);
  if (block < flash_->Geometry().TotalBlocks()) flash_->SetEraseLimit(block, erases);
}
uint64_t VirtualDrive::CallCount(CommandKind kind) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<size_t>(kind)];
}

uint32_t VirtualDrive::LongestTransfer(CommandKind kind) const {
  std::lock_guard lock(mutex_);
  return longest_[static_cast<size_t>(kind)];
}

void VirtualDrive::SetTiming(const TimingModel& model, std::shared_ptr<HostBus> bus) {
  std::lock_guard lock(mutex_);
  timing_ = model;
  // Without a shared bus the drive gets one of its own. Account uses bus_ unchecked whenever
  // timing is on, so it may not be left null here.
  bus_ = bus ? std::move(bus) : std::make_shared<HostBus>("own");
}
void VirtualDrive::DisableTiming() {
  std::lock_guard lock(mutex_);
  timing_.reset();
}
// Read without the mutex, so progress can be watched while a command holds the lock.
uint64_t VirtualDrive::BusyNanoseconds() const { return busy_ns_.load(); }
std::shared_ptr<HostBus> VirtualDrive::Bus() const {
  std::lock_guard lock(mutex_);
  return bus_;
}

// Turns a command's work into time. With 50 us per page and 32 MB/s inward, 8 pages and 65536
// bytes give 400 us of flash and 2048 us of bus, adding 2448000 ns to busy_ns_. TimeScale affects
// the pacing alone, so with a scale of 0 the time is still counted.
void VirtualDrive::Account(const Work& w) {
  if (!timing_) return;
  const TimingModel& t = *timing_;
  double nand_us = static_cast<double>(w.PagesRead) * t.PageReadUs +
                   static_cast<double>(w.PagesProgrammed) * t.PageProgramUs +
                   static_cast<double>(w.BlocksErased) * t.BlockEraseUs;
  // MB/s is bytes per microsecond.
  double bus_us =
      static_cast<double>(w.BytesIn) / t.BusInMBps + static_cast<double>(w.BytesOut) / t.BusOutMBps;
  auto nand_ns = static_cast<uint64_t>(nand_us * 1000.0);
  auto bus_ns = static_cast<uint64_t>(bus_us * 1000.0);
  busy_ns_ += nand_ns + bus_ns;
  // The drive's own timeline holds its flash work and its transfers, one after another;
  // the bus's timeline holds the transfers of all its drives.
  auto flash = [&] {
    if (t.TimeScale > 0 && nand_ns) {
      flash_pacer_.Run(static_cast<uint64_t>(static_cast<double>(nand_ns) * t.TimeScale));
    }
  };
  auto transfer = [&] {
    if (!bus_ns) return;
    auto end = bus_->Transfer(bus_ns, t.TimeScale, flash_pacer_.FreeAt());
    if (t.TimeScale > 0) flash_pacer_.Reach(end);  // only paced work belongs on the timeline
  };
  // Data going out must cross the bus before the flash can be programmed; in the other direction
  // the flash is read first. An erase has no bytes on the bus, so its transfer returns at once.
  if (w.BytesOut) {
    transfer();
    flash();
  } else {
    flash();
    transfer();
  }
}

// Counts a page touched in part as a whole one, since the flash works by pages. With 8 sectors a
// page, 4 sectors from offset 6 cover 6 to 9, which is 9/8 - 6/8 + 1 = 2 pages. It goes block by
// block because the page size is looked up per block, and stops where a sector has no block.
uint64_t VirtualDrive::PagesTouched(uint64_t sector, uint32_t count) const {
  const FlashGeometry& g = flash_->Geometry();
  uint64_t pages = 0;
  while (count > 0) {
    uint32_t block = 0, first = 0;
    if (!g.Locate(sector, &block, &first)) break;
    uint32_t spp = g.SectorsPerPageOf(block);
    uint32_t take = std::min(count, g.SectorsPerBlock(block) - first);
    pages += (first + take - 1) / spp - first / spp + 1;
    sector += take;
    count -= take;
  }
  return pages;
}

// ---- Commands ----------------------------------------------------------------------

platform::ScsiResult VirtualDrive::Execute(const platform::ScsiRequest& r) {
  // These checks are what the handlers build on: at least 6 command bytes can be indexed, and a
  // nonzero ByteCount comes with a buffer.
  if (r.Cdb.size() < 6 || r.Cdb.size() > 16) return platform::ScsiResult::OsFailure(EINVAL);
  if (r.ByteCount > 0 && r.Buffer == nullptr) return platform::ScsiResult::OsFailure(EFAULT);
  std::unique_lock lock(mutex_);
  if (!present_) return platform::ScsiResult::OsFailure(ENODEV);
  uint64_t address = 0, span = 0;
  CommandKind kind = Classify(r.Cdb, &address, &span);
  // Counted before faults and checks, so refused and faulted commands are included, both here and
  // in the longest transfer.
  uint64_t call = ++calls_[static_cast<size_t>(kind)];
  uint32_t& longest = longest_[static_cast<size_t>(kind)];
  longest = std::max(longest, r.ByteCount);
  // Faults are tried in the order they were added, and the first that matches answers the command.
  // Such a command never reaches Dispatch, so the flash and the timing are untouched.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    const CommandFault& f = it->Fault;
    if (f.Kind != kind) continue;
    uint64_t nth = call - it->BaseCount;
    // NthCall 0 matches any call. Otherwise, with NthCall 3, a persistent fault hits the 3rd call
    // and those after it, and a one-time fault the 3rd alone.
    bool hit = f.NthCall == 0 || (f.Persistent ? nth >= f.NthCall : nth == f.NthCall);
    // A command without an address has span 0, so a fault tied to an address cannot hit it.
    if (hit && f.Address) hit = *f.Address >= address && *f.Address < address + span;
    if (!hit) continue;
    // Copied because the erase below destroys the entry that f refers to.
    CommandFault fired = f;
    if (!fired.Persistent) faults_.erase(it);
    if (fired.Timeout) {
      // The lock is released before the sleep so that other threads can use the drive while this
      // command hangs. It is not taken again, so nothing after this point may touch the drive's
      // state.
      lock.unlock();
      std::this_thread::sleep_for(fired.Delay);
      return platform::ScsiResult::OsFailure(ETIMEDOUT);
    }
    if (fired.Status != platform::kScsiCheckCondition) {
      return platform::ScsiResult::TransportFailure(fired.Status);
    }
    return platform::ScsiResult::CheckCondition(fired.SenseKey, fired.Asc, fired.Ascq);
  }
  platform::ScsiResult result;
  Work work;
  std::optional<Sense> sense = Dispatch(r, kind, &result, &work);
  // What the command changed is kept before it answers, as a controller has programmed its
  // flash by then; a folder that cannot take it is the drive's write error.
  std::string error;
  // Commit runs even after a failed command, which may have changed some blocks before it stopped.
  // The command's own sense wins over a commit error.
  if (!flash_->Commit(&error) && !sense) sense = Sense{kSenseKeyMediumError, 0x0C, 0x00};
  if (sense) {
    // CheckCondition builds a new result, so the count the handler stored has to be carried over.
    const uint32_t moved = result.Transferred;
    result = platform::ScsiResult::CheckCondition(sense->Key, sense->Asc, sense->Ascq);
    result.Transferred = moved;
  }
  // Charged for failed commands too, for the work done before the error. The mutex is still held,
  // so pacing here also delays the next command.
  Account(work);
  return result;
}

// Returns no value on success and the sense data on failure; Execute turns the latter into a check
// condition. The handlers add what they did to *work.
std::optional<VirtualDrive::Sense> VirtualDrive::Dispatch(const platform::ScsiRequest& r,
                                                          CommandKind kind,
                                                          platform::ScsiResult* result,
                                                          Work* work) {
  const Sense malformed{kSenseKeyIllegalRequest, 0x24, 0x00};
  // Apart from the two writes, commands send data to the host. The direction is compared only when
  // there are bytes to move, and not for an erase or TEST UNIT READY, which have no data phase.
  bool wants_in = kind != CommandKind::RawWrite && kind != CommandKind::Write10;
  if (r.ByteCount > 0 && kind != CommandKind::Erase && kind != CommandKind::TestUnitReady &&
      (r.Direction == platform::DataDirection::In) != wants_in) {
    return malformed;
  }
  switch (kind) {
    case CommandKind::RawRead:
      return RawRead(r, result, work);
    case CommandKind::RawWrite:
      return RawWrite(r, result, work);
    case CommandKind::Erase:
      return EraseBlocks(r, work);
    case CommandKind::ReadId:
      return ReadId(r, result);
    case CommandKind::BlockTest:
      return BlockTest(r, result, work);
    case CommandKind::Inquiry:
      return InquiryCommand(r, result);
    case CommandKind::ReadCapacity:
      return ReadCapacity(r, result);
    case CommandKind::Read10:
      return Read10(r, result, work);
    case CommandKind::Write10:
      return Write10(r, result, work);
    case CommandKind::TestUnitReady:
      return LunReady(r.Lun);
    case CommandKind::ModeSense:
      return ModeSense(r, result);
    default:
      break;
  }
  uint8_t op = r.Cdb[0];
  if (op == 0x28 || op == 0x2A || op == 0x04) return malformed;  // vendor form, unknown letter
  return Sense{kSenseKeyIllegalRequest, 0x20, 0x00};             // unknown operation code
}

// Reads raw flash sectors without the mapping table or the zones, and does not look at the boot
// mode, so it works even on a drive that failed to boot.
std::optional<VirtualDrive::Sense> VirtualDrive::RawRead(const platform::ScsiRequest& r,
                                                         platform::ScsiResult* result, Work* work) {
  const auto& c = r.Cdb;
  uint32_t count = Count16(&c[7]);
  if ((c[6] != 0x88 && c[6] != 0x11) || c[10] >= kChipPositions || count > kMaxVendorSectors) {
    return Sense{kSenseKeyIllegalRequest, 0x24, 0x00};
  }
  uint64_t sector = LoadBe32(&c[2]);
  if (sector + count > flash_->Geometry().TotalSectors()) {
    return Sense{kSenseKeyIllegalRequest, 0x21, 0};
  }
  // A buffer smaller than the request gets the start of the data: 2 sectors into 700 bytes are
  // read whole into tmp and 700 bytes copied. The pages count in full, the bus only for what was
  // moved.
  uint32_t bytes = std::min(r.ByteCount, count * kSector);
  if (bytes == count * kSector) {
    flash_->Read(sector, count, r.Buffer);
  } else if (bytes > 0) {
    std::vector<uint8_t> tmp(size_t{count} * kSector);
    flash_->Read(sector, count, tmp.data());
    std::memcpy(r.Buffer, tmp.data(), bytes);
  }
  result->Transferred = bytes;
  work->PagesRead = PagesTouched(sector, count);
  work->BytesIn = bytes;
  return std::nullopt;
}

// Programs raw sectors past the mapping and the write protection, without erasing them first.
// Rewriting block 0 or the system records has no effect on the running mode until the next boot.
std::optional<VirtualDrive::Sense> VirtualDrive::RawWrite(const platform::ScsiRequest& r,
                                                          platform::ScsiResult* result,
                                                          Work* work) {
  const auto& c = r.Cdb;
  uint32_t count = Count16(&c[7]);
  if (c[10] >= kChipPositions || count > kMaxVendorSectors) {
    return Sense{kSenseKeyIllegalRequest, 0x24, 0x00};
  }
  uint64_t sector = LoadBe32(&c[2]);
  if (sector + count > flash_->Geometry().TotalSectors()) {
    return Sense{kSenseKeyIllegalRequest, 0x21, 0};
  }
  uint32_t bytes = std::min(r.ByteCount, count * kSector);
  if (bytes == count * kSector) {
    flash_->Program(sector, count, r.Buffer);
  } else {
    // A short data phase: the rest of the sectors is programmed as 0xFF (left unchanged).
    std::vector<uint8_t> tmp(size_t{count} * kSector, 0xFF);
    if (bytes) std::memcpy(tmp.data(), r.Buffer, bytes);
    flash_->Program(sector, count, tmp.data());
  }
  result->Transferred = bytes;
  work->PagesProgrammed = PagesTouched(sector, count);
  work->BytesOut = bytes;
  return std::nullopt;
}

std::optional<VirtualDrive::Sense> VirtualDrive::EraseBlocks(const platform::ScsiRequest& r,
                                                             Work* work) {
  const auto& c = r.Cdb;
  if (c[10] >= kChipPositions) return Sense{kSenseKeyIllegalRequest, 0x24, 0x00};
  uint32_t first = LoadBe16(&c[3]);
  uint32_t count = Count16(&c[7]);
  // The whole range is checked before the first erase, so a refused command leaves the flash as it
  // was.
  if (uint64_t{first} + count > flash_->Geometry().TotalBlocks()) {
    return Sense{kSenseKeyIllegalRequest, 0x21, 0x00};
  }
  for (uint32_t b = first; b < first + count; ++b) flash_->Erase(b);
  work->BlocksErased = count;
  return std::nullopt;
}

std::optional<VirtualDrive::Sense> VirtualDrive::ReadId(const platform::ScsiRequest& r,
                                                        platform::ScsiResult* result) {
  uint8_t chip = r.Cdb[6];
  if (chip >= kChipPositions) return Sense{kSenseKeyIllegalRequest, 0x24, 0x00};
  ChipId id = description_.IdAt(chip);
  uint32_t bytes = std::min<uint32_t>(r.ByteCount, 8);
  // Without a data phase the buffer is null, and memcpy must not see it even for 0 bytes.
  if (bytes) std::memcpy(r.Buffer, id.data(), bytes);
  result->Transferred = bytes;
  return std::nullopt;
}

std::optional<VirtualDrive::Sense> VirtualDrive::BlockTest(const platform::ScsiRequest& r,
                                                           platform::ScsiResult* result,
                                                           Work* work) {
  // Only the scan code knows the block test; the ROM and the production code do not.
  if (mode_ != BootMode::Loader) return Sense{kSenseKeyIllegalRequest, 0x20, 0x00};
  // Destroys what the blocks held: each one is erased and filled with a pattern, and answers with
  // one status byte, 0x88 for a good block and 0x00 for a bad one.
  const auto& c = r.Cdb;
  uint8_t code = c[3];
  uint32_t first = LoadBe16(&c[4]);
  uint32_t count = c[8];
  uint8_t seed = c[10];
  if (code != 0x88 && code != 0x11) return Sense{kSenseKeyIllegalRequest, 0x24, 0x00};
  const FlashGeometry& g = flash_->Geometry();
  // Only the first block has to exist. Blocks past the end of the flash get status 0x00, so a scan
  // may overrun without an error. A count of 0 tests nothing.
  if (first >= g.TotalBlocks()) return Sense{kSenseKeyIllegalRequest, 0x21, 0x00};
  uint32_t bytes = std::min(r.ByteCount, count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t block = first + i;
    uint8_t status = 0x00;  // no such block
    if (block < g.TotalBlocks()) {
      flash_->Erase(block);
      flash_->FillPattern(block, code, seed);
      // Asked after the erase and the fill, so that a block these turn bad is reported as bad in
      // the same test.
      status = flash_->IsBad(block) ? 0x00 : 0x88;
      uint32_t pages = g.SectorsPerBlock(block) / g.SectorsPerPageOf(block);
      work->BlocksErased += 1;
      work->PagesProgrammed += pages;
      work->PagesRead += pages;
    }
    // A short buffer limits the statuses returned, not the blocks tested.
    if (i < bytes) r.Buffer[i] = status;
  }
  result->Transferred = bytes;
  work->BytesIn = bytes;
  return std::nullopt;
}

std::optional<VirtualDrive::Sense> VirtualDrive::InquiryCommand(const platform::ScsiRequest& r,
                                                                platform::ScsiResult* result) {
  const auto& c = r.Cdb;
  if (c[1] & 0x01) {
    return Sense{kSenseKeyIllegalRequest, 0x24, 0x00};  // no vital product data pages
  }
  uint8_t data[36] = {};
  // The same minimum as LunCount, so LUN 0 gets a real answer in every boot mode, and numbers
  // above the last zone get 0x7F with the other bytes zero.
  int luns = std::max<int>(1, static_cast<int>(luns_.size()));
  if (r.Lun >= luns) {
    data[0] = 0x7F;  // no logical unit here
  } else {
    InquiryIdentity q = InquiryLocked(r.Lun);
    data[0] = q.PeripheralType;
    data[1] = q.Removable ? 0x80 : 0x00;
    data[2] = 2;
    data[3] = 2;
    // Counts the bytes that follow this one: 36 in all less the first 5.
    data[4] = 31;
    std::memcpy(data + 8, Padded(q.Vendor, 8).data(), 8);
    std::memcpy(data + 16, Padded(q.Product, 16).data(), 16);
    std::memcpy(data + 32, Padded(q.Revision, 4).data(), 4);
  }
  uint32_t alloc = (uint32_t{c[3]} << 8) | c[4];
  // The smallest of the host's buffer, the allocation length in the command and the reply itself;
  // a shorter reply is normal and not an error.
  uint32_t bytes = std::min({r.ByteCount, alloc, uint32_t{sizeof data}});
  if (bytes) std::memcpy(r.Buffer, data, bytes);
  result->Transferred = bytes;
  return std::nullopt;
}

// A missing LUN is reported before a missing medium, so that without zones only LUN 0 answers "not
// ready". When this returns no sense, luns_[lun] is a valid element; the callers index it on that
// promise.
std::optional<VirtualDrive::Sense> VirtualDrive::LunReady(uint8_t lun) const {
  if (lun >= std::max<size_t>(1, luns_.size())) return Sense{kSenseKeyIllegalRequest, 0x25, 0x00};
  if (mode_ != BootMode::Normal || luns_.empty()) return Sense{kSenseKeyNotReady, 0x3A, 0x00};
  return std::nullopt;
}

std::optional<VirtualDrive::Sense> VirtualDrive::ReadCapacity(const platform::ScsiRequest& r,
                                                              platform::ScsiResult* result) {
  if (auto s = LunReady(r.Lun)) return s;
  uint8_t data[8];
  // The reply carries the address of the last sector, not the count: a zone of 2048 sectors
  // answers 2047. Larger values than 32 bits can hold are given as 0xFFFFFFFF.
  uint64_t last = luns_[r.Lun].Sectors - 1;
  StoreBe32(data, static_cast<uint32_t>(std::min<uint64_t>(last, 0xFFFFFFFFu)));
  StoreBe32(data + 4, kSector);
  uint32_t bytes = std::min<uint32_t>(r.ByteCount, 8);
  if (bytes) std::memcpy(r.Buffer, data, bytes);
  result->Transferred = bytes;
  return std::nullopt;
}

// Turns a zone's sector into a raw one through the mapping table. With 256 sectors a block, a zone
// starting at 512 and lba 10, the logical sector is 522, so entry 2 and offset 10; if that entry
// is 40, the raw sector is 10250. The result holds only up to the end of its block, as the next
// logical block may lie anywhere. An entry outside the first area counts as unmapped.
bool VirtualDrive::MapLogical(const LunInfo& lun, uint64_t lba, uint64_t* raw) const {
  const FlashGeometry& g = flash_->Geometry();
  uint32_t spb = g.Area1SectorsPerBlock();
  uint64_t logical = lun.FirstLogicalSector + lba;
  uint64_t index = logical / spb;
  if (index >= mpt_.size() || mpt_[index] >= g.Area1Blocks()) return false;
  *raw = uint64_t{mpt_[index]} * spb + logical % spb;
  return true;
}

std::optional<VirtualDrive::Sense> VirtualDrive::Read10(const platform::ScsiRequest& r,
                                                        platform::ScsiResult* result, Work* work) {
  const auto& c = r.Cdb;
  uint64_t lba = LoadBe32(&c[2]);
  uint32_t count = LoadBe16(&c[7]);
  const FlashGeometry& g = flash_->Geometry();
  uint32_t bytes = std::min(r.ByteCount, count * kSector);
  std::vector<uint8_t> tmp;
  uint8_t* out = r.Buffer;
  // The flash is read in whole sectors, so a buffer too small for them is served from a temporary
  // one and the start copied at the end.
  if (bytes < count * kSector) {
    tmp.resize(size_t{count} * kSector);
    out = tmp.data();
  }
  // Tested before LunReady, because this view is also there in loader mode, when no zone is ready.
  if (r.Lun == 0 && area2_presented_ && lba >= area2_base_) {
    // The second area, block after block, behind the first area's logical sectors.
    uint64_t raw = g.Area1Sectors() + (lba - area2_base_);
    if (raw + count > g.TotalSectors()) return Sense{kSenseKeyIllegalRequest, 0x21, 0x00};
    flash_->Read(raw, count, out);
    work->PagesRead = PagesTouched(raw, count);
  } else {
    if (auto s = LunReady(r.Lun)) return s;
    const LunInfo& lun = luns_[r.Lun];
    if (lba + count > lun.Sectors) return Sense{kSenseKeyIllegalRequest, 0x21, 0x00};
    uint32_t spb = g.Area1SectorsPerBlock();
    uint32_t done = 0;
    while (done < count) {
      uint64_t raw = 0;
      if (!MapLogical(lun, lba + done, &raw)) return Sense{kSenseKeyMediumError, 0x11, 0x00};
      // Stops at the block's end: 20 sectors from offset 250 of a 256-sector block are read as 6,
      // then 14 after a new lookup. If that lookup fails, the command ends without a transfer
      // count, though the pages already read stay in *work.
      uint32_t take = std::min<uint32_t>(count - done, spb - static_cast<uint32_t>(raw % spb));
      flash_->Read(raw, take, out + size_t{done} * kSector);
      work->PagesRead += PagesTouched(raw, take);
      done += take;
    }
  }
  if (out != r.Buffer && bytes) std::memcpy(r.Buffer, out, bytes);
  result->Transferred = bytes;
  work->BytesIn = bytes;
  return std::nullopt;
}

std::optional<VirtualDrive::Sense> VirtualDrive::Write10(const platform::ScsiRequest& r,
                                                         platform::ScsiResult* result, Work* work) {
  const auto& c = r.Cdb;
  uint64_t lba = LoadBe32(&c[2]);
  // The second area's view is for reading back only.
  if (r.Lun == 0 && area2_presented_ && lba >= area2_base_) {
    return Sense{kSenseKeyDataProtect, 0x27, 0x00};
  }
  // The zone must be ready before luns_ is indexed, and protection and range are settled before
  // the first sector changes. A mapping failure later in the loop leaves the earlier blocks
  // written.
  if (auto s = LunReady(r.Lun)) return s;
  const LunInfo& lun = luns_[r.Lun];
  if (lun.WriteProtected) return Sense{kSenseKeyDataProtect, 0x27, 0x00};
  uint32_t count = LoadBe16(&c[7]);
  if (lba + count > lun.Sectors) return Sense{kSenseKeyIllegalRequest, 0x21, 0x00};
  const FlashGeometry& g = flash_->Geometry();
  uint32_t spb = g.Area1SectorsPerBlock();
  uint32_t bytes = std::min(r.ByteCount, count * kSector);
  // The modelled firmware keeps which pages of its blocks are written. A whole block is
  // erased and programmed; pages still erased are programmed where they are; anything else
  // rewrites its block: read, merge, erase, program.
  std::vector<uint8_t> staged;
  uint32_t done = 0;
  while (done < count) {
    uint64_t raw = 0;
    if (!MapLogical(lun, lba + done, &raw)) {
      return Sense{kSenseKeyMediumError, 0x0C, 0x00};  // write error
    }
    uint32_t at = static_cast<uint32_t>(raw % spb);
    uint64_t block_start = raw - at;
    uint32_t take = std::min(count - done, spb - at);
    size_t from = size_t{done} * kSector;
    size_t n = size_t{take} * kSector;
    // How much of this piece the buffer really holds. For 2 sectors and 700 bytes, have is 700 of
    // 1024 and the other 324 become 0xFF; a piece wholly beyond the buffer has 0. The comparison
    // keeps the subtraction from wrapping.
    size_t have = from < bytes ? std::min<size_t>(n, bytes - from) : 0;
    const uint8_t* src = r.Buffer + from;
    if (have < n) {  // a short buffer: the rest of the sectors as erased
      staged.assign(n, 0xFF);
      if (have) std::memcpy(staged.data(), src, have);
      src = staged.data();
    }
    // A piece as long as a block can only start at offset 0, so nothing in the block needs saving
    // before the erase.
    if (take == spb) {
      flash_->Erase(static_cast<uint32_t>(block_start / spb));
      flash_->Program(block_start, spb, src);
      work->BlocksErased += 1;
      work->PagesProgrammed += g.PagesPerBlock;
    } else if (flash_->PagesErased(raw, take)) {
      // Programming can go ahead without an erase because these pages are still blank, which
      // spares the block a wear cycle.
      flash_->Program(raw, take, src);
      work->PagesProgrammed += PagesTouched(raw, take);
    } else {
      // The whole block is read before the erase, since that wipes the neighbouring sectors too;
      // they are programmed back along with the new data.
      std::vector<uint8_t> block(size_t{spb} * kSector);
      flash_->Read(block_start, spb, block.data());
      std::memcpy(block.data() + size_t{at} * kSector, src, n);
      flash_->Erase(static_cast<uint32_t>(block_start / spb));
      flash_->Program(block_start, spb, block.data());
      work->PagesRead += g.PagesPerBlock;
      work->BlocksErased += 1;
      work->PagesProgrammed += g.PagesPerBlock;
    }
    done += take;
  }
  result->Transferred = bytes;
  work->BytesOut = bytes;
  return std::nullopt;
}

std::optional<VirtualDrive::Sense> VirtualDrive::ModeSense(const platform::ScsiRequest& r,
                                                           platform::ScsiResult* result) {
  // Has to come first: the write-protect flag is read from luns_[r.Lun], which exists only once
  // LunReady has passed.
  if (auto s = LunReady(r.Lun)) return s;
  const auto& c = r.Cdb;
  uint8_t wp = luns_[r.Lun].WriteProtected ? 0x80 : 0x00;
  uint8_t data[8] = {};
  uint32_t size = 0, alloc = 0;
  if (c[0] == 0x1A) {
    data[0] = 3;  // mode data length after this byte: header only
    data[2] = wp;
    size = 4;
    alloc = c[4];
  } else {
    // The allocation length of the long form sits in bytes 7 and 8, which a shorter command does
    // not have.
    if (r.Cdb.size() < 10) return Sense{kSenseKeyIllegalRequest, 0x24, 0x00};
    // The long form's length field is two bytes wide and does not count itself, so the 8-byte
    // header gives 6. The write-protect bit moves to byte 3.
    data[1] = 6;
    data[3] = wp;
    size = 8;
    alloc = LoadBe16(&c[7]);
  }
  uint32_t bytes = std::min({r.ByteCount, alloc, size});
  if (bytes) std::memcpy(r.Buffer, data, bytes);
  result->Transferred = bytes;
  return std::nullopt;
}

}  // namespace tamblin::sim
