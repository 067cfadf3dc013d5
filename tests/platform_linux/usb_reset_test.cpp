#include <gtest/gtest.h>

#include "backends/linux/usb_reset.h"

namespace tamblin::platform {
namespace {

// libusb is loaded at the first reset: its calls must all be found and answer. Without a
// USB bus (a container) libusb may refuse to start, but then in its own words.
TEST(RealLibusb, LoadsAtInitAndListsTheHostsDevices) {
  std::unique_ptr<LibusbCalls> usb = MakeLibusbCalls();
  std::string why;
  const int e = usb->Init(&why);
  if (e != 0) {
    EXPECT_EQ(why.rfind("libusb: LIBUSB_ERROR_", 0), 0u) << why;
    GTEST_SKIP() << "libusb loaded but does not start here: " << why;
  }
  for (const LibusbDevice& d : usb->List()) {
    EXPECT_NE(d.Bus, 0) << "bus numbers start at 1";
    EXPECT_NE(d.Address, 0) << "device addresses start at 1";
  }
}

}  // namespace
}  // namespace tamblin::platform
