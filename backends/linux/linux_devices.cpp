/*
 * Follows SCSI units on USB through udev and serves them to the station as lettered drives reached
 * over their sg nodes. One thread owns the udev objects: it enumerates, listens for events and
 * runs posted tasks, while other threads look units up under mutex_. An event goes through
 * Consider and ProbeUnit to AttachUnit, or through Removed to DetachUnit, and the listener is told
 * once mutex_ is released. Handles refer to a unit by its SCSI path and plug number, so they go
 * dead when it leaves, even if a unit returns at the same path.
 */
#include "backends/linux/linux_devices.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backends/linux/mountinfo.h"

namespace tamblin::platform {

namespace {

constexpr uint32_t kQueryTimeoutSeconds = 5;

// Cuts the padding of fixed-width INQUIRY fields and the newline of sysfs values; a text of blanks
// becomes empty.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\0')) {
    text.pop_back();
  }
  std::size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  return text.substr(start);
}

// A missing attribute reads as empty, which the number conversions in ProbeUnit turn into 0.
std::string Attr(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  return value ? std::string(value) : std::string();
}

std::string Text(const char* value) { return value ? std::string(value) : std::string(); }

// Reads to the end of the stream instead of asking for a size, which proc and sysfs files do not
// report truly. An unreadable file gives an empty text.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The device numbers, nodes and holders of a disk and its partitions, from sysfs.
struct BlockPart {
  std::string Name;
  // 0:0 stands for numbers that could not be read; DiskInUse then goes by the node alone.
  uint32_t Major = 0;
  uint32_t Minor = 0;
  std::string Node;
  // Kernel names of the devices stacked on this one, such as "dm-0".
  std::vector<std::string> Holders;
};

