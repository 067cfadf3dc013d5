#include "backends/sim/bay_world.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "sim/bay.h"

namespace tamblin::platform {
namespace {

// A bay folder in /tmp with `count` small drives.
std::filesystem::path MakeBay(int count) {
  char tmpl[] = "/tmp/tamblin-bay-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return {};
  sim::DriveDescription d;
  d.BlocksPerChip = 64;
  std::string error;
  if (!sim::Bay(tmpl).Create(count, d, &error)) return {};
  return tmpl;
}

TEST(BayWorld, OneStationAtATimeHoldsABay) {
  const std::filesystem::path bay = MakeBay(1);
  ASSERT_FALSE(bay.empty());
  std::string error;
  SimWorld first_world;
  SimWorld second_world;
  {
    BayWorld first(first_world, bay);
    ASSERT_TRUE(first.Attach(&error)) << error;
    BayWorld second(second_world, bay);
    EXPECT_FALSE(second.Attach(&error));
    EXPECT_EQ(error, "bay " + bay.string() + " is in use by another station (process " +
                         std::to_string(::getpid()) + ")");
    const uint32_t system_drive = 1u << 2;  // C:
    EXPECT_EQ(second_world.GetLogicalDrives(), system_drive) << "the refused station plugs nothing";
    EXPECT_EQ(first_world.GetLogicalDrives(), system_drive | 1u << 3);
  }
  // Given back when its station ends.
  BayWorld again(second_world, bay);
  EXPECT_TRUE(again.Attach(&error)) << error;
  std::filesystem::remove_all(bay);
}

TEST(BayWorld, MarksPlugAndUnplugTheBaysDrives) {
  const std::filesystem::path bay = MakeBay(2);
  ASSERT_FALSE(bay.empty());
  std::string error;
  ASSERT_TRUE(BayWorld::SetPlugged(bay, "2", false, &error)) << error;
  {
    SimWorld world;
    std::vector<DeviceEvent> events;
    world.SetListener([&](const DeviceEvent& e) { events.push_back(e); });
    BayWorld rig(world, bay);
    ASSERT_TRUE(rig.Attach(&error)) << error;
    EXPECT_EQ(world.GetLogicalDrives(), (1u << 2) | (1u << 3)) << "drive02 stays out";

    ASSERT_TRUE(BayWorld::SetPlugged(bay, "drive02", true, &error));
    ASSERT_TRUE(BayWorld::SetPlugged(bay, "drive01", false, &error));
    rig.Poll();
    EXPECT_EQ(world.LettersOf(rig.WorldId("drive01")), std::vector<char>{});
    // Drives are looked at in name order: drive01 leaves first, and drive02 takes D:.
    EXPECT_EQ(world.LettersOf(rig.WorldId("drive02")), std::vector<char>{'D'});
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].Kind, DeviceEventKind::Removal);
    EXPECT_EQ(events[2].Kind, DeviceEventKind::Arrival);
    world.SetListener(nullptr);
  }
  EXPECT_FALSE(BayWorld::SetPlugged(bay, "drive09", true, &error));
  EXPECT_NE(error.find("drive09"), std::string::npos);
  std::filesystem::remove_all(bay);
}

// A station that resets the first drive as soon as it arrives must not free its letter for
// the next drive of the bay: the bay's drives arrive together, in name order.
TEST(BayWorld, TheBaysDrivesTakeTheirLettersInNameOrder) {
  const std::filesystem::path bay = MakeBay(2);
  ASSERT_FALSE(bay.empty());
  std::string error;
  {
    SimWorld world;
    world.SetResetDelay(std::chrono::seconds(30));  // drive01 stays away while we look
    std::thread station;
    world.SetListener([&](const DeviceEvent& e) {
      // As a station does: the reset is taken up on its own thread, at once.
      if (e.Kind == DeviceEventKind::Arrival && !station.joinable()) {
        station = std::thread([&world] { world.ResetDrive('D'); });
      }
    });
    BayWorld rig(world, bay);
    ASSERT_TRUE(rig.Attach(&error)) << error;
    station.join();
    EXPECT_EQ(world.LettersOf(rig.WorldId("drive01")), std::vector<char>{}) << "away in its reset";
    EXPECT_EQ(world.LettersOf(rig.WorldId("drive02")), std::vector<char>{'E'});
    world.SetListener(nullptr);
  }
  std::filesystem::remove_all(bay);
}

}  // namespace
}  // namespace tamblin::platform
