#include <cerrno>

#include "devices/device_arrival.h"
#include "tests/platform_linux/udev_fixture.h"

namespace tamblin::platform::testing {
namespace {

using Strings = std::vector<std::string>;

TEST_F(UdevFixture, DrivesThereAtStartGetLettersPathsAndNumbersTheStationMatches) {
  AddDrive(Stick("1-1", "AA0001", "sdb", 16, "sg1", 6));
  AddDrive(Stick("1-2", "AA0002", "sdc", 32, "sg2", 7));
  LinuxDevices& d = Make();
  std::string error;
  ASSERT_TRUE(d.Attach(&error)) << error;
  EXPECT_EQ(Events(2), (Strings{"+D", "+E"}));
  EXPECT_EQ(d.GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4));
  const Strings disks = d.EnumerateInterfaces(InterfaceClass::Disk);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0],
            "\\\\?\\usbstor#disk&ven_fake&prod_stick&rev_1.0a#AA0001&0#"
            "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_TRUE(d.EnumerateInterfaces(InterfaceClass::CdRom).empty());
  // The station's own rules find each letter's path.
  EXPECT_EQ(FindDevicePath(d, 'D'), disks[0]);
  EXPECT_EQ(FindDevicePath(d, 'E'), disks[1]);
  uint32_t e = 0;
  const DeviceHandle h = d.OpenVolume('E', &e);
  ASSERT_TRUE(IsOpen(h));
  const auto number = d.QueryDeviceNumber(h);
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(number->DeviceType, kDeviceTypeDisk);
  EXPECT_EQ(number->DeviceNumber, (8u << 8) | 32u);
  EXPECT_EQ(number->PartitionNumber, 1u);
  // Reports name the drive by its USB port and serial.
  const std::optional<DriveIdentity> identity = d.QueryDriveIdentity(h);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->Serial, "AA0002");
  EXPECT_EQ(identity->Port, "1-2");
  // The revision is the drive's answer now, not the kernel's copy from its scan.
  sg_->Revision["/dev/sg2"] = "1.1A";
  EXPECT_EQ(d.QueryProductRevision(h), "1.1A");
  EXPECT_TRUE(CheckFirmwareRevision(d, 'E', "1.1A"));
  d.Close(h);
  EXPECT_EQ(d.OpenVolume('F', &e), -1);
  EXPECT_EQ(e, static_cast<uint32_t>(ENOENT));
  // Without the udev rule: the open fails with the system's error, and the operator is told
  // why once.
  sg_->FailOpen["/dev/sg1"] = EACCES;
  EXPECT_EQ(d.OpenVolume('D', &e), -1);
  EXPECT_EQ(e, static_cast<uint32_t>(EACCES));
  EXPECT_EQ(d.OpenVolume('D', &e), -1);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_NE(Log()[0].find("cannot open /dev/sg1: Permission denied (is the station's udev rule"),
            std::string::npos)
      << Log()[0];
  EXPECT_EQ(d.OpenPath("\\\\?\\usbstor#nothing", &e), -1);
}