// The disk itself comes first, then each subdirectory that has a "partition" entry: for sdb that
// is sdb, then sdb1, sdb2 and so on as the directory lists them.
std::vector<BlockPart> PartsOf(const std::filesystem::path& disk) {
  std::vector<std::filesystem::path> dirs = {disk};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(disk, ec)) {
    if (std::filesystem::exists(entry.path() / "partition", ec)) dirs.push_back(entry.path());
  }
  std::vector<BlockPart> parts;
  for (const auto& dir : dirs) {
    BlockPart part;
    part.Name = dir.filename().string();
    unsigned major = 0;
    unsigned minor = 0;
    if (std::sscanf(Slurp(dir / "dev").c_str(), "%u:%u", &major, &minor) == 2) {
      part.Major = major;
      part.Minor = minor;
    }
    std::istringstream uevent(Slurp(dir / "uevent"));
    for (std::string line; std::getline(uevent, line);) {
      if (line.rfind("DEVNAME=", 0) != 0) continue;
      const std::string name = line.substr(8);
      // The kernel gives the name relative to /dev, so "sdb1" becomes "/dev/sdb1"; an absolute
      // name is kept.
      part.Node = name.rfind('/', 0) == 0 ? name : "/dev/" + name;
    }
    if (part.Node.empty()) part.Node = "/dev/" + part.Name;
    // With the error code given, a missing holders directory is an empty range and not an
    // exception.
    for (const auto& holder : std::filesystem::directory_iterator(dir / "holders", ec)) {
      part.Holders.push_back(holder.path().filename().string());
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

// Whether a mount source names the device node `node`, also through links.
bool SameNode(const std::string& source, const std::string& node) {
  if (source == node) return true;
  // Sources such as "tmpfs" or "proc" are no paths; resolving them would look in the current
  // directory.
  if (source.rfind("/dev/", 0) != 0) return false;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(source, ec);
  return !ec && resolved == std::filesystem::path(node);
}

// INQUIRY's vendor, product and revision.
struct InquiryText {
  std::string Vendor, Product, Revision;
};

// INQUIRY on `lun`, sent by `send` (the sg node itself, or an open handle).
std::optional<InquiryText> Inquiry(const std::function<ScsiResult(const ScsiRequest&)>& send,
                                   uint8_t lun = 0) {
  // Byte 4 is the allocation length: 36 bytes end exactly behind the revision field.
  const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
  uint8_t data[36] = {};
  ScsiRequest r;
  r.Cdb = cdb;
  r.Direction = DataDirection::In;
  r.Buffer = data;
  r.ByteCount = sizeof data;
  r.Lun = lun;
  r.TimeoutSeconds = kQueryTimeoutSeconds;
  const ScsiResult result = send(r);
  // A shorter reply would leave zeros in the fields and pass for a drive with empty names.
  if (result.Category != ScsiCategory::Good || result.Transferred < sizeof data) {
    return std::nullopt;
  }
  auto field = [&](int at, int n) {
    return Trim(std::string(reinterpret_cast<const char*>(data + at), static_cast<std::size_t>(n)));
  };
  // The standard INQUIRY layout: vendor in bytes 8 to 15, product in 16 to 31, revision in 32 to
  // 35.
  return InquiryText{field(8, 8), field(16, 16), field(32, 4)};
}

std::optional<InquiryText> Inquiry(const SgIoctl& ioctl, int fd) {
  return Inquiry([&](const ScsiRequest& r) { return SgExecute(ioctl, fd, r); });
}

}  // namespace

// Packs the numbers with the low 8 bits of the minor at the bottom, 12 bits of major above them
// and the rest of the minor from bit 20 on. 8:16 gives 0x810; 8:272 gives 0x100810, as the minor's
// 0x100 moves to 0x100000.
uint32_t EncodeDeviceNumber(uint32_t major, uint32_t minor) {
  return (minor & 0xFFu) | ((major & 0xFFFu) << 8) | ((minor & ~0xFFu) << 12);
}

// Returns the first reason found, or empty when the disk is free. The reason is worded to follow
// "it", as Refuse logs it. Partitions are checked with the disk, since writing to the disk would
// destroy what is mounted from them.
std::string DiskInUse(const std::string& block_syspath, const std::string& mountinfo,
                      const std::string& swaps) {
  const std::vector<MountEntry> mounts = ParseMountInfo(mountinfo);
  const std::vector<std::string> swap_names = ParseSwaps(swaps);
  for (const BlockPart& part : PartsOf(block_syspath)) {
    for (const MountEntry& m : mounts) {
      // By device number, and by source: btrfs lists its mounts under a device number of its
      // own, and a source may be a link such as /dev/disk/by-uuid/...
      const bool by_number =
          (part.Major || part.Minor) && m.Major == part.Major && m.Minor == part.Minor;
      if (by_number || SameNode(m.Source, part.Node)) {
        return "holds a mounted file system (" + part.Name + " on " + m.MountPoint + ")";
      }
    }
    for (const std::string& name : swap_names) {
      if (name == part.Node) return "holds an active swap area (" + name + ")";
    }
    // A file system on an encrypted or LVM volume is mounted from the mapped device, so the mount
    // test above does not see this disk; its holder does.
    if (!part.Holders.empty()) {
      return "is in use by " + part.Holders.front() + " (stacked on " + part.Name + ")";
    }
  }
  return {};
}

// Runs when the last owner lets go, either the handle table or a command still under way, so a
// descriptor is never closed beneath a running ioctl.
LinuxDevices::HandleState::~HandleState() {
  for (const auto& [lun, fd] : Fds) Closer(fd);
}

// Functions the caller left empty are filled with the real system calls. The USB calls are taken
// from options_, because the parameter has already been moved from.
LinuxDevices::LinuxDevices(LinuxDevicesOptions options)
    : options_(std::move(options)),
      resetter_(options_.Usb ? std::move(options_.Usb) : MakeLibusbCalls()) {
  if (!options_.OpenNode) {
    options_.OpenNode = [](const std::string& node, int* error) {
      // Close-on-exec keeps child processes from inheriting the node and holding it open after the
      // handle is closed.
      const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) *error = errno;
      return fd;
    };
  }
  if (!options_.CloseNode) options_.CloseNode = [](int fd) { ::close(fd); };
  if (!options_.Ioctl) options_.Ioctl = RealSgIoctl;
  if (!options_.Log) {
    options_.Log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }
}

// Tasks already queued still run before the thread ends, because Run looks at stopping_ only once
// its queue is empty.
LinuxDevices::~LinuxDevices() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(tasks_mutex_);
      stopping_ = true;
    }
    // An empty task, posted just to wake the thread out of its poll.
    Post([] {});
    thread_.join();
  }
  // Only after the join: Run polls this descriptor until it ends.
  if (wake_fd_ >= 0) ::close(wake_fd_);
  handles_.clear();
}

void LinuxDevices::LogLine(const std::string& line) const { options_.Log("linux drives: " + line); }

std::string LinuxDevices::ReadFile(const std::string& path) const { return Slurp(path); }

