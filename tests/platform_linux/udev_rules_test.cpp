/*
 * Checks the udev rules text made by UdevRules, and which group names and USB ids are accepted for
 * it. The rules are compared as text with no udev running, so spacing, key order and quotes all
 * count.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backends/linux/udev_rules.h"

namespace tamblin::platform {
namespace {

TEST(UdevRules, GroupsAndIdsThatCannotChangeWhatTheRuleDoes) {
  const char* allowed[] = {"tamblin", "_station", "op-2", "a"};
  for (const char* g : allowed) EXPECT_TRUE(UdevGroupAllowed(g, nullptr)) << g;
  // A quote or a newline in the name would end the value or the line and let the rest act as a
  // rule of its own. The last name has 33 characters.
  const char* refused[] = {"",     "root",
                           "disk", "Tamblin",
                           "2ops", "-x",
                           "a b",  "x\", RUN+=\"/bin/sh",
                           "x\ny", "abcdefghijklmnopqrstuvwxyz0123456"};
  for (const char* g : refused) {
    std::string why;
    EXPECT_FALSE(UdevGroupAllowed(g, &why)) << g;
    EXPECT_FALSE(why.empty()) << g;
  }
  // Hex digits of either case are accepted.
  for (const char* id : {"abcd:1234", "ABCD:00ff"}) EXPECT_TRUE(UsbIdValid(id)) << id;
  for (const char* id : {"abcd1234", "abc:1234", "abcd:12345", "ab\"d:1234", "wxyz:1234", ""}) {
    EXPECT_FALSE(UsbIdValid(id)) << id;
  }
}

TEST(UdevRules, EveryUsbDriveOrTheIdsGiven) {
  const std::string all = UdevRules("tamblin", {});
  EXPECT_NE(all.find("SUBSYSTEM==\"scsi_generic\", SUBSYSTEMS==\"usb\", "
                     "DRIVERS==\"usb-storage|uas\", GROUP=\"tamblin\", MODE=\"0660\"\n"),
            std::string::npos);
  EXPECT_NE(all.find("ENV{UDISKS_AUTO}=\"0\", ENV{UDISKS_IGNORE}=\"1\""), std::string::npos);
  EXPECT_NE(all.find("ATTR{events_poll_msecs}=\"0\""), std::string::npos);
  // Given as ABCD but expected as abcd below: sysfs writes the ids in lower case and udev's match
  // is case-sensitive.
  const std::string some = UdevRules("ops", {"ABCD:1234", "1111:2222"});
  // The sg node's rule matches the ids on the device, not the driver on the interface: one
  // rule's ancestor keys must all match one ancestor.
  EXPECT_NE(some.find("SUBSYSTEM==\"scsi_generic\", SUBSYSTEMS==\"usb\", "
                      "ATTRS{idVendor}==\"abcd\", ATTRS{idProduct}==\"1234\", GROUP=\"ops\""),
            std::string::npos);
  EXPECT_NE(some.find("ENV{DEVTYPE}==\"usb_device\", ENV{ID_USB_INTERFACES}==\"*:0806??:*\", "
                      "ATTR{idVendor}==\"1111\", ATTR{idProduct}==\"2222\", GROUP=\"ops\""),
            std::string::npos);
  EXPECT_EQ(some.find("DRIVERS=="), std::string::npos);
  // Every rule line stands alone: no line the group or an id could have split.
  std::istringstream lines(some);
  int rules = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++rules;
    EXPECT_EQ(line.rfind("SUBSYSTEM==", 0), 0u) << line;
  }
  // The total for two ids; a split line would raise it.
  EXPECT_EQ(rules, 8);
}

// Compared byte for byte, so any change to the output of UdevRules needs the same change in the
// packaged file.
TEST(UdevRules, TheShippedFileIsWhatInstallWrites) {
  std::ifstream in(TAMBLIN_SOURCE_DIR "/packaging/70-tamblin.rules");
  ASSERT_TRUE(in) << "packaging/70-tamblin.rules";
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), UdevRules("tamblin", {}));
}

}  // namespace
}  // namespace tamblin::platform