TEST_F(UdevFixture, AMultiUnitReaderHasALetterPerUnitAndCommandsReachTheirUnit) {
  DriveSpec reader = Stick("2-1.3", "RDR1", "sdd", 48, "sg3", 8);
  reader.Luns[0].MaxSectorsKb = "120";
  reader.Luns.push_back({"sr0", 11, 0, "sg4", "64"});
  reader.Luns.push_back({"sde", 8, 64, "sg5"});  // an empty slot: size 0 is still a unit
  AddDrive(reader);
  LinuxDevices& d = Make();
  ASSERT_TRUE(d.Attach(nullptr));
  EXPECT_EQ(Events(3), (Strings{"+D", "+E", "+F"}));
  const Strings cds = d.EnumerateInterfaces(InterfaceClass::CdRom);
  ASSERT_EQ(cds.size(), 1u);
  EXPECT_EQ(cds[0],
            "\\\\?\\usbstor#cdrom&ven_fake&prod_stick&rev_1.0a#RDR1&1#"
            "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}");
  EXPECT_EQ(UnitOfPath(*FindDevicePath(d, 'F')), 2);
  const DeviceHandle h = d.OpenVolume('D', nullptr);
  EXPECT_EQ(d.UnitOf(h), 0);
  const uint8_t tur[6] = {0};
  for (int lun : {0, 1, 2, 0}) {
    ScsiRequest r;
    r.Cdb = tur;
    r.Lun = static_cast<uint8_t>(lun);
    EXPECT_EQ(d.Execute(h, r).Category, ScsiCategory::Good);
  }
  ScsiRequest none;
  none.Cdb = tur;
  none.Lun = 3;
  EXPECT_EQ(d.Execute(h, none).OsError, static_cast<uint32_t>(ENODEV));
  EXPECT_EQ(sg_->NodesSent(0x00), (Strings{"/dev/sg3", "/dev/sg4", "/dev/sg5", "/dev/sg3"}));
  // Each unit's queue limit, by the LUN a command names; none where the kernel tells none.
  EXPECT_EQ(d.MaxTransferBytes(h, 0), 120u * 1024);
  EXPECT_EQ(d.MaxTransferBytes(h, 1), 64u * 1024);
  EXPECT_EQ(d.MaxTransferBytes(h, 2), 0u);
  EXPECT_EQ(d.MaxTransferBytes(h, 3), 0u);
  const DeviceHandle cd = d.OpenVolume('E', nullptr);
  EXPECT_EQ(d.QueryDeviceNumber(cd)->DeviceType, kDeviceTypeCdRom);
  d.Close(h);
  d.Close(cd);
  devices_.reset();
  EXPECT_TRUE(sg_->Open.empty());  // every descriptor closed
}

TEST_F(UdevFixture, TwoSticksWithOneSerialAreToldApartByTheirPorts) {
  AddDrive(Stick("1-1", "SAME", "sdb", 16, "sg1", 6));
  AddDrive(Stick("1-2", "SAME", "sdc", 32, "sg2", 7));
  LinuxDevices& d = Make();
  ASSERT_TRUE(d.Attach(nullptr));
  Events(2);
  const Strings disks = d.EnumerateInterfaces(InterfaceClass::Disk);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_NE(disks[0], disks[1]);
  EXPECT_NE(disks[1].find("#7&port_1-2&0&0#"), std::string::npos) << disks[1];
  EXPECT_EQ(FindDevicePath(d, 'D'), disks[0]);
  EXPECT_EQ(FindDevicePath(d, 'E'), disks[1]);
}