// Starts the thread and returns once it has gone through the drives already present, so they are
// bound and announced by then. A call while the thread runs does nothing and succeeds.
bool LinuxDevices::Attach(std::string* error) {
  if (thread_.joinable()) return true;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    if (error) *error = "cannot make an eventfd";
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  std::unique_lock lock(tasks_mutex_);
  // ready_ is set on success and on failure alike; start_error_ tells which it was.
  tasks_cv_.wait(lock, [this] { return ready_; });
  if (!start_error_.empty()) {
    lock.unlock();
    thread_.join();
    if (error) *error = start_error_;
    return false;
  }
  return true;
}

// The thread's body. libudev objects must not be shared between threads, so udev_ and monitor_ are
// used here alone, and work that needs them comes in through Post.
void LinuxDevices::Run() {
  auto started = [this](std::string error) {
    std::lock_guard lock(tasks_mutex_);
    ready_ = true;
    start_error_ = std::move(error);
    tasks_cv_.notify_all();
  };
  udev_ = udev_new();
  // The "udev" source delivers events after udevd has applied its rules, so a node's access rights
  // are already set when its event arrives; the "kernel" source would be too early.
  if (udev_) monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  // Both subsystems are followed because a unit needs its disk and its sg node, and either may
  // appear last. The filters are added before receiving starts so that they hold from the first
  // event.
  if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", "disk") < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, "scsi_generic", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
    monitor_ = nullptr;
    udev_ = nullptr;
    started("cannot follow udev's device events (is systemd-udevd running?)");
    return;
  }
  // Fourteen drives plugged at once send a burst of events; a larger buffer keeps them (the
  // size is a wish: without the right to force it the system's limit applies).
  udev_monitor_set_receive_buffer_size(monitor_, 8 * 1024 * 1024);
  // The monitor runs before the enumeration, so nothing that arrives meanwhile is missed;
  // what both report is handled once.
  if (udev_enumerate* e = udev_enumerate_new(udev_)) {
    udev_enumerate_add_match_subsystem(e, "block");
    // Leaves partitions out; CD-ROM drives count as disks here.
    udev_enumerate_add_match_property(e, "DEVTYPE", "disk");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
      if (udev_device* d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry))) {
        Consider(d);
        udev_device_unref(d);
      }
    }
    udev_enumerate_unref(e);
  }
  // An empty error means success and lets Attach return.
  started("");

  int monitor_fd = udev_monitor_get_fd(monitor_);
  for (;;) {
    pollfd fds[2] = {{monitor_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // An interrupted poll leaves both revents at 0, so the loop just goes round again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    // Readable events are handled first, even when an error is flagged along with them.
    if (fds[0].revents & POLLIN) {
      DrainMonitor();
    } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // Watched no longer (poll ignores a negative descriptor) rather than spun on.
      LogLine("udev's event socket failed: drives that arrive or leave from now on go unseen");
      monitor_fd = -1;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      // One read sets the eventfd back to zero however many posts raised it, so the loop below has
      // to empty the whole queue.
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
      for (;;) {
        std::function<void()> task;
        {
          std::lock_guard lock(tasks_mutex_);
          if (tasks_.empty()) break;
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        // Runs without tasks_mutex_, so other threads can post meanwhile and the task may post
        // too.
        task();
        std::lock_guard lock(tasks_mutex_);
        // Counted after the task has returned: Settle relies on a counted task being finished.
        ++tasks_done_;
        tasks_cv_.notify_all();
      }
      std::lock_guard lock(tasks_mutex_);
      if (stopping_) break;
    }
  }
  udev_monitor_unref(monitor_);
  udev_unref(udev_);
  monitor_ = nullptr;
  udev_ = nullptr;
}

// Handles events until udev has no more waiting. Other actions, such as "bind", are passed over.
void LinuxDevices::DrainMonitor() {
  while (udev_device* d = udev_monitor_receive_device(monitor_)) {
    const std::string action = Text(udev_device_get_action(d));
    if (action == "add" || action == "change") {
      Consider(d);
    } else if (action == "remove") {
      Removed(d);
    }
    udev_device_unref(d);
  }
}

// The task is queued before the eventfd is raised, so the thread finds it when it wakes. The count
// grows under the same lock, in step with the queue.
void LinuxDevices::Post(std::function<void()> task) {
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
    ++tasks_posted_;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// Returns once the events that had reached the socket and the tasks posted so far are handled. It
// must not be called on the device thread, which includes a listener called from there: its own
// task could not finish and the wait would not end.
void LinuxDevices::Settle() {
  if (!thread_.joinable()) return;
  Post([this] { DrainMonitor(); });
  std::unique_lock lock(tasks_mutex_);
  // Read after the post, so it covers this task and those queued before it. With 7 posted in all,
  // it waits until 7 are done.
  const uint64_t target = tasks_posted_;
  tasks_cv_.wait(lock, [&] { return tasks_done_ >= target; });
}

// Takes a disk or an sg node and climbs to the SCSI unit both belong to. The first of the two to
// appear usually finds the unit incomplete, and the event of the second one binds it.
void LinuxDevices::Consider(udev_device* device) {
  const std::string subsystem = Text(udev_device_get_subsystem(device));
  if (subsystem == "block" && Text(udev_device_get_devtype(device)) != "disk") return;
  udev_device* scsi = udev_device_get_parent_with_subsystem_devtype(device, "scsi", "scsi_device");
  if (!scsi) return;  // not a SCSI unit (NVMe, virtio, loop ...): never a station drive
  {
    // A bound unit stays as it is on change events (a medium changed, the kernel re-read a
    // partition table): it leaves when its disk or sg node goes.
    std::lock_guard lock(mutex_);
    if (units_.count(Text(udev_device_get_syspath(scsi)))) return;
  }
  Unit unit;
  if (ProbeUnit(scsi, &unit)) AttachUnit(std::move(unit));
}

// Change events can bring the same refused disk here again and again; it is logged once for each
// reason, and again when the reason changes.
void LinuxDevices::Refuse(const std::string& syspath, const std::string& name,
                          const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    auto it = refused_.find(syspath);
    if (it != refused_.end() && it->second == reason) return;
    refused_[syspath] = reason;
  }
  LogLine("not binding " + name + ": it " + reason);
}

// Fills the unit from sysfs and decides whether it may be bound. An incomplete unit returns false
// silently, as a later event may complete it; a unit that is off USB or in use is refused with a
// log line. Path, letter and plug number are left to AttachUnit.
bool LinuxDevices::ProbeUnit(udev_device* scsi, Unit* unit) {
  unit->ScsiSyspath = Text(udev_device_get_syspath(scsi));
  const std::string address = Text(udev_device_get_sysname(scsi));  // host:channel:target:lun
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  // "6:0:0:1" splits into target "6:0:0" and LUN 1; units of one drive share the target.
  unit->Target = address.substr(0, colon);
  unit->Lun = static_cast<uint8_t>(std::strtoul(address.c_str() + colon + 1, nullptr, 10));

  // Its disk or CD-ROM and its sg node; a unit is complete with both.
  std::string block_name;
  uint32_t number = 0;
  for (const char* subsystem : {"block", "scsi_generic"}) {
    udev_enumerate* e = udev_enumerate_new(udev_);
    udev_enumerate_add_match_subsystem(e, subsystem);
    udev_enumerate_add_match_parent(e, scsi);
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
      udev_device* d = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
      if (!d) continue;
      // The parent match also yields the disk's partitions, which the device type keeps out.
      if (std::string(subsystem) == "block" && Text(udev_device_get_devtype(d)) == "disk" &&
          unit->BlockSyspath.empty()) {
        unit->BlockSyspath = Text(udev_device_get_syspath(d));
        block_name = Text(udev_device_get_sysname(d));
        const dev_t devnum = udev_device_get_devnum(d);
        number = EncodeDeviceNumber(major(devnum), minor(devnum));
      } else if (std::string(subsystem) == "scsi_generic" && unit->SgNode.empty()) {
        unit->SgNode = Text(udev_device_get_devnode(d));
      }
      udev_device_unref(d);
    }
    udev_enumerate_unref(e);
  }
  if (unit->BlockSyspath.empty() || unit->SgNode.empty()) return false;
  unit->Number = number;
  unit->MaxSectorsKb = static_cast<uint32_t>(
      std::strtoul(ReadFile(unit->BlockSyspath + "/queue/max_sectors_kb").c_str(), nullptr, 10));
  // 5 is the SCSI device type of CD-ROM drives.
  unit->CdRom = block_name.rfind("sr", 0) == 0 || Trim(Attr(scsi, "type")) == "5";

  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(scsi, "usb", "usb_device");
  if (!usb) {
    Refuse(unit->ScsiSyspath, block_name, "is not on USB");
    return false;
  }
  // Checked before the unit is bound, so a disk the system uses gets no letter and cannot be
  // opened through this class.
  const std::string in_use =
      DiskInUse(unit->BlockSyspath, ReadFile(options_.MountInfoPath), ReadFile(options_.SwapsPath));
  if (!in_use.empty()) {
    Refuse(unit->ScsiSyspath, block_name, in_use);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    // Forgets an earlier refusal, so that a new one is logged even if its reason is the same.
    refused_.erase(unit->ScsiSyspath);
  }
  unit->UsbSyspath = Text(udev_device_get_syspath(usb));
  // The kernel names a USB device by its port chain, such as "1-1.4"; the name stays with the
  // socket.
  unit->Plug.Port = Text(udev_device_get_sysname(usb));
  unit->Plug.Bus = static_cast<uint8_t>(std::strtoul(Attr(usb, "busnum").c_str(), nullptr, 10));
  unit->Plug.Address = static_cast<uint8_t>(std::strtoul(Attr(usb, "devnum").c_str(), nullptr, 10));
  // sysfs writes the IDs in hexadecimal, the bus and device numbers above in decimal.
  unit->Plug.VendorId =
      static_cast<uint16_t>(std::strtoul(Attr(usb, "idVendor").c_str(), nullptr, 16));
  unit->Plug.ProductId =
      static_cast<uint16_t>(std::strtoul(Attr(usb, "idProduct").c_str(), nullptr, 16));
  // The raw serial: udev's ID_SERIAL_SHORT replaces characters.
  unit->Serial = Trim(Attr(usb, "serial"));
  unit->Vendor = Trim(Attr(scsi, "vendor"));
  unit->Product = Trim(Attr(scsi, "model"));
  unit->Revision = Trim(Attr(scsi, "rev"));
  return true;
}

