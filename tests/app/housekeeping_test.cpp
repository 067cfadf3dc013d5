// The two workers beside the slots, on the simulated desktop and storage library: the
// pop-up worker from start-up to the close, and the library cleanup on 全部开始.
#include <gtest/gtest.h>

#include "backends/linux/linux_storage_library.h"
#include "backends/sim/sim_desktop.h"
#include "backends/sim/sim_storage_library.h"
#include "devices/housekeeping.h"
#include "tests/support/station_fixture.h"

namespace tamblin::testing {
namespace {

using platform::SimDesktop;
using platform::WindowId;

// The simulated desktop opens what the modelled system opens, in its language.
TEST(SimDesktop, OpensTheWindowsOfArrivalPullAndReset) {
  platform::SimWorld world;
  world.SetResetDelay(std::chrono::milliseconds(5));
  SimDesktop desktop(SimDesktop::English());
  desktop.Watch(world);
  int a = world.Plug(std::make_shared<FakeDrive>("A"));
  world.Plug(std::make_shared<FakeDrive>("B"));
  WindowId disk_d = desktop.Find("Removable Disk (D:)");
  WindowId disk_e = desktop.Find("Removable Disk (E:)");
  ASSERT_NE(disk_d, 0u);
  ASSERT_NE(disk_e, 0u);
  EXPECT_EQ(desktop.ForegroundWindow(), disk_e);  // the newest in front

  // Pulled while its window is open: the window goes and the warning comes, in front.
  world.Unplug(a);
  EXPECT_FALSE(desktop.IsOpen(disk_d));
  WindowId warning = desktop.Find("Unsafe Removal of Device");
  ASSERT_NE(warning, 0u);
  EXPECT_EQ(desktop.ForegroundWindow(), warning);
  // Pulled with no window of its own open: no warning.
  desktop.Close(warning);
  desktop.Close(disk_e);
  world.Replug(a);
  desktop.Close(desktop.Find("Removable Disk (D:)"));
  world.Unplug(a);
  EXPECT_EQ(desktop.Find("Unsafe Removal of Device"), 0u);

  // Back from a reset: its volume's window, then the question with its two buttons.
  world.ResetDrive('E');
  ASSERT_TRUE(Eventually([&] { return desktop.Find("System setup changed") != 0; }));
  WindowId question = desktop.Find("System setup changed");
  EXPECT_EQ(desktop.ForegroundWindow(), question);
  EXPECT_NE(desktop.Find("Removable Disk (E:)"), 0u);
  EXPECT_EQ(desktop.Find("Unsafe Removal of Device"), 0u);  // a reset is no pull
  std::optional<WindowId> no = desktop.FindChild(question, "button", "No(&N)");
  ASSERT_TRUE(no.has_value());
  EXPECT_TRUE(desktop.FindChild(question, "Button", "Yes(&Y)").has_value());
  desktop.Click(*no);
  EXPECT_FALSE(desktop.IsOpen(question));
  EXPECT_FALSE(desktop.IsOpen(*no));
}

class HousekeepingTest : public StationTest {
 protected:
  Station& StartWith(uint32_t lcid,
                     SimDesktop::Language language = SimDesktop::SimplifiedChinese()) {
    system_.SetUserDefaultLcid(lcid);
    desktop_ = std::make_unique<SimDesktop>(std::move(language));
    desktop_->Watch(world_);
    station_ = std::make_unique<Station>(
        StationServices{system_, world_, world_, nullptr, desktop_.get(), &storage_}, view_,
        folder_, Station::Options{false});
    tamblin::StartStation(*station_, engine_);
    return *station_;
  }
  void TearDown() override {
    station_.reset();
    desktop_.reset();
    StationTest::TearDown();
  }

  // Waits until the worker has made at least one whole pass since the call: a warning
  // that only a pass closes is opened and closed twice.
  void WaitForWholePass(const std::string& warning_title) {
    for (int round = 0; round < 2; ++round) {
      WindowId marker = desktop_->Open(warning_title, SimDesktop::kDialogClass, 0, false);
      ASSERT_TRUE(Eventually([&] { return !desktop_->IsOpen(marker); }));
    }
  }

  bool Closed(WindowId w) {
    return Eventually([&] { return !desktop_->IsOpen(w); });
  }

