// The timing model's counts of modelled busy time.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/sim/sim_fixture.h"

namespace tamblin::sim::testing {
namespace {

TEST(TimingTest, CountsFlashAndBusTimePerDriveAndBus) {
  VirtualDrive a(SmallDrive()), b(SmallDrive());
  auto bus = std::make_shared<HostBus>("usb0");
  a.SetTiming(TimingModel::Slc(), bus);
  b.SetTiming(TimingModel::Mlc(), bus);
  Host ha(a), hb(b);
  std::vector<uint8_t> data = Bytes(64 * 1024, 1);

  // 128 sectors of 2 KB pages: 32 pages; 64 KB over 40 MB/s in = 1,638.4 us.
  ASSERT_EQ(ha.RawRead(0, data), 0u);
  EXPECT_EQ(a.BusyNanoseconds(), 32u * 25000u + 1638400u);
  // MLC: erase 2.5 ms; program 32 pages at 800 us; 64 KB at 32 MB/s out = 2,048 us.
  ASSERT_EQ(hb.Erase(0, 1), 0u);
  ASSERT_EQ(hb.RawWrite(0, data), 0u);
  EXPECT_EQ(b.BusyNanoseconds(), 2500000u + 32u * 800000u + 2048000u);
  // The shared bus counts both drives' transfers and nothing else.
  EXPECT_EQ(bus->BusyNanoseconds(), 1638400u + 2048000u);

  // A time scale makes the drive really wait.
  TimingModel slow = TimingModel::Slc();
  slow.TimeScale = 0.5;
  a.SetTiming(slow);
  EXPECT_NE(a.Bus(), bus);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(ha.Erase(1, 20), 0u);  // 30 ms modelled
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
  a.DisableTiming();
  uint64_t before = a.BusyNanoseconds();
  ASSERT_EQ(ha.Erase(1, 20), 0u);
  EXPECT_EQ(a.BusyNanoseconds(), before);
}

}  // namespace
}  // namespace tamblin::sim::testing