// Gives the unit its path, letter and plug number and stores it. Events are gathered under mutex_
// and sent after it is released, so that a listener can query or open the drive while handling
// them.
void LinuxDevices::AttachUnit(Unit unit) {
  std::vector<DeviceEvent> events;
  {
    std::lock_guard lock(mutex_);
    auto it = units_.find(unit.ScsiSyspath);
    if (it != units_.end()) {
      // Unchanged nodes mean the same unit: it keeps its letter and its open handles. Otherwise
      // the old entry leaves first, with its own removal event.
      const Unit& old = it->second;
      if (old.BlockSyspath == unit.BlockSyspath && old.SgNode == unit.SgNode &&
          old.Number == unit.Number && old.UsbSyspath == unit.UsbSyspath) {
        return;  // seen already (enumeration and monitor, or a change event)
      }
      if (old.Letter) {
        events.push_back({DeviceEventKind::Removal, 1u << (old.Letter - 'A')});
        letters_.Free(old.Letter);
      }
      units_.erase(it);
    }
    bool taken = false;
    for (const auto& [path, other] : units_) {
      // Units of the same USB device share its serial and do not count as a clash. Of two drives
      // with equal names and serials, the one bound first keeps the serial in its path, and the
      // later one is named by its port.
      taken = taken || (other.UsbSyspath != unit.UsbSyspath && other.Vendor == unit.Vendor &&
                        other.Product == unit.Product && other.Serial == unit.Serial);
    }
    unit.Path = UsbStorPath(unit.CdRom, unit.Vendor, unit.Product, unit.Revision,
                            DriveInstance(unit.Serial, unit.Plug.Port, taken), unit.Lun);
    const std::string lun = "/" + std::to_string(unit.Lun);
    // The identity key comes before the port key, so a known drive keeps its letter in another
    // socket, while an unknown one tends to get the letter its socket had. The LUN at the end, as
    // in "port:1-1.4/0", keeps the units of one drive apart.
    std::vector<std::string> keys;
    if (SerialUsable(unit.Serial) && !taken) {
      char ids[16];
      std::snprintf(ids, sizeof ids, "%04x:%04x:", unit.Plug.VendorId, unit.Plug.ProductId);
      keys.push_back("id:" + std::string(ids) + unit.Serial + lun);
    }
    keys.push_back("port:" + unit.Plug.Port + lun);
    unit.Letter = letters_.Take(keys);
    // A new number for every binding is what makes handles from an earlier one stale.
    unit.Plugged = next_plug_++;
    pending_resets_.erase(unit.Plug.Port);
    // A unit past Z: is stored all the same and can be opened by path, but no arrival is
    // announced, since the event carries only a letter mask. E: is bit 4, mask 16.
    if (unit.Letter) events.push_back({DeviceEventKind::Arrival, 1u << (unit.Letter - 'A')});
    units_[unit.ScsiSyspath] = std::move(unit);
  }
  for (const DeviceEvent& e : events) Notify(e);
}

