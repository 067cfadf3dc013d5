// File calls on a USB drive of the Linux backend: the FAT writer through SG_IO stand-ins on
// a mkfs.fat volume, checked by dosfstools and mtools.
#include <cerrno>

#include "backends/linux/linux_volume_files.h"
#include "tests/platform_linux/udev_fixture.h"
#include "tests/support/fat_volumes.h"

namespace tamblin::platform::testing {
namespace {

namespace fs = std::filesystem;
using ::tamblin::testing::ExpectClean;
using ::tamblin::testing::ExpectTree;
using ::tamblin::testing::MakeVolume;
using ::tamblin::testing::ReadAll;
using ::tamblin::testing::TempDir;
using ::tamblin::testing::WriteAll;
using ::tamblin::testing::WriteTree;

TEST_F(UdevFixture, FilesGoThroughTheFatWriterAndAMountedDriveIsRefused) {
  TempDir work;
  const fs::path image = work.Path() / "stick.img";
  const fs::path log = work.Path() / "tools.log";
  ASSERT_TRUE(MakeVolume(image, 16, 4096, log, {"-s", "1"}));
  sg_->Disks["/dev/sg1"] = ReadAll(image);
  const FakeDrive stick = AddDrive(Stick("1-1", "AA0001", "sdb", 16, "sg1", 6));
  LinuxDevices& d = Make();
  ASSERT_TRUE(d.Attach(nullptr));
  Events(1);
  std::vector<std::string> refused;
  LinuxVolumeFiles files(d, nullptr,
                         [&refused](const std::string& line) { refused.push_back(line); });

  WriteTree(files, 'D', 32768);
  WriteAll(image, sg_->Disks["/dev/sg1"]);
  ExpectClean(image, log);
  ExpectTree(image, work.Path());
  EXPECT_TRUE(refused.empty());

  // Mounted by the system behind the station's back: refused, the reason said.
  SetMounts("22 1 254:1 / / rw - ext4 /dev/vda1 rw\n40 22 8:16 / /mnt rw - vfat /dev/sdb rw\n");
  EXPECT_EQ(files.CreateDirectory('D', "\\late"), static_cast<uint32_t>(EBUSY));
  VolumeFileHandle h = -1;
  EXPECT_EQ(files.CreateFile('D', "\\late.txt", &h), static_cast<uint32_t>(EBUSY));
  EXPECT_EQ(h, -1);
  EXPECT_EQ(refused,
            (std::vector<std::string>(
                2, "no files written to D: it holds a mounted file system (sdb on /mnt)")));
  SetMounts("");
  EXPECT_EQ(files.CreateDirectory('E', "\\x"), static_cast<uint32_t>(ENOENT));

  // A drive that leaves with a file open: its writes fail.
  ASSERT_EQ(files.CreateFile('D', "\\open.txt", &h), 0u);
  Unplug(stick);
  Events(2);
  const std::vector<uint8_t> bytes(4096, 0x5A);
  EXPECT_EQ(files.Write(h, bytes), static_cast<uint32_t>(ENODEV));
  files.Close(h);  // nothing is left to write: every Write was written through
  EXPECT_EQ(files.Close(h), static_cast<uint32_t>(EBADF));
  EXPECT_EQ(files.CreateDirectory('D', "\\gone"), static_cast<uint32_t>(ENOENT));
}

}  // namespace
}  // namespace tamblin::platform::testing
