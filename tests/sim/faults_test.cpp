// Faults injected on request: wear, failing and hanging commands, removal and return.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/sim/sim_fixture.h"

namespace tamblin::sim::testing {
namespace {

// A block that reaches its erase limit still answers erase, write and read with status 0, so the
// wear shows only in the bad block lists and in data that no longer reads back.
TEST(FaultsTest, BlockGoesBadAfterItsEraseLimit) {
  VirtualDrive drive(SmallDrive());
  Host host(drive);
  // The erase that reaches the limit is the one that spoils the block: with a limit of 3, the data
  // written after two erases still reads back.
  drive.SetEraseLimit(30, 3);
  std::vector<uint8_t> data = Bytes(512, 1), out(512);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(host.Erase(30, 1), 0u);
  ASSERT_EQ(host.RawWrite(30 * 64, data), 0u);
  ASSERT_EQ(host.RawRead(30 * 64, out), 0u);
  EXPECT_EQ(out, data);
  EXPECT_TRUE(drive.BadBlocks().empty());
  // The range covers blocks 29 to 31, but only block 30 has a limit, so it alone is listed as
  // grown bad.
  ASSERT_EQ(host.Erase(29, 3), 0u);  // the third erase of block 30
  EXPECT_EQ(drive.GrownBadBlocks(), std::vector<uint32_t>{30});
  EXPECT_EQ(drive.BadBlocks(), std::vector<uint32_t>{30});
  ASSERT_EQ(host.RawWrite(30 * 64, data), 0u);
  ASSERT_EQ(host.RawRead(30 * 64, out), 0u);
  EXPECT_NE(out, data);
}

TEST(FaultsTest, SenseAtTheNthCallOrAtAnAddress) {
  VirtualDrive drive(SmallDrive());
  Host host(drive);
  std::vector<uint8_t> out(1024);
  ASSERT_EQ(host.RawRead(0, out), 0u);  // calls before the fault do not count

  CommandFault nth;
  nth.Kind = CommandKind::RawRead;
  // Counted from AddFault on: the next read passes, the one after it fails, and the fault is then
  // spent. No sense is set here, so 0x031100 comes from the defaults.
  nth.NthCall = 2;
  drive.AddFault(nth);
  EXPECT_EQ(host.RawRead(0, out), 0u);
  EXPECT_EQ(host.RawRead(0, out), 0x031100u);
  EXPECT_EQ(host.RawRead(0, out), 0u);  // used up

  CommandFault at;
  at.Kind = CommandKind::Erase;
  // For an erase the address is a block number, and the fault hits when the command's range
  // includes it: blocks 10 and 11 miss, blocks 11 and 12 hit.
  at.Address = 12;
  at.SenseKey = 3;
  at.Asc = 0x0C;
  // Stays armed after a hit, so both later erases fail until ClearFaults.
  at.Persistent = true;
  drive.AddFault(at);
  EXPECT_EQ(host.Erase(10, 2), 0u);
  EXPECT_EQ(host.Erase(11, 2), 0x030C00u);
  EXPECT_EQ(host.Erase(12, 1), 0x030C00u);
  EXPECT_EQ(drive.EraseCount(11), 1u);  // the failed commands did nothing
  // Failed commands count as calls too: one good erase and two refused ones.
  EXPECT_EQ(drive.CallCount(CommandKind::Erase), 3u);
  drive.ClearFaults();
  EXPECT_EQ(host.Erase(12, 1), 0u);

  // A write fault at a sector in the middle of the command's range.
  CommandFault write;
  write.Kind = CommandKind::RawWrite;
  // For a raw write the address is a sector; 1,024 bytes from sector 64 cover sectors 64 and 65.
  write.Address = 65;
  write.SenseKey = 3;
  write.Asc = 0x0C;
  drive.AddFault(write);
  EXPECT_EQ(host.RawWrite(64, out), 0x030C00u);
  ASSERT_EQ(host.RawRead(64, out), 0u);
  EXPECT_TRUE(AllEqual(out, 0xFF));
}

TEST(FaultsTest, TimeOutAfterADelay) {
  VirtualDrive drive(SmallDrive());
  Host host(drive);
  CommandFault hang;
  hang.Kind = CommandKind::ReadId;
  hang.Timeout = true;
  hang.Delay = std::chrono::milliseconds(50);
  drive.AddFault(hang);
  uint8_t id[8];
  auto start = std::chrono::steady_clock::now();
  // A timeout comes back as an errno value in place of sense data. The fault is not persistent, so
  // the next call succeeds.
  EXPECT_EQ(host.ReadId(0, id), static_cast<uint32_t>(ETIMEDOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(host.ReadId(0, id), 0u);
}

TEST(FaultsTest, RemovedMidRunAndPluggedBack) {
  VirtualDrive drive(SmallDrive());
  Host host(drive);
  std::vector<DriveEvent> events;
  drive.SetEventHandler([&](DriveEvent e) {
    events.push_back(e);
    (void)drive.Present();  // the handler may call the drive
  });
  EnterLoader(drive);
  ASSERT_EQ(drive.Mode(), BootMode::Loader);

  // A worker keeps reading while the drive is pulled.
  std::atomic<bool> saw_gone{false};
  std::thread worker([&] {
    Host h(drive);
    std::vector<uint8_t> out(64 * 1024);
    for (int i = 0; i < 100000 && !saw_gone; ++i) {
      // Each read spans two blocks, starting at blocks 0 to 99, so it stays inside the 256 blocks
      // and any status but 0 or ENODEV is a failure.
      uint32_t s = h.RawRead(static_cast<uint32_t>(i % 100) * 64, out);
      if (s == static_cast<uint32_t>(ENODEV))
        saw_gone = true;
      else
        ASSERT_EQ(s, 0u);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  drive.SetPresent(false);
  // Join before plugging back in: a worker that made no call while the drive was away would never
  // see ENODEV.
  worker.join();
  EXPECT_TRUE(saw_gone);
  uint8_t id[8];
  EXPECT_EQ(host.ReadId(0, id), static_cast<uint32_t>(ENODEV));
  EXPECT_FALSE(drive.MediumPresent());

  drive.SetPresent(true);  // plugging in powers on: boots from block 0 again
  EXPECT_EQ(drive.Mode(), BootMode::Loader);
  EXPECT_EQ(host.ReadId(0, id), 0u);
  drive.Reset();
  // EnterLoader accounts for the first Reset. Plugging in boots the drive but reports only
  // Arrived.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], DriveEvent::Reset);
  EXPECT_EQ(events[1], DriveEvent::Removed);
  EXPECT_EQ(events[2], DriveEvent::Arrived);
  EXPECT_EQ(events[3], DriveEvent::Reset);
}

TEST(ConcurrencyTest, DrivesRunInParallelAndOneDriveSerialises) {
  VirtualDrive a(SmallDrive()), b(SmallDrive());
  auto work = [](VirtualDrive* drive, uint32_t first_block) {
    Host h(*drive);
    for (uint32_t i = 0; i < 40; ++i) {
      // Each thread passes twice over its 20 blocks, 10 to 29 or 100 to 119, so the ranges on one
      // drive never overlap. The second pass needs the erase, since programming can only clear
      // bits.
      uint32_t block = first_block + i % 20;
      std::vector<uint8_t> data = Bytes(64 * 512, block * 7 + i), out(64 * 512);
      ASSERT_EQ(h.Erase(static_cast<uint16_t>(block), 1), 0u);
      ASSERT_EQ(h.RawWrite(block * 64, data), 0u);
      ASSERT_EQ(h.RawRead(block * 64, out), 0u);
      // Another thread uses other blocks of the same drive, so the data must be ours.
      ASSERT_EQ(out, data);
    }
  };
  std::thread t1(work, &a, 10), t2(work, &a, 100), t3(work, &b, 10), t4(work, &b, 100);
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  // Two threads of 40 rounds share each drive; a lost count would leave less than 80.
  EXPECT_EQ(a.CallCount(CommandKind::RawWrite), 80u);
  EXPECT_EQ(b.CallCount(CommandKind::Erase), 80u);
}

}  // namespace
}  // namespace tamblin::sim::testing