// Does nothing for a unit that has already left, so the removals of a unit's disk and sg node lead
// to one event. Handles stay in the table and fail from now on.
void LinuxDevices::DetachUnit(const std::string& scsi_syspath) {
  char letter = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = units_.find(scsi_syspath);
    if (it == units_.end()) return;
    letter = it->second.Letter;
    letters_.Free(letter);
    units_.erase(it);
  }
  if (letter) Notify({DeviceEventKind::Removal, 1u << (letter - 'A')});
}

void LinuxDevices::Removed(udev_device* device) {
  // A partition going is no unit leaving (the kernel re-reads a partition table).
  if (Text(udev_device_get_subsystem(device)) == "block" &&
      Text(udev_device_get_devtype(device)) != "disk") {
    return;
  }
  const std::string syspath = Text(udev_device_get_syspath(device));
  // Collected first, because DetachUnit takes mutex_ itself and erases from the map walked here.
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [scsi_path, unit] : units_) {
      // The added slash keeps a removal below "6:0:0:10" from matching the unit "6:0:0:1".
      if (syspath.rfind(scsi_path + "/", 0) == 0) gone.push_back(scsi_path);
    }
    // A refused unit that comes back is judged, and its refusal said, anew.
    std::erase_if(refused_,
                  [&](const auto& entry) { return syspath.rfind(entry.first + "/", 0) == 0; });
  }
  for (const std::string& path : gone) DetachUnit(path);
}

