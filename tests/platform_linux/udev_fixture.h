#pragma once

#include <gtest/gtest.h>
#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/linux/linux_devices.h"
#include "common/byte_order.h"

// A udev and sysfs world of USB drives made with umockdev (the tests run under
// umockdev-wrapper), sg nodes and libusb answered by stand-ins.
namespace tamblin::platform::testing {

// The sg nodes: what each answers, what was sent to which.
struct FakeSg {
  // Taken by OpenNode, CloseNode, Ioctl and NodesSent. Sectors runs with it already held and must
  // not lock it again, as std::mutex is not recursive.
  std::mutex Mutex;
  std::map<std::string, std::string> Revision;        // node -> INQUIRY revision
  std::map<int, std::string> Open;                    // fd -> node
  std::vector<std::pair<std::string, uint8_t>> Sent;  // node, opcode
  // Made-up descriptors, counted up and not reused, so an ioctl on a closed one finds no entry in
  // Open and gets EBADF.
  int NextFd = 1000;
  int Closed = 0;
  std::map<std::string, int> FailOpen;                // node -> errno
  std::map<std::string, std::vector<uint8_t>> Disks;  // node -> its sectors

  // Writes *error only on failure. An entry in FailOpen stays in force, so each later open of that
  // node fails too until the test erases it.
  int OpenNode(const std::string& node, int* error) {
    std::lock_guard lock(Mutex);
    if (auto it = FailOpen.find(node); it != FailOpen.end()) {
      *error = it->second;
      return -1;
    }
    Open[NextFd] = node;
    return NextFd++;
  }
  void CloseNode(int fd) {
    std::lock_guard lock(Mutex);
    Open.erase(fd);
    ++Closed;
  }
  // Returns 0 or an errno value directly. The opcode is noted before the command is handled, so a
  // command that ends in sense data still shows up in Sent.
  int Ioctl(int fd, sg_io_hdr_t& h) {
    std::lock_guard lock(Mutex);
    auto it = Open.find(fd);
    if (it == Open.end()) return EBADF;
    Sent.emplace_back(it->second, h.cmdp[0]);
    // Only a buffer with room for the 36 standard INQUIRY bytes is filled: vendor at 8, product at
    // 16, revision at 32.
    if (h.cmdp[0] == 0x12 && h.dxfer_len >= 36) {
      auto* data = static_cast<uint8_t*>(h.dxferp);
      std::memset(data, ' ', 36);
      std::memcpy(data + 8, "FAKE    ", 8);
      std::memcpy(data + 16, "Stick           ", 16);
      std::string rev = Revision.count(it->second) ? Revision[it->second] : "1.0A";
      // At most 4 bytes are copied, so a longer revision cannot run past byte 35; a shorter one
      // keeps the spaces set above as padding.
      std::memcpy(data + 32, rev.data(), std::min<std::size_t>(rev.size(), 4));
    }
    // A node without an entry in Disks still answers 0 to reads and writes, but no data moves.
    if (auto disk = Disks.find(it->second); disk != Disks.end()) Sectors(disk->second, h);
    return 0;
  }
  // READ CAPACITY(10), READ(10) and WRITE(10) on a disk of 512-byte sectors.
  static void Sectors(std::vector<uint8_t>& disk, sg_io_hdr_t& h) {
    auto* data = static_cast<uint8_t*>(h.dxferp);
    const uint32_t sectors = static_cast<uint32_t>(disk.size() / 512);
    if (h.cmdp[0] == 0x25) {
      // READ CAPACITY reports the last block's address, not the number of blocks: a disk of 2048
      // sectors answers 2047.
      StoreBe32(data, sectors - 1);
      StoreBe32(data + 4, 512);
      return;
    }
    if (h.cmdp[0] != 0x28 && h.cmdp[0] != 0x2A) return;
    // In the 10-byte commands the address is in bytes 2 to 5 and the block count in bytes 7 and 8,
    // both big-endian.
    const uint32_t lba = LoadBe32(h.cmdp + 2);
    const uint32_t count = LoadBe16(h.cmdp + 7);
    // The sum is made in 64 bits: address 0xFFFFFFFF plus 1 would wrap to 0 in 32 bits and pass.
    // The buffer length must match the count exactly, since the copies below go by dxfer_len.
    if (uint64_t{lba} + count > sectors || h.dxfer_len != count * 512) {
      const uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x21, 0x00};
      std::memcpy(h.sbp, sense, sizeof sense);
      h.sb_len_wr = sizeof sense;
      h.status = 0x02;
      // Nothing was moved, so the whole length is left over.
      h.resid = static_cast<int>(h.dxfer_len);
      return;
    }
    // Widened before multiplying, because from sector 8388608 on the byte offset no longer fits in
    // 32 bits.
    uint8_t* at = disk.data() + std::size_t{lba} * 512;
    if (h.cmdp[0] == 0x28) {
      std::memcpy(data, at, h.dxfer_len);
    } else {
      std::memcpy(at, data, h.dxfer_len);
    }
  }
  // One entry per command in the order sent, so a node appears as often as it got the opcode.
  std::vector<std::string> NodesSent(uint8_t opcode) {
    std::lock_guard lock(Mutex);
    std::vector<std::string> nodes;
    for (const auto& [node, op] : Sent) {
      if (op == opcode) nodes.push_back(node);
    }
    return nodes;
  }
};

