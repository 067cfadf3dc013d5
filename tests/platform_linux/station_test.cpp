// The station's own binding rules on the Linux backend: drives found through udev are bound
// to slots by their letters and paths, identified, produced and released as on any backend.
#include <atomic>
#include <cerrno>

#include "app/slot_control.h"
#include "devices/device_arrival.h"
#include "tests/platform_linux/udev_fixture.h"
#include "tests/support/station_fixture.h"

namespace tamblin::platform::testing {
namespace {

using ::tamblin::testing::Eventually;
using ::tamblin::testing::ScriptedEngine;

class LinuxStationTest : public UdevFixture {
 protected:
  void TearDown() override {
    if (station_) {
      station_->RunSynchronized([&] { CloseStation(*station_); });
      station_.reset();
    }
    UdevFixture::TearDown();
  }

  Station& StartOn(LinuxDevices& devices) {
    char tmpl[] = "/tmp/tamblin-linux-station-XXXXXX";
    folder_ = ::mkdtemp(tmpl);
    station_ = std::make_unique<Station>(StationServices{host_, devices, devices}, view_, folder_,
                                         Station::Options{false});
    StartStation(*station_, engine_);
    return *station_;
  }

  int SlotOf(char letter) {
    for (int i = 0; i < kSlotCount; ++i) {
      if (station_->ButtonCaption(i) == std::string(1, letter)) return i;
    }
    return -1;
  }

  LinuxSystem host_;
  QueuedStationView view_;
  ScriptedEngine engine_;
  std::unique_ptr<Station> station_;
  std::filesystem::path folder_;
};

TEST_F(LinuxStationTest, DrivesAreBoundIdentifiedProducedAndReleased) {
  const FakeDrive a = AddDrive(Stick("1-1", "AA0001", "sdb", 16, "sg1", 6));
  const FakeDrive b = AddDrive(Stick("1-2", "AA0002", "sdc", 32, "sg2", 7));
  AddDrive(Stick("1-3", "AA0003", "sdd", 48, "sg3", 8));
  sg_->Revision["/dev/sg3"] = "2.0X";  // a firmware the station refuses
  LinuxDevices& d = Make();
  Station& s = StartOn(d);
  ASSERT_TRUE(d.Attach(nullptr));
  ASSERT_TRUE(Eventually([&] { return engine_.Identifies == 2; }));
  s.WaitIdle();
  EXPECT_EQ(SlotOf('D'), 0);
  EXPECT_EQ(SlotOf('E'), 1);
  EXPECT_EQ(SlotOf('F'), -1);
  EXPECT_EQ(std::string(s.Slot(1).DevicePath), *FindDevicePath(d, 'E'));

  // An idle drive pulled out frees its slot.
  Unplug(b);
  ASSERT_TRUE(Eventually([&] {
    s.WaitIdle();
    return s.ButtonCaption(1).empty();
  }));
  // Production sends its commands through SG_IO until its drive is pulled too.
  std::atomic<int32_t> production_end{-1};
  engine_.OnProduction = [&](RunContext& run) {
    const Status end = ScriptedEngine::RunUntilStopped(run);
    production_end = end.Code();
    return end;
  };
  s.RunSynchronized([&] { StartAllClick(s); });
  ASSERT_TRUE(Eventually([&] { return engine_.Productions == 1; }));
  ASSERT_TRUE(Eventually([&] { return !sg_->NodesSent(0x00).empty(); }));
  EXPECT_EQ(sg_->NodesSent(0x00).front(), "/dev/sg1");
  Unplug(a);
  // The slot's "gone" lasts only until the station frees the slot: the end itself is asked.
  ASSERT_TRUE(Eventually([&] { return production_end == static_cast<int32_t>(ENODEV); }))
      << production_end;
}

}  // namespace
}  // namespace tamblin::platform::testing