TEST_F(UdevFixture, EachRefusalIsLoggedOnceWithItsReason) {
  // A SCSI disk that is not on USB.
  std::string host = Add("scsi", "host0", "", {}, {"DEVTYPE", "scsi_host"});
  std::string sata = Add("scsi", "0:0:0:0", host, {"vendor", "ATA", "model", "Disk", "rev", "1"},
                         {"DEVTYPE", "scsi_device"});
  std::string sda = AddDisk(sata, "sda", 8, 0);
  AddSg(sata, "sg0");
  // A stick with a mounted partition, one with swap, one under device mapper.
  FakeDrive mounted = AddDrive(Stick("1-1", "M1", "sdb", 16, "sg1", 6));
  Add("block", "sdb1", mounted.Block[0], {"partition", "1", "dev", "8:17"},
      {"DEVTYPE", "partition", "DEVNAME", "/dev/sdb1"});
  FakeDrive swap = AddDrive(Stick("1-2", "S1", "sdc", 32, "sg2", 7));
  Add("block", "sdc2", swap.Block[0], {"partition", "2", "dev", "8:34"},
      {"DEVTYPE", "partition", "DEVNAME", "/dev/sdc2"});
  DriveSpec held_spec = Stick("1-3", "H1", "sdd", 48, "sg3", 8);
  held_spec.Holder = "dm-0";
  FakeDrive held = AddDrive(held_spec);
  const FakeDrive free = AddDrive(Stick("1-4", "OK1", "sde", 64, "sg4", 9));
  // btrfs lists its mounts under a device number of its own: the source names the disk.
  FakeDrive btrfs = AddDrive(Stick("1-5", "B1", "sdf", 80, "sg5", 10));
  Add("block", "sdf1", btrfs.Block[0], {"partition", "1", "dev", "8:81"},
      {"DEVTYPE", "partition", "DEVNAME", "/dev/sdf1"});
  SetMounts(
      "22 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
      "40 22 8:17 / /media/op/MY\\040STICK rw - vfat /dev/sdb1 rw\n"
      "41 22 0:45 / /home rw - btrfs /dev/sdf1 rw\n");
  SetSwaps("/dev/sdc2 partition 1000 0 -2\n");
  LinuxDevices& d = Make();
  ASSERT_TRUE(d.Attach(nullptr));
  EXPECT_EQ(Events(1), (Strings{"+D"}));
  EXPECT_EQ(d.EnumerateInterfaces(InterfaceClass::Disk).size(), 1u);
  // A change event does not log the same refusal again.
  umockdev_testbed_uevent(bed_, sda.c_str(), "change");
  umockdev_testbed_uevent(bed_, mounted.Block[0].c_str(), "change");
  d.Settle();
  Strings log = Log();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (Strings{
                     "linux drives: not binding sda: it is not on USB",
                     "linux drives: not binding sdb: it holds a mounted file system (sdb1 on "
                     "/media/op/MY STICK)",
                     "linux drives: not binding sdc: it holds an active swap area (/dev/sdc2)",
                     "linux drives: not binding sdd: it is in use by dm-0 (stacked on sdd)",
                     "linux drives: not binding sdf: it holds a mounted file system (sdf1 on "
                     "/home)",
                 }));
  // Unmounted, the stick is taken at its next event.
  SetMounts("22 1 254:1 / / rw - ext4 /dev/vda1 rw\n");
  umockdev_testbed_uevent(bed_, mounted.Block[0].c_str(), "change");
  EXPECT_EQ(Events(2), (Strings{"+D", "+E"}));
  std::string why;
  EXPECT_EQ(d.CheckNotInUse('E', &why), 0u);
  // Mounted behind the station's back: file calls are refused.
  SetMounts("40 22 8:17 / /mnt rw - vfat /dev/sdb1 rw\n");
  EXPECT_EQ(d.CheckNotInUse('E', &why), static_cast<uint32_t>(EBUSY));
  EXPECT_EQ(why, "holds a mounted file system (sdb1 on /mnt)");
  // It stays bound through its change events, and nothing more is logged.
  umockdev_testbed_uevent(bed_, mounted.Block[0].c_str(), "change");
  umockdev_testbed_uevent(bed_, free.Block[0].c_str(), "change");
  d.Settle();
  EXPECT_EQ(Log().size(), 5u);
  EXPECT_EQ(Events(2).size(), 2u);
  // A refused stick pulled out and put back is refused again, and says so.
  Unplug(held);
  d.Settle();
  // The same SCSI device path (host 8); new node names, as the kernel gives them.
  DriveSpec again = Stick("1-3", "H1", "sdg", 96, "sg7", 8);
  again.Holder = "dm-0";
  AddDrive(again, true);
  // The monitor may get the events in separate wake-ups: wait for the refusal.
  for (int tries = 0; tries < 300 && Log().size() < 6; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    d.Settle();
  }
  ASSERT_EQ(Log().size(), 6u);
  EXPECT_EQ(Log().back(), "linux drives: not binding sdg: it is in use by dm-0 (stacked on sdg)");
}