// Plays a removal and an arrival for a drive that was reset in place, so the station sees it leave
// and return and old handles go dead. All its units leave before the first comes back. It uses
// udev_ and so must run on the device thread.
void LinuxDevices::Cycle(const std::string& usb_syspath) {
  std::vector<std::string> scsi_paths;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, unit] : units_) {
      if (unit.UsbSyspath == usb_syspath) scsi_paths.push_back(path);
    }
  }
  for (const std::string& path : scsi_paths) DetachUnit(path);
  for (const std::string& path : scsi_paths) {
    udev_device* scsi = udev_device_new_from_syspath(udev_, path.c_str());
    if (!scsi) continue;  // gone meanwhile: its removal came or comes from udev
    Unit unit;
    if (ProbeUnit(scsi, &unit)) {
      int error = 0;
      const int fd = options_.OpenNode(unit.SgNode, &error);
      // If the node cannot be opened, the unit is still bound, with the names sysfs holds.
      if (fd >= 0) {
        // The reset left a unit attention; a TEST UNIT READY takes it, as the system's own
        // driver does when a drive arrives. What the drive reports now names it.
        const uint8_t tur[6] = {0x00};
        ScsiRequest r;
        r.Cdb = tur;
        r.TimeoutSeconds = kQueryTimeoutSeconds;
        SgExecute(options_.Ioctl, fd, r);
        if (std::optional<InquiryText> now = Inquiry(options_.Ioctl, fd)) {
          unit.Vendor = now->Vendor;
          unit.Product = now->Product;
          unit.Revision = now->Revision;
        }
        options_.CloseNode(fd);
      }
      AttachUnit(std::move(unit));
    }
    udev_device_unref(scsi);
  }
  // Back or not (refused now, or gone meanwhile), the reset is no longer under way.
  std::lock_guard lock(mutex_);
  // The last part of the USB path is the port name that ResetDrive stored. AttachUnit has already
  // erased it for a unit that came back; this covers the others.
  pending_resets_.erase(std::filesystem::path(usb_syspath).filename().string());
}

// Called without mutex_ held. The listener's own mutex stays locked during the call, so events
// reach it one at a time.
void LinuxDevices::Notify(const DeviceEvent& event) {
  std::lock_guard order(listener_mutex_);
  if (listener_) listener_(event);
}

// Waits for a call under way to end; once this returns, the former listener is not called again.
void LinuxDevices::SetListener(Listener listener) {
  std::lock_guard order(listener_mutex_);
  listener_ = std::move(listener);
}

uint32_t LinuxDevices::GetLogicalDrives() {
  std::lock_guard lock(mutex_);
  return letters_.Mask();
}

// The caller holds mutex_. The handle keeps the SCSI path and plug number instead of a pointer, as
// the unit may be erased while the handle is open.
DeviceHandle LinuxDevices::OpenUnitLocked(const Unit& unit, bool volume, uint32_t* error) {
  int e = 0;
  const int fd = options_.OpenNode(unit.SgNode, &e);
  if (fd < 0) {
    // EIO stands in when the open function reported no error number, so a failure never looks like
    // 0.
    if (error) *error = static_cast<uint32_t>(e ? e : EIO);
    // Without the rule the station sees its drives arrive and can do nothing with them:
    // say why, once per node.
    if ((e == EACCES || e == EPERM) && denied_.insert(unit.SgNode).second) {
      LogLine("cannot open " + unit.SgNode + ": " + std::strerror(e) +
              " (is the station's udev rule installed, and the operator in its group?)");
    }
    return -1;
  }
  auto state = std::make_shared<HandleState>();
  state->ScsiSyspath = unit.ScsiSyspath;
  state->Plugged = unit.Plugged;
  state->Volume = volume;
  state->Closer = options_.CloseNode;
  state->Fds[unit.Lun] = fd;
  const DeviceHandle h = next_handle_++;
  handles_[h] = std::move(state);
  return h;
}

