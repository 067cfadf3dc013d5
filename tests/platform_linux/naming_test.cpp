/*
 * Checks drive naming on fixed text and a letter book, so no drive has to be attached. Mount and
 * swap tables are parsed first, sharing the unescaping of octal sequences. Identity strings then
 * pass through DriveInstance into UsbStorPath, and the finished path is read back with UnitOfPath
 * and InstanceKey, so building and parsing must agree. The letter test is one long sequence on a
 * single LetterBook: each result depends on the letters taken and freed before it, so its steps
 * cannot be reordered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/linux/drive_naming.h"
#include "backends/linux/mountinfo.h"
#include "devices/device_arrival.h"

namespace tamblin::platform {
namespace {

TEST(MountInfo, FieldsEscapesOptionalFieldsAndBadLines) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "35 22 8:17 / /media/op/MY\\040STICK rw,nosuid shared:5 master:2 - vfat /dev/sdb1 rw\n"
      "36 22 8:17 /sub /srv/bind rw - vfat /dev/sdb1 rw\n"  // the same device twice
      "37 36 0:45 / /srv/bind rw - tmpfs tmp\\134fs rw\n"   // stacked on top
      "garbage\n"
      "38 22 8:x / /bad rw - ext4 /dev/sdc rw\n"
      "39 22 8:33 / /nofs rw shared:3\n"  // no separator: not a line of this table
      "40 22 8:49 / /tabs\\011and\\012newline rw - ext4 /dev/sdd rw";
  const std::vector<MountEntry> e = ParseMountInfo(text);
  // Eight lines give five entries in input order. The garbage line, the device number 8:x and
  // mount 39 are dropped without ending the parse, so e[3] is mount 37 and e[4] is mount 40, whose
  // line needs no final newline.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].Major, 8u);
  EXPECT_EQ(e[0].Minor, 1u);
  EXPECT_EQ(e[0].MountPoint, "/");
  EXPECT_EQ(e[0].FsType, "ext4");
  EXPECT_EQ(e[1].Minor, 17u);
  // \040 is octal for 32, a space; left escaped, the path would not match the real directory.
  EXPECT_EQ(e[1].MountPoint, "/media/op/MY STICK");
  EXPECT_EQ(e[1].FsType, "vfat");
  EXPECT_EQ(e[1].Source, "/dev/sdb1");
  EXPECT_EQ(e[2].MountPoint, "/srv/bind");
  EXPECT_EQ(e[3].Major, 0u);
  EXPECT_EQ(e[3].Source, "tmp\\fs");
  EXPECT_EQ(e[4].MountPoint, "/tabs\tand\nnewline");
}

TEST(MountInfo, EscapesThatAreNotOctalStay) {
  EXPECT_EQ(UnescapeMountField("a\\040b"), "a b");
  // An escape needs three octal digits: 9 is not one, and the next case ends after two, so both
  // stay as they are.
  EXPECT_EQ(UnescapeMountField("a\\09b"), "a\\09b");
  EXPECT_EQ(UnescapeMountField("end\\04"), "end\\04");
  EXPECT_EQ(UnescapeMountField("\\"), "\\");
}

TEST(MountInfo, Swaps) {
  const std::string text =
      "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
      "/dev/sda2                               partition\t1000444\t\t0\t\t-2\n"
      "/swap\\040file                          file\t\t524284\t\t0\t\t-3\n";
  // The heading line is skipped, and the first column is unescaped like a mount field.
  EXPECT_EQ(ParseSwaps(text), (std::vector<std::string>{"/dev/sda2", "/swap file"}));
  EXPECT_TRUE(ParseSwaps("Filename Type Size Used Priority\n").empty());
}

TEST(DrivePaths, InTheFormTheStationParses) {
  struct Case {
    bool CdRom;
    const char* Vendor;
    const char* Product;
    const char* Revision;
    const char* Serial;
    bool Taken;
    unsigned Lun;
    const char* Expected;
  };
  const Case cases[] = {
      {false, "Generic ", "Flash Disk      ", "1.0A", "0123ABC", false, 0,
       "\\\\?\\usbstor#disk&ven_generic&prod_flash_disk&rev_1.0a#0123ABC&0#"
       "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
      {true, "Generic", "CD-ROM", "1.1A", "0123ABC", false, 1,
       "\\\\?\\usbstor#cdrom&ven_generic&prod_cd-rom&rev_1.1a#0123ABC&1#"
       "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"},
      {false, "A&B#C", "x\\y,z", "1.0", "S&N", false, 2,
       "\\\\?\\usbstor#disk&ven_a_b_c&prod_x_y_z&rev_1.0#7&port_1-1.4&0&2#"
       "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
      {false, "V", "P", "1", "0123ABC", true, 0,
       "\\\\?\\usbstor#disk&ven_v&prod_p&rev_1#7&port_1-1.4&0&0#"
       "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
      {false, "V", "P", "1", "", false, 0,
       "\\\\?\\usbstor#disk&ven_v&prod_p&rev_1#7&port_1-1.4&0&0#"
       "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
  };
  for (const Case& c : cases) {
    // A usable serial that is not taken becomes the instance; otherwise the port does. With S&N on
    // LUN 2, the instance is 7&port_1-1.4&0 and the path adds &2.
    const std::string path = UsbStorPath(c.CdRom, c.Vendor, c.Product, c.Revision,
                                         DriveInstance(c.Serial, "1-1.4", c.Taken), c.Lun);
    EXPECT_EQ(path, c.Expected);
    // The fallback instance has ampersands of its own, so the unit is the number after the last
    // one: 2 in 7&port_1-1.4&0&2, not the 0 before it.
    EXPECT_EQ(UnitOfPath(path), static_cast<int>(c.Lun)) << path;
    ASSERT_TRUE(InstanceKey(path).has_value()) << path;
    // The key starts right after the prefix: four characters, then usbstor and its # make 12.
    EXPECT_EQ(path.find(*InstanceKey(path)), 12u) << path;
  }
  // The explicit length keeps the embedded null; without it the string would end at AB and pass
  // for a plain serial.
  EXPECT_FALSE(SerialUsable(std::string("AB\0C", 4)));
  EXPECT_FALSE(SerialUsable("caf\xc3\xa9"));
  EXPECT_TRUE(SerialUsable("AA-00 1"));
}

TEST(DriveLetters, LowestFreeAndTheLastLetterBackWhileFree) {
  LetterBook book;
  // Bit 0 stands for A, so bit 2 marks C as taken from the start.
  EXPECT_EQ(book.Mask(), 1u << 2);
  EXPECT_EQ(book.Take({"id:a/0", "port:1-1/0"}), 'D');
  EXPECT_EQ(book.Take({"id:b/0", "port:1-2/0"}), 'E');
  EXPECT_EQ(book.Take({"id:c/0", "port:1-3/0"}), 'F');
  book.Free('D');
  book.Free('E');
  // b comes back first and gets E again, not the lowest free D.
  EXPECT_EQ(book.Take({"id:b/0", "port:1-2/0"}), 'E');
  // A new drive in a's socket, a's letter being free: the port remembers it.
  EXPECT_EQ(book.Take({"id:z/0", "port:1-1/0"}), 'D');
  // Both letters go free here: D for x to take, which later blocks a, and F for c to reclaim.
  book.Free('F');
  book.Free('D');
  EXPECT_EQ(book.Take({"id:x/0", "port:9/0"}), 'D');  // unknown: the lowest free
  // c moved to another socket: its identity finds F.
  EXPECT_EQ(book.Take({"id:c/0", "port:2-1/0"}), 'F');
  // a's letter D is taken: it gets the lowest free one.
  EXPECT_EQ(book.Take({"id:a/0", "port:1-1/0"}), 'G');
  EXPECT_EQ(book.Mask(), (1u << 2) | (0xFu << 3));
  // Up to Z:, then none.
  for (char expected = 'H'; expected <= 'Z'; ++expected) {
    EXPECT_EQ(book.Take({std::string("id:") + expected}), expected);
  }
  // With no letter left the result is 0, which callers must tell apart from a letter.
  EXPECT_EQ(book.Take({"id:late"}), 0);
  book.Free('C');  // never a drive's letter
  EXPECT_TRUE(book.Mask() & (1u << 2));
}

}  // namespace
}  // namespace tamblin::platform