// libusb's devices and the answer of the next resets.
struct FakeUsb {
  std::mutex Mutex;
  std::vector<LibusbDevice> Devices;
  // Given to each reset until the test changes it.
  int Answer = 0;
  std::vector<std::pair<uint8_t, uint8_t>> Resets;  // bus, address
};

// Keeps no state of its own: the backend owns this object, while the test holds the same FakeUsb
// and can change the device list or the answer after Make.
class FakeLibusb final : public LibusbCalls {
 public:
  explicit FakeLibusb(std::shared_ptr<FakeUsb> usb) : usb_(std::move(usb)) {}
  int Init(std::string*) override { return 0; }
  std::vector<LibusbDevice> List() override {
    std::lock_guard lock(usb_->Mutex);
    return usb_->Devices;
  }
  int OpenAndReset(const LibusbDevice& d) override {
    std::lock_guard lock(usb_->Mutex);
    // Recorded whatever the answer is, so a test can see that a failing reset was tried.
    usb_->Resets.emplace_back(d.Bus, d.Address);
    return usb_->Answer;
  }

 private:
  std::shared_ptr<FakeUsb> usb_;
};

// One USB drive's devices in the testbed.
struct FakeDrive {
  // The strings here are the syspaths umockdev returned. Between runs from the top down, and Scsi,
  // Block and Sg share one index per LUN, with an empty string in Sg for a LUN without an sg node;
  // Unplug relies on both.
  std::string Usb;
  std::vector<std::string> Between;  // interface, host, target
  std::vector<std::string> Scsi;     // per LUN
  std::vector<std::string> Block;    // per LUN
  std::vector<std::string> Sg;       // per LUN (syspaths)
};

struct DriveSpec {
  std::string Port = "1-1";
  int Bus = 1;
  int Address = 2;
  std::string Serial = "AA0001";
  // Becomes part of the SCSI names, 6 giving "host6" and "6:0:0:0", so drives present together
  // need different numbers.
  int Host = 6;
  // Per LUN: the disk's name ("sdb" or "sr0"), its dev_t, and its sg node ("sg1"; empty: none).
  struct Lun {
    std::string Disk;
    // Major 8 is the sd driver, with 16 minors for each disk: sdb is 8:16, sdc 8:32.
    int Major = 8;
    int Minor = 16;
    std::string Sg;
    std::string MaxSectorsKb = {};  // its queue's limit (empty: the file is missing)
  };
  std::vector<Lun> Luns;
  std::string Holder;  // a device-mapper node stacked on its disks ("dm-0"; empty: none)
};

// A drive with one LUN. Bus and Address keep their defaults, so two sticks share them unless the
// test sets them apart.
inline DriveSpec Stick(std::string port, std::string serial, std::string disk, int minor,
                       std::string sg, int host) {
  DriveSpec s;
  s.Port = std::move(port);
  s.Serial = std::move(serial);
  s.Host = host;
  s.Luns = {{std::move(disk), 8, minor, std::move(sg)}};
  return s;
}

class UdevFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // umockdev_in_mock_environment() answers false under Debian 12's wrapper: look for the
    // preloaded library itself.
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload && std::strstr(preload, "umockdev-preload"))
        << "run this test under umockdev-wrapper";
    bed_ = umockdev_testbed_new();
    // Process id and test name keep tests that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("tamblin-udev-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // Root is on a disk outside the testbed, so at the start none of the fake drives is mounted or
    // used as swap.
    SetMounts("22 1 254:1 / / rw - ext4 /dev/vda1 rw\n");
    SetSwaps("");
    sg_ = std::make_shared<FakeSg>();
    usb_ = std::make_shared<FakeUsb>();
  }
  void TearDown() override {
    // The backend goes first because its callbacks use this fixture and its devices live in the
    // testbed.
    devices_.reset();
    // gtest runs TearDown even when the assertion in SetUp has failed, and then no testbed was
    // made.
    if (bed_) g_object_unref(bed_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Replaces the whole file; to add a mount, pass the existing lines again.
  void SetMounts(const std::string& text) { std::ofstream(dir_ / "mountinfo") << text; }
  void SetSwaps(const std::string& text) {
    std::ofstream(dir_ / "swaps") << "Filename\tType\tSize\tUsed\tPriority\n" << text;
  }

  // The returned reference holds until the next Make or TearDown. The sg callbacks capture the
  // shared_ptr and not the fixture, so FakeSg lives as long as they do.
  LinuxDevices& Make() {
    LinuxDevicesOptions o;
    o.MountInfoPath = (dir_ / "mountinfo").string();
    o.SwapsPath = (dir_ / "swaps").string();
    std::shared_ptr<FakeSg> sg = sg_;
    o.OpenNode = [sg](const std::string& node, int* error) { return sg->OpenNode(node, error); };
    o.CloseNode = [sg](int fd) { sg->CloseNode(fd); };
    o.Ioctl = [sg](int fd, sg_io_hdr_t& h) { return sg->Ioctl(fd, h); };
    o.Usb = std::make_unique<FakeLibusb>(usb_);
    o.Log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    devices_ = std::make_unique<LinuxDevices>(std::move(o));
    devices_->SetListener([this](const DeviceEvent& e) {
      std::lock_guard lock(mutex_);
      // An arrival of D and E, bits 3 and 4 of the mask, is stored as "+DE"; any other kind of
      // event gets a minus.
      events_.push_back((e.Kind == DeviceEventKind::Arrival ? "+" : "-") + Letters(e.UnitMask));
      cv_.notify_all();
    });
    return *devices_;
  }

  static std::string Letters(uint32_t mask) {
    std::string s;
    for (int i = 0; i < 26; ++i) {
      if (mask & (1u << i)) s += static_cast<char>('A' + i);
    }
    return s;
  }

  // Waits (a few seconds at most) until `n` notifications have come; returns them all.
  std::vector<std::string> Events(std::size_t n) {
    devices_->Settle();
    std::unique_lock lock(mutex_);
    // n counts from the start of the test, not from the last call: after one event has been seen,
    // ask for 2 to wait for the next. On a time-out the shorter list is returned, so the caller's
    // comparison fails instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  // Builds the null-terminated array umockdev expects. The pointers lead into the strings of
  // items, so items must outlive the result and must not change meanwhile.
  static std::vector<gchar*> List(const std::vector<std::string>& items) {
    std::vector<gchar*> out;
    for (const std::string& s : items) out.push_back(const_cast<gchar*>(s.c_str()));
    out.push_back(nullptr);
    return out;
  }
  // Attributes and properties are flat lists of name, value, name, value. An empty parent puts the
  // device at the top of the tree.
  std::string Add(const char* subsystem, const std::string& name, const std::string& parent,
                  const std::vector<std::string>& attributes,
                  const std::vector<std::string>& properties) {
    std::vector<gchar*> a = List(attributes);
    std::vector<gchar*> p = List(properties);
    gchar* path =
        umockdev_testbed_add_devicev(bed_, subsystem, name.c_str(),
                                     parent.empty() ? nullptr : parent.c_str(), a.data(), p.data());
    // umockdev hands over an allocated string, or null on failure, which becomes an empty path
    // here.
    std::string out = path ? path : "";
    g_free(path);
    return out;
  }

  // A USB drive with its interface, SCSI host, target and units. umockdev announces each
  // device as it is added, so the drive's attributes are all given here, before the backend
  // can look at it; `announce` sends the disks' and sg nodes' add events once more, as a
  // late udev rule would.
  FakeDrive AddDrive(const DriveSpec& spec, bool announce = false) {
    FakeDrive d;
    char bus[8], address[8];
    // udev's BUSNUM and DEVNUM and the node's path have three digits, "001", while the sysfs
    // attributes below hold the plain number.
    std::snprintf(bus, sizeof bus, "%03d", spec.Bus);
    std::snprintf(address, sizeof address, "%03d", spec.Address);
    d.Usb = Add("usb", spec.Port, "",
                {"idVendor", "abcd", "idProduct", "1234", "serial", spec.Serial, "busnum",
                 std::to_string(spec.Bus), "devnum", std::to_string(spec.Address)},
                {"DEVTYPE", "usb_device", "BUSNUM", bus, "DEVNUM", address, "DEVNAME",
                 std::string("bus/usb/") + bus + "/" + address});
    std::string iface = Add("usb", spec.Port + ":1.0", d.Usb, {"bInterfaceClass", "08"},
                            {"DEVTYPE", "usb_interface", "DRIVER", "usb-storage"});
    std::string host =
        Add("scsi", "host" + std::to_string(spec.Host), iface, {}, {"DEVTYPE", "scsi_host"});
    const std::string t = std::to_string(spec.Host) + ":0:0";
    std::string target = Add("scsi", "target" + t, host, {}, {"DEVTYPE", "scsi_target"});
    d.Between = {iface, host, target};
    for (std::size_t lun = 0; lun < spec.Luns.size(); ++lun) {
      const DriveSpec::Lun& l = spec.Luns[lun];
      // True only if the name begins with "sr"; the unit then reports SCSI type 5, CD/DVD, instead
      // of 0, disk.
      const bool cd = l.Disk.rfind("sr", 0) == 0;
      d.Scsi.push_back(Add("scsi", t + ":" + std::to_string(lun), target,
                           {"vendor", "FAKE    ", "model", "Stick           ", "rev", "1.0A",
                            "type", cd ? "5" : "0"},
                           {"DEVTYPE", "scsi_device"}));
      d.Block.push_back(
          AddDisk(d.Scsi.back(), l.Disk, l.Major, l.Minor, spec.Holder, l.MaxSectorsKb));
      // The empty entry keeps the index in step with Scsi and Block.
      d.Sg.push_back(l.Sg.empty() ? "" : AddSg(d.Scsi.back(), l.Sg));
      if (announce) {
        umockdev_testbed_uevent(bed_, d.Block.back().c_str(), "add");
        if (!d.Sg.back().empty()) umockdev_testbed_uevent(bed_, d.Sg.back().c_str(), "add");
      }
    }
    return d;
  }
  std::string AddDisk(const std::string& scsi, const std::string& name, int major, int minor,
                      const std::string& holder = "", const std::string& max_sectors_kb = "") {
    const std::string dev = std::to_string(major) + ":" + std::to_string(minor);
    // sysfs gives the size in 512-byte units, so 2048 is 1 MiB.
    std::vector<std::string> attributes = {"size", "2048", "dev", dev};
    // The slash makes this a file in a holders directory below the disk; its name tells the
    // holder, and its content is empty.
    if (!holder.empty()) attributes.insert(attributes.end(), {"holders/" + holder, ""});
    if (!max_sectors_kb.empty()) {
      attributes.insert(attributes.end(), {"queue/max_sectors_kb", max_sectors_kb + "\n"});
    }
    return Add("block", name, scsi, attributes,
               {"DEVTYPE", "disk", "DEVNAME", "/dev/" + name, "MAJOR", std::to_string(major),
                "MINOR", std::to_string(minor), "ID_BUS", "usb"});
  }
  std::string AddSg(const std::string& scsi, const std::string& name) {
    // The minor is whatever follows the first two letters: "sg1" gives 21:1.
    return Add("scsi_generic", name, scsi, {"dev", "21:" + name.substr(2)},
               {"DEVNAME", "/dev/" + name, "MAJOR", "21", "MINOR", name.substr(2)});
  }
  void Remove(const std::string& syspath) {
    // The event goes out first, while umockdev still has the device to describe in it.
    umockdev_testbed_uevent(bed_, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(bed_, syspath.c_str());
  }
  // Unplugged: the kernel removes its devices from the bottom up.
  void Unplug(const FakeDrive& d) {
    // Children go before their parent: the sg node and the disk, then their SCSI device. The
    // reversed Between then removes target, host and interface.
    for (std::size_t lun = 0; lun < d.Scsi.size(); ++lun) {
      if (!d.Sg[lun].empty()) Remove(d.Sg[lun]);
      Remove(d.Block[lun]);
      Remove(d.Scsi[lun]);
    }
    for (auto it = d.Between.rbegin(); it != d.Between.rend(); ++it) Remove(*it);
    Remove(d.Usb);
  }

  UMockdevTestbed* bed_ = nullptr;
  std::filesystem::path dir_;
  std::shared_ptr<FakeSg> sg_;
  std::shared_ptr<FakeUsb> usb_;
  // Declared before the mutex and lists its callbacks use, so left to the destructor it would
  // outlive them; TearDown resets it earlier.
  std::unique_ptr<LinuxDevices> devices_;
  // Guards events_ and log_; cv_ is notified for new events only, not for log lines.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> log_;
};

}  // namespace tamblin::platform::testing