DeviceHandle LinuxDevices::OpenVolume(char letter, uint32_t* error) {
  std::lock_guard lock(mutex_);
  for (const auto& [path, unit] : units_) {
    // The first test keeps units without a letter from matching a request for letter 0.
    if (unit.Letter && unit.Letter == letter) return OpenUnitLocked(unit, true, error);
  }
  if (error) *error = ENOENT;
  return -1;
}

DeviceHandle LinuxDevices::OpenPath(const std::string& path, uint32_t* error) {
  std::lock_guard lock(mutex_);
  for (const auto& [syspath, unit] : units_) {
    if (unit.Path == path) return OpenUnitLocked(unit, false, error);
  }
  if (error) *error = ENOENT;
  return -1;
}

void LinuxDevices::Close(DeviceHandle handle) {
  // Declared outside the lock, so descriptors that close with it do so after mutex_ is released.
  std::shared_ptr<HandleState> state;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    state = std::move(it->second);
    handles_.erase(it);
  }
  // The descriptors close when the last command on the handle has ended.
}

// Null when the unit has left, or when another binding now sits at its path. The pointer holds
// only while the caller keeps mutex_.
const LinuxDevices::Unit* LinuxDevices::LiveUnitLocked(const HandleState& h) const {
  auto it = units_.find(h.ScsiSyspath);
  if (it == units_.end() || it->second.Plugged != h.Plugged) return nullptr;
  return &it->second;
}

// Opens the node of each LUN on its first use and keeps it with the handle. The handle's own mutex
// stops two commands from opening the same node twice.
int LinuxDevices::FdFor(const std::shared_ptr<HandleState>& h, const Unit& unit, uint8_t lun,
                        uint32_t* error) {
  std::lock_guard lock(h->Mutex);
  auto it = h->Fds.find(lun);
  if (it != h->Fds.end()) return it->second;
  int e = 0;
  const int fd = options_.OpenNode(unit.SgNode, &e);
  if (fd < 0) {
    *error = static_cast<uint32_t>(e ? e : EIO);
    return -1;
  }
  h->Fds[lun] = fd;
  return fd;
}

// Copies the unit and takes a share of the handle under mutex_, then sends the command without it:
// a slow command blocks no other drive, and a Close meanwhile leaves the descriptor open until it
// ends. An unknown handle gives EBADF, a unit that has left ENODEV.
ScsiResult LinuxDevices::Execute(DeviceHandle device, const ScsiRequest& request) {
  std::shared_ptr<HandleState> h;
  Unit target;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(device);
    if (it == handles_.end()) return ScsiResult::OsFailure(EBADF);
    h = it->second;
    const Unit* chosen = UnitOfLunLocked(*h, request.Lun);
    if (!chosen) return ScsiResult::OsFailure(ENODEV);
    target = *chosen;
  }
  uint32_t error = 0;
  const int fd = FdFor(h, target, request.Lun, &error);
  if (fd < 0) return ScsiResult::OsFailure(error);
  return SgExecute(options_.Ioctl, fd, request);
}

// A handle whose own unit has left reaches no sibling either, since the drive and target to search
// by come from that unit.
const LinuxDevices::Unit* LinuxDevices::UnitOfLunLocked(const HandleState& h, uint8_t lun) const {
  const Unit* own = LiveUnitLocked(h);
  if (!own || own->Lun == lun) return own;
  // Another logical unit of the same drive: its own sg node carries the LUN.
  for (const auto& [path, unit] : units_) {
    if (unit.UsbSyspath == own->UsbSyspath && unit.Target == own->Target && unit.Lun == lun) {
      return &unit;
    }
  }
  return nullptr;
}

uint32_t LinuxDevices::MaxTransferBytes(DeviceHandle device, uint8_t lun) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(device);
  if (it == handles_.end()) return 0;
  const Unit* unit = UnitOfLunLocked(*it->second, lun);
  if (!unit) return 0;
  // Multiplied in 64 bits and capped: 512 kB gives 524288, while 4194304 kB would wrap to 0 in 32
  // bits. An unreadable limit also gives 0.
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{unit->MaxSectorsKb} * 1024, UINT32_MAX));
}

