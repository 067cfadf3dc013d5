#include "backends/sim/sim_world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

namespace tamblin::platform {
namespace {

class CountingDrive final : public SimDrive {
 public:
  Identity CurrentIdentity() override { return {"Tamblin", "Flash Disk", "1.0A", "C0UNT"}; }
  std::vector<bool> Units() override { return {false}; }
  ScsiResult Execute(const ScsiRequest&) override {
    ++Commands;
    return {};
  }
  void PowerCycle() override {}
  std::atomic<int> Commands{0};
};

ScsiResult Send(SimWorld& world, DeviceHandle h) {
  const uint8_t cdb[6] = {};  // TEST UNIT READY
  ScsiRequest request;
  request.Cdb = cdb;
  return world.Execute(h, request);
}

// A thread that sent commands on a handle must see it fail at once when it is closed or its
// drive leaves, also once the drive is back, and must never reach another world's drive.
TEST(SimWorldCommands, AHandleFollowsItsPlugOnTheSameThread) {
  SimWorld world;
  auto drive = std::make_shared<CountingDrive>();
  const int id = world.Plug(drive);
  const DeviceHandle h = world.OpenVolume('D', nullptr);
  ASSERT_GE(h, 0);
  EXPECT_EQ(Send(world, h).Category, ScsiCategory::Good);
  EXPECT_EQ(Send(world, h).Category, ScsiCategory::Good);
  EXPECT_EQ(drive->Commands, 2);

  // Another world hands out the same handle numbers.
  SimWorld other;
  auto other_drive = std::make_shared<CountingDrive>();
  other.Plug(other_drive);
  const DeviceHandle other_h = other.OpenVolume('D', nullptr);
  ASSERT_EQ(other_h, h);
  EXPECT_EQ(Send(other, other_h).Category, ScsiCategory::Good);
  EXPECT_EQ(other_drive->Commands, 1);
  EXPECT_EQ(drive->Commands, 2);

  world.Unplug(id);
  EXPECT_EQ(Send(world, h).OsError, static_cast<uint32_t>(ENODEV));
  world.Replug(id);
  EXPECT_EQ(Send(world, h).OsError, static_cast<uint32_t>(ENODEV)) << "bound to its plug";
  const DeviceHandle again = world.OpenVolume('D', nullptr);
  EXPECT_EQ(Send(world, again).Category, ScsiCategory::Good);
  world.Close(again);
  EXPECT_EQ(Send(world, again).OsError, static_cast<uint32_t>(EBADF));
  EXPECT_EQ(drive->Commands, 3);

  // A drive pulled while another thread sends: once the pull has returned, nothing more
  // reaches the drive.
  const DeviceHandle busy = world.OpenVolume('D', nullptr);
  std::atomic<bool> pulled{false};
  std::atomic<int> after_pull{0};
  std::atomic<bool> saw_gone{false};
  std::thread sender([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!saw_gone && std::chrono::steady_clock::now() < give_up) {
      const bool was_pulled = pulled.load();
      ScsiResult r = Send(world, busy);
      if (r.Category == ScsiCategory::Good && was_pulled) ++after_pull;
      saw_gone = r.OsError == static_cast<uint32_t>(ENODEV);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  world.Unplug(id);
  pulled = true;
  sender.join();
  EXPECT_TRUE(saw_gone);
  EXPECT_EQ(after_pull, 0);
}

}  // namespace
}  // namespace tamblin::platform