TEST_F(UdevFixture, ArrivalsRemovalsAndAReturnWithANewNode) {
  LinuxDevices& d = Make();
  ASSERT_TRUE(d.Attach(nullptr));
  FakeDrive a = AddDrive(Stick("1-1", "AA0001", "sdb", 16, "sg1", 6), true);
  FakeDrive b = AddDrive(Stick("1-2", "AA0002", "sdc", 32, "sg2", 7), true);
  EXPECT_EQ(Events(2), (Strings{"+D", "+E"}));
  const std::string path_a = *FindDevicePath(d, 'D');
  const DeviceHandle h = d.OpenPath(path_a, nullptr);
  ASSERT_TRUE(IsOpen(h));

  Unplug(a);
  EXPECT_EQ(Events(3), (Strings{"+D", "+E", "-D"}));
  const uint8_t tur[6] = {0};
  ScsiRequest r;
  r.Cdb = tur;
  EXPECT_EQ(d.Execute(h, r).OsError, static_cast<uint32_t>(ENODEV));
  EXPECT_FALSE(d.QueryDeviceNumber(h).has_value());

  // A new stick takes the lowest free letter; the first one, back in its socket with a new
  // bus address and nodes, gets D: back once it is free again.
  FakeDrive c = AddDrive(Stick("1-3", "CC0003", "sdd", 48, "sg3", 8), true);
  EXPECT_EQ(Events(4).back(), "+D");
  Unplug(c);
  EXPECT_EQ(Events(5).back(), "-D");
  DriveSpec again = Stick("1-1", "AA0001", "sdf", 80, "sg6", 10);
  again.Address = 9;
  AddDrive(again, true);
  EXPECT_EQ(Events(6).back(), "+D");
  EXPECT_EQ(FindDevicePath(d, 'D'), path_a);  // the same path: serial and unit
  // The handle stays bound to the plug it was opened on.
  EXPECT_EQ(d.Execute(h, r).OsError, static_cast<uint32_t>(ENODEV));
  const DeviceHandle fresh = d.OpenPath(path_a, nullptr);
  EXPECT_EQ(d.Execute(fresh, r).Category, ScsiCategory::Good);
  EXPECT_EQ(sg_->NodesSent(0x00).back(), "/dev/sg6");
  d.Close(h);
  d.Close(fresh);
  d.Close(fresh);  // twice, and unknown handles: nothing
  d.Close(-1);
  EXPECT_EQ(d.Execute(h, r).OsError, static_cast<uint32_t>(EBADF));
}

TEST_F(UdevFixture, AUnitArrivesOnceItsSgNodeIsThere) {
  LinuxDevices& d = Make();
  ASSERT_TRUE(d.Attach(nullptr));
  FakeDrive a = AddDrive(Stick("1-1", "AA0001", "sdb", 16, "", 6), true);
  d.Settle();
  EXPECT_TRUE(d.EnumerateInterfaces(InterfaceClass::Disk).empty());
  const std::string sg = AddSg(a.Scsi[0], "sg1");
  umockdev_testbed_uevent(bed_, sg.c_str(), "add");
  EXPECT_EQ(Events(1), (Strings{"+D"}));
  // A partition's removal (the kernel re-reads the table) is not the drive leaving.
  const std::string part = Add("block", "sdb1", a.Block[0], {"partition", "1", "dev", "8:17"},
                               {"DEVTYPE", "partition", "DEVNAME", "/dev/sdb1"});
  Remove(part);
  d.Settle();
  EXPECT_EQ(Events(1).size(), 1u);
  Remove(sg);
  EXPECT_EQ(Events(2), (Strings{"+D", "-D"}));
}

class UdevResetTest : public UdevFixture {
 protected:
  void SetUp() override {
    UdevFixture::SetUp();
    first_ = AddDrive(Stick("1-1", "AA0001", "sdb", 16, "sg1", 6));
    AddDrive(Stick("1-2", "AA0002", "sdc", 32, "sg2", 7));
    usb_->Devices = {{1, 1, {}, 0x1d6b, 0x0002}, {1, 2, {1}, 0xabcd, 0x1234}};
  }
  FakeDrive first_;
};