std::optional<uint8_t> LinuxDevices::UnitOf(DeviceHandle handle) const {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return std::nullopt;
  const Unit* unit = LiveUnitLocked(*it->second);
  if (!unit) return std::nullopt;
  return unit->Lun;
}

std::optional<DriveIdentity> LinuxDevices::QueryDriveIdentity(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return std::nullopt;
  const Unit* unit = LiveUnitLocked(*it->second);
  if (!unit) return std::nullopt;
  return DriveIdentity{unit->Serial, unit->Plug.Port};
}

std::optional<std::string> LinuxDevices::QueryProductRevision(DeviceHandle handle) {
  // INQUIRY, not sysfs: the kernel keeps what it read at its scan, also across a reset
  // after which the drive answers with another revision.
  std::optional<uint8_t> lun = UnitOf(handle);
  if (!lun) return std::nullopt;
  std::optional<InquiryText> inquiry =
      Inquiry([&](const ScsiRequest& r) { return Execute(handle, r); }, *lun);
  if (!inquiry) return std::nullopt;
  return inquiry->Revision;
}

std::optional<StorageDeviceNumber> LinuxDevices::QueryDeviceNumber(DeviceHandle handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return std::nullopt;
  const Unit* unit = LiveUnitLocked(*it->second);
  if (!unit) return std::nullopt;
  // The last field tells a handle opened by letter (1) from one opened by path (0).
  return StorageDeviceNumber{unit->CdRom ? kDeviceTypeCdRom : kDeviceTypeDisk, unit->Number,
                             it->second->Volume ? 1u : 0u};
}

std::vector<std::string> LinuxDevices::EnumerateInterfaces(InterfaceClass cls) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& [syspath, unit] : units_) {
    // Lists CD-ROM units for the CD-ROM class and all other units for any other class.
    if (unit.CdRom == (cls == InterfaceClass::CdRom)) paths.push_back(unit.Path);
  }
  return paths;
}

// Reads the mounts and swaps afresh, because a file system may have been mounted since the unit
// was bound. Returns 0 when free, ENOENT for a letter no unit has, and EBUSY with the reason in
// *why.
uint32_t LinuxDevices::CheckNotInUse(char letter, std::string* why) const {
  std::string block;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, unit] : units_) {
      if (unit.Letter && unit.Letter == letter) block = unit.BlockSyspath;
    }
  }
  if (block.empty()) return ENOENT;
  std::string reason =
      DiskInUse(block, ReadFile(options_.MountInfoPath), ReadFile(options_.SwapsPath));
  if (reason.empty()) return 0;
  if (why) *why = std::move(reason);
  return EBUSY;
}

int LinuxDevices::ResetsPending() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(pending_resets_.size());
}

// A failure is only logged; the drives can be used without the reset.
void LinuxDevices::Start() {
  std::string why;
  if (!resetter_.Start(&why)) LogLine("the USB reset is not available: " + why);
}

// Copies the plug under mutex_ and resets without it, so other drives go on meanwhile. True means
// the reset was made and the drive's return is still to come, which ResetsPending shows; an
// unknown letter gives false.
bool LinuxDevices::ResetDrive(char letter) {
  UsbPlug plug;
  std::string usb_syspath;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, unit] : units_) {
      if (unit.Letter && unit.Letter == letter) {
        plug = unit.Plug;
        usb_syspath = unit.UsbSyspath;
      }
    }
  }
  if (usb_syspath.empty()) return false;
  std::string why;
  switch (resetter_.Reset(plug, &why)) {
    case ResetOutcome::Done: {
      {
        std::lock_guard lock(mutex_);
        // Entered before the task is posted, so that Cycle's erase is sure to come after it.
        pending_resets_.insert(plug.Port);
      }
      Post([this, usb_syspath] { Cycle(usb_syspath); });
      return true;
    }
    // Here the removal and arrival are left to udev's own events, and AttachUnit clears the
    // pending mark when the drive is bound again.
    case ResetOutcome::Reenumerating: {
      std::lock_guard lock(mutex_);
      pending_resets_.insert(plug.Port);
      return true;
    }
    case ResetOutcome::NotFound:
    case ResetOutcome::Failed:
      break;
  }
  LogLine(std::string("no USB reset for ") + letter + ": " + why);
  return false;
}

}  // namespace tamblin::platform