  std::unique_ptr<SimDesktop> desktop_;
  platform::SimStorageLibrary storage_;
};

TEST_F(HousekeepingTest, RemovableDiskWindowIsClosedOnlyInFront) {
  StartWith(2052);
  WindowId behind = desktop_->Open("可移动磁盘 (F:)", SimDesktop::kFolderClass);
  WindowId front = desktop_->Open("记事本", "Notepad");
  WaitForWholePass("不安全的设备删除");
  EXPECT_TRUE(desktop_->IsOpen(behind));
  EXPECT_TRUE(desktop_->IsOpen(front));

  desktop_->SetForeground(behind);
  EXPECT_TRUE(Closed(behind));
  EXPECT_EQ(desktop_->CloseRequests(behind), 1);
  EXPECT_TRUE(desktop_->IsOpen(front));  // in front again, and not one of them

  // An Explorer window in front goes the same way.
  WindowId explorer = desktop_->Open("我的电脑 - 资源管理器", SimDesktop::kFolderClass);
  EXPECT_TRUE(Closed(explorer));
}

TEST_F(HousekeepingTest, WarningAndQuestionAreFoundByTheirWholeTitle) {
  StartWith(2052);
  WindowId near_miss =
      desktop_->Open("不安全的设备删除 - 详细信息", SimDesktop::kDialogClass, 0, false);
  WindowId question_near_miss =
      desktop_->Open("系统设置改变了", SimDesktop::kDialogClass, 0, false);
  WindowId no_near_miss = desktop_->Open("否(&N)", SimDesktop::kButtonClass, question_near_miss);
  WindowId warning = desktop_->Open("不安全的设备删除", SimDesktop::kDialogClass, 0, false);
  EXPECT_TRUE(Closed(warning));  // not in front, closed all the same
  WaitForWholePass("不安全的设备删除");
  EXPECT_TRUE(desktop_->IsOpen(near_miss));
  EXPECT_TRUE(desktop_->IsOpen(question_near_miss));
  EXPECT_EQ(desktop_->Clicks(no_near_miss), 0);
}

TEST_F(HousekeepingTest, RestartQuestionIsAnsweredNoOnlyByItsNoButton) {
  StartWith(2052);
  struct Case {
    const char* Caption;
    const char* WindowClass;
    bool Clicked;
  };
  for (const Case& c : {Case{"否(&N)", "Button", true}, Case{"否(&N)", "BUTTON", true},
                        Case{"No(&N)", "Button", false}, Case{"否", "Button", false},
                        Case{"否(&N)", "Static", false}}) {
    SCOPED_TRACE(std::string(c.Caption) + " " + c.WindowClass);
    WindowId question = desktop_->Open("系统设置改变", SimDesktop::kDialogClass, 0, false);
    WindowId yes = desktop_->Open("是(&Y)", SimDesktop::kButtonClass, question);
    WindowId no = desktop_->Open(c.Caption, c.WindowClass, question);
    if (c.Clicked) {
      EXPECT_TRUE(Closed(question));
      EXPECT_EQ(desktop_->Clicks(no), 1);
    } else {
      WaitForWholePass("不安全的设备删除");
      EXPECT_EQ(desktop_->Clicks(no), 0);
      EXPECT_TRUE(desktop_->IsOpen(question));
      desktop_->Close(question);  // out of the way of the next case
    }
    EXPECT_EQ(desktop_->Clicks(yes), 0);
  }
}

TEST_F(HousekeepingTest, WindowsTheWorldOpensForDrivesAreClosed) {
  StartWith(2052);
  int id = world_.Plug(NewDrive("S1"));
  Settle();
  std::vector<WindowId> opened = desktop_->Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(Closed(opened[0]));

  // A reset's question after the drive is back.
  char letter = world_.LettersOf(id).at(0);
  world_.ResetDrive(letter);
  ASSERT_TRUE(Eventually([&] { return desktop_->Opened().size() == 3; }));
  for (WindowId w : desktop_->Opened()) EXPECT_TRUE(Closed(w));
  EXPECT_EQ(desktop_->TopLevelWindows().size(), 0u);
}

// Under a table whose removable-disk and Explorer texts are not the desktop's words, only
// the warning and the question are closed.
TEST_F(HousekeepingTest, DesktopInAnotherLanguageKeepsItsDiskWindows) {
  struct Case {
    uint32_t Lcid;
    SimDesktop::Language Language;
  };
  for (const Case& c :
       {Case{1033, SimDesktop::English()}, Case{1028, SimDesktop::TraditionalChinese()}}) {
    SCOPED_TRACE(c.Lcid);
    StartWith(c.Lcid, c.Language);
    WindowId disk = desktop_->Open(c.Language.RemovableDisk + " (E:)", SimDesktop::kFolderClass);
    WaitForWholePass(c.Language.UnsafeRemoval);
    EXPECT_TRUE(desktop_->IsOpen(disk));
    WindowId question = desktop_->Open(c.Language.SetupChanged, SimDesktop::kDialogClass, 0, false);
    WindowId no = desktop_->Open(c.Language.NoButton, SimDesktop::kButtonClass, question);
    EXPECT_TRUE(Closed(question));
    EXPECT_EQ(desktop_->Clicks(no), 1);
    station_.reset();
  }
}

TEST_F(HousekeepingTest, TraditionalTableMissesEvenTheSimplifiedTitle) {
  // Its removable-disk row holds the simplified text's bytes, which read as other
  // characters in its own character set.
  StartWith(1028, SimDesktop::TraditionalChinese());
  WindowId disk = desktop_->Open("可移动磁盘 (E:)", SimDesktop::kFolderClass);
  WaitForWholePass("不安全的設備刪除");
  EXPECT_TRUE(desktop_->IsOpen(disk));
}

TEST_F(HousekeepingTest, CloseStopsThePopupWorker) {
  Station& s = StartWith(2052);
  ASSERT_TRUE(s.KillWinThread().Running());
  s.RunSynchronized([&] { CloseStation(s); });
  ASSERT_TRUE(Eventually([&] { return !s.KillWinThread().Running(); }));
  EXPECT_EQ(s.KillWinThread().Starts(), 1);
}

TEST_F(HousekeepingTest, StationWithoutDesktopRunsOn) {
  system_.SetUserDefaultLcid(2052);
  Station& s = StartStation();  // no desktop among its services
  EXPECT_TRUE(s.KillWinThread().Running());
  world_.Plug(NewDrive("S1"));
  Settle();
  EXPECT_EQ(s.ButtonCaption(0), "D");
}

// --- The storage library's cleanup

TEST_F(HousekeepingTest, StartAllClearsTheLibraryOnlyOnMinorVersionZero) {
  struct Case {
    uint32_t Major, Minor;
    bool Pass;
  };
  for (const Case& c : {Case{5, 0, true}, Case{6, 0, true}, Case{5, 1, false}, Case{6, 1, false}}) {
    SCOPED_TRACE(std::to_string(c.Major) + "." + std::to_string(c.Minor));
    platform::SimStorageLibrary storage;
    storage.Add();
    storage.Add();
    platform::StorageObjectId drive_object = storage.Add(2);
    storage.Add();
    system_.SetOsVersion({c.Major, c.Minor});
    Station s(StationServices{system_, world_, world_, nullptr, nullptr, &storage}, view_, folder_,
              Station::Options{false});
    s.RunSynchronized([&] { StartAllClick(s); });
    ASSERT_TRUE(Eventually([&] { return !s.DelErrDevThread().Running(); }));
    EXPECT_EQ(s.DelErrDevThread().Starts(), c.Pass ? 1 : 0);
    EXPECT_EQ(storage.SessionsOpened(), c.Pass ? 1 : 0);
    EXPECT_EQ(storage.SessionsClosed(), storage.SessionsOpened());
    EXPECT_EQ(storage.Deletions(), c.Pass ? 3 : 0);
    EXPECT_EQ(storage.Objects(platform::kStorageObjectLibrary).size(), c.Pass ? 0u : 3u);
    EXPECT_EQ(storage.Objects(2), std::vector<platform::StorageObjectId>{drive_object});
    EXPECT_EQ(storage.LastApplication(), c.Pass ? "VorenSession" : "");
  }
}

TEST_F(HousekeepingTest, CleanupPassEdges) {
  auto run_pass = [&](platform::StorageLibrary& library) {
    Station other(StationServices{system_, world_, world_, nullptr, nullptr, &library}, view_,
                  folder_, Station::Options{false});
    DelErrDevThreadExecute(other);
  };
  // An empty database: a session opened and closed, nothing deleted.
  platform::SimStorageLibrary empty;
  run_pass(empty);
  EXPECT_EQ(empty.SessionsOpened(), 1);
  EXPECT_EQ(empty.SessionsClosed(), 1);
  EXPECT_EQ(empty.Deletions(), 0);
  // No library: the pass ends at its start.
  platform::SimStorageLibrary absent;
  absent.Add();
  absent.SetPresent(false);
  run_pass(absent);
  EXPECT_EQ(absent.Objects(platform::kStorageObjectLibrary).size(), 1u);
  platform::LinuxStorageLibrary linux_library;
  EXPECT_FALSE(linux_library.OpenSession(kStorageSessionName).has_value());
  run_pass(linux_library);
  // More libraries than one list holds: none left behind.
  platform::SimStorageLibrary full;
  for (uint32_t i = 0; i < kStorageListCapacity + 500; ++i) full.Add();
  run_pass(full);
  EXPECT_EQ(full.Objects(platform::kStorageObjectLibrary).size(), 0u);
  EXPECT_EQ(full.SessionsOpened(), 1);
}

TEST_F(HousekeepingTest, StartAllTwiceRunsOnePassAtATime) {
  system_.SetOsVersion({5, 0});
  storage_.Add();
  Station& s = StartWith(2052);
  storage_.HoldEnumerations(true);
  s.RunSynchronized([&] { StartAllClick(s); });
  ASSERT_TRUE(storage_.WaitForHeldEnumeration(10));
  s.RunSynchronized([&] { StartAllClick(s); });
  EXPECT_EQ(s.DelErrDevThread().Starts(), 1);
  EXPECT_EQ(storage_.SessionsOpened(), 1);
  storage_.HoldEnumerations(false);
  ASSERT_TRUE(Eventually([&] { return !s.DelErrDevThread().Running(); }));
  EXPECT_EQ(storage_.Deletions(), 1);

  // The next 全部开始 after the pass runs a new one.
  storage_.Add();
  s.RunSynchronized([&] { StartAllClick(s); });
  ASSERT_TRUE(Eventually([&] { return storage_.SessionsClosed() == 2; }));
  EXPECT_EQ(s.DelErrDevThread().Starts(), 2);
  EXPECT_EQ(storage_.MostSessionsAtOnce(), 1);
  EXPECT_EQ(storage_.Deletions(), 2);
}

}  // namespace
}  // namespace tamblin::testing