TEST_F(UdevResetTest, AResetThatKeepsTheDeviceIsAnnouncedAsGoneAndBack) {
  LinuxDevices& d = Make();
  ASSERT_TRUE(d.Attach(nullptr));
  d.Start();
  Events(2);
  const DeviceHandle h = d.OpenVolume('D', nullptr);
  sg_->Revision["/dev/sg1"] = "1.1A";  // what the drive says after its reset
  ASSERT_TRUE(d.ResetDrive('D'));
  EXPECT_EQ(Events(4), (Strings{"+D", "+E", "-D", "+D"}));
  EXPECT_EQ(usb_->Resets, (std::vector<std::pair<uint8_t, uint8_t>>{{1, 2}}));
  EXPECT_EQ(d.ResetsPending(), 0);
  // The unit attention the reset left was taken before the drive was announced.
  EXPECT_EQ(sg_->NodesSent(0x00), (Strings{"/dev/sg1"}));
  EXPECT_NE(FindDevicePath(d, 'D')->find("rev_1.1a#AA0001&0#"), std::string::npos);
  const uint8_t tur[6] = {0};
  ScsiRequest r;
  r.Cdb = tur;
  EXPECT_EQ(d.Execute(h, r).OsError, static_cast<uint32_t>(ENODEV));
}

TEST_F(UdevResetTest, ADriveMountedDuringItsResetIsNotBoundAgain) {
  LinuxDevices& d = Make();
  ASSERT_TRUE(d.Attach(nullptr));
  Events(2);
  SetMounts("40 22 8:16 / /mnt rw - vfat /dev/sdb rw\n");
  ASSERT_TRUE(d.ResetDrive('D'));
  EXPECT_EQ(Events(3), (Strings{"+D", "+E", "-D"}));
  EXPECT_EQ(d.ResetsPending(), 0);  // nothing left to wait for
  EXPECT_EQ(Log(), (Strings{"linux drives: not binding sdb: it holds a mounted file system "
                            "(sdb on /mnt)"}));
}

TEST_F(UdevResetTest, AResetThatReenumeratesWaitsForUdev) {
  usb_->Answer = -5;  // LIBUSB_ERROR_NOT_FOUND: descriptors changed
  LinuxDevices& d = Make();
  ASSERT_TRUE(d.Attach(nullptr));
  Events(2);
  ASSERT_TRUE(d.ResetDrive('D'));
  d.Settle();
  EXPECT_EQ(d.ResetsPending(), 1);
  EXPECT_EQ(Events(2).size(), 2u);  // nothing announced by the backend itself
  // The kernel removes the old device and adds the new one, with new numbers and nodes.
  Unplug(first_);
  EXPECT_EQ(Events(3).back(), "-D");
  EXPECT_EQ(d.ResetsPending(), 1);
  DriveSpec back = Stick("1-1", "AA0001", "sdf", 80, "sg6", 10);
  back.Address = 3;
  AddDrive(back, true);
  EXPECT_EQ(Events(4).back(), "+D");
  EXPECT_EQ(d.ResetsPending(), 0);
  EXPECT_TRUE(IsOpen(d.OpenVolume('D', nullptr)));
}

TEST_F(UdevResetTest, ResetsThatCannotHappen) {
  LinuxDevices& d = Make();
  ASSERT_TRUE(d.Attach(nullptr));
  Events(2);
  EXPECT_FALSE(d.ResetDrive('Q'));  // no drive
  // The address now belongs to another device: never reset it.
  usb_->Devices[1].VendorId = 0x0bda;
  EXPECT_FALSE(d.ResetDrive('D'));
  usb_->Devices[1].VendorId = 0xabcd;
  usb_->Devices[1].Ports = {3};  // same address, other socket
  EXPECT_FALSE(d.ResetDrive('D'));
  usb_->Devices[1].Ports = {1};
  usb_->Answer = -3;  // LIBUSB_ERROR_ACCESS
  EXPECT_FALSE(d.ResetDrive('D'));
  EXPECT_TRUE(usb_->Resets.size() == 1);
  const Strings log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find("no longer the drive at port 1-1"), std::string::npos) << log[0];
  EXPECT_NE(log[2].find("no access to /dev/bus/usb/001/002"), std::string::npos) << log[2];
  EXPECT_EQ(d.ResetsPending(), 0);
}

}  // namespace
}  // namespace tamblin::platform::testing
