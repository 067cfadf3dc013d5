// The X11 desktop under Xvfb: windows that x11_windows opens are found by their titles,
// closed and clicked, with openbox managing them and with no window manager at all.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "backends/linux/linux_system.h"
#include "backends/linux/x11_desktop.h"
#include "backends/sim/sim_system.h"
#include "backends/sim/sim_world.h"
#include "devices/housekeeping.h"
#include "station/station.h"
#include "tests/support/process.h"

namespace tamblin::testing {
namespace {

using platform::WindowId;
using platform::X11Desktop;

// Long enough for a loaded machine; the tests poll and go on as soon as the thing is seen.
constexpr auto kDeadline = std::chrono::seconds(20);

// Checks every 10 ms for up to 20 s. The condition runs again and again, so it has to be
// repeatable. The check after the loop catches a condition that came true during the last sleep.
bool Within(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Walks PATH as a shell would, with /usr/bin:/bin standing in when PATH is unset. Only an entry
// this user may execute counts.
bool Installed(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// True only for a whole, finished line. The newline put in front lets the first line match too,
// and the one behind keeps "closed A" from matching "closed A - details" or a line still being
// written. A log that does not exist yet counts as not having the line.
bool LogHas(const std::filesystem::path& log, const std::string& line) {
  std::error_code ec;
  if (!std::filesystem::exists(log, ec)) return false;
  std::string text = "\n" + ReadText(log);
  return text.find("\n" + line + "\n") != std::string::npos;
}

// An Xvfb server of the test's own (on a display it picks itself), with or without openbox.
class X11Test : public ::testing::Test {
 protected:
  explicit X11Test(bool window_manager) : window_manager_(window_manager) {}

  // The order matters: the server has to report its display before anything can connect, and the
  // window manager is checked over the test's own connection. A skip or failed ASSERT returns
  // early, so TearDown has to cope with any part of this missing.
  void SetUp() override {
    if (!Installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    char tmpl[] = "/tmp/tamblin-x11-XXXXXX";
    // mkdtemp replaces the X's in place, so the template is a writable array, not a pointer to a
    // literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const auto server_log = dir_ / "xvfb.log";
    server_ = Spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                    server_log);
    ASSERT_GT(server_, 0);
    // -displayfd writes the display's number, alone on a line, once the server listens.
    ASSERT_TRUE(Within([&] {
      std::stringstream lines(ReadText(server_log));
      for (std::string line; std::getline(lines, line);) {
        // The server's messages may share this log, so only a line made of digits alone is taken:
        // "99" gives the display ":99".
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
          display_ = ":" + line;
          return true;
        }
      }
      return false;
    })) << ReadText(server_log);
    env_ = Environment(&env_storage_, {"DISPLAY="}, {"DISPLAY=" + display_});
    int screen = 0;
    conn_ = xcb_connect(display_.c_str(), &screen);
    ASSERT_EQ(xcb_connection_has_error(conn_), 0);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    ASSERT_TRUE(xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(conn_, &ewmh_), nullptr));
    if (window_manager_) {
      wm_ = Spawn({"openbox", "--sm-disable"}, dir_ / "openbox.log", env_.data());
      ASSERT_GT(wm_, 0);
      ASSERT_TRUE(Within([&] { return ManagerRuns(); })) << ReadText(dir_ / "openbox.log");
      ASSERT_TRUE(ManagerTakesWindows()) << ReadText(dir_ / "openbox.log");
    }
  }

  // gtest calls this after a skipped or failed SetUp as well, so each part is released only if it
  // was made. Clients are stopped before the server they talk to, each one is waited for so that
  // no zombie stays, and the directory goes last because the processes log into it.
  void TearDown() override {
    for (pid_t pid : {windows_, wm_, server_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (conn_) {
      xcb_ewmh_connection_wipe(&ewmh_);
      xcb_disconnect(conn_);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // An EWMH manager announces itself by a property on the root window that names a check window.
  // Without that property the reply call fails, and the answer is false.
  bool ManagerRuns() {
    xcb_window_t check = 0;
    return xcb_ewmh_get_supporting_wm_check_reply(
               &ewmh_, xcb_ewmh_get_supporting_wm_check(&ewmh_, root_), &check, nullptr) &&
           check != 0;
  }

  // openbox names itself before it takes windows, and a window mapped in between stays
  // unmanaged: probe windows are mapped until one is in its client list.
  bool ManagerTakesWindows() {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      xcb_window_t probe = xcb_generate_id(conn_);
      xcb_create_window(conn_, XCB_COPY_FROM_PARENT, probe, root_, 0, 0, 10, 10, 0,
                        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
      xcb_map_window(conn_, probe);
      xcb_flush(conn_);
      bool managed = false;
      // A probe mapped too early is never managed, however long one waits, so each gets 500 ms
      // before a new one replaces it: about 40 tries within the 20 s deadline.
      auto probe_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (!managed && std::chrono::steady_clock::now() < probe_end) {
        xcb_ewmh_get_windows_reply_t clients{};
        if (xcb_ewmh_get_client_list_reply(&ewmh_, xcb_ewmh_get_client_list(&ewmh_, 0), &clients,
                                           nullptr)) {
          managed = std::find(clients.windows, clients.windows + clients.windows_len, probe) !=
                    clients.windows + clients.windows_len;
          xcb_ewmh_get_windows_reply_wipe(&clients);
        }
        if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Destroyed whether or not it was managed, so that no probe is left among the windows a test
      // looks at.
      xcb_destroy_window(conn_, probe);
      xcb_flush(conn_);
      if (managed) return true;
    }
    return false;
  }

  // Opens the windows and returns their ids in argument order.
  std::vector<WindowId> OpenWindows(const std::vector<std::string>& specs) {
    std::vector<std::string> argv{X11_WINDOWS_PROGRAM};
    argv.insert(argv.end(), specs.begin(), specs.end());
    windows_ = Spawn(argv, WindowsLog(), env_.data());
    std::vector<WindowId> ids;
    // The newline shows that the whole list of ids has been written, not just its beginning.
    EXPECT_TRUE(Within([&] {
      std::string text = ReadText(WindowsLog());
      return text.starts_with("ready") && text.find('\n') != std::string::npos;
    })) << ReadText(WindowsLog());
    std::stringstream ready(ReadText(WindowsLog()));
    std::string word;
    ready >> word;
    // Stops after as many ids as there were specs, so event lines further down the log are not
    // read as ids. "ready 400001 400002" gives 0x400001 and 0x400002.
    for (std::size_t i = 0; i < specs.size() && ready >> std::hex >> word; ++i) {
      ids.push_back(std::stoull(word, nullptr, 16));
    }
    EXPECT_EQ(ids.size(), specs.size());
    return ids;
  }
  std::filesystem::path WindowsLog() const { return dir_ / "windows.log"; }
  // Waits for the line, while a bare LogHas looks just once. The tests therefore check that
  // something did not happen only after a Saw for something that did.
  bool Saw(const std::string& line) const {
    return Within([&] { return LogHas(WindowsLog(), line); });
  }

  // Brings a window to the front as a pager would, or (without a window manager) gives it
  // the input focus.
  void Activate(WindowId w) {
    auto window = static_cast<xcb_window_t>(w);
    if (window_manager_) {
      // The source type "other" marks the request as a pager's, acting for the user; a manager may
      // turn down the same request from an ordinary application.
      xcb_ewmh_request_change_active_window(&ewmh_, 0, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                            XCB_CURRENT_TIME, XCB_NONE);
    } else {
      xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    }
    // xcb only queues requests; without the flush this one could sit in the buffer while the test
    // waits for its effect.
    xcb_flush(conn_);
  }

  // The callback writes to said_ through this, so the desktop must not outlive the fixture.
  X11Desktop MakeDesktop() {
    return X11Desktop([this](const std::string& line) { said_.push_back(line); }, display_);
  }

  bool window_manager_;
  std::filesystem::path dir_;
  std::string display_;
  std::vector<std::string> env_storage_;
  std::vector<char*> env_;
  // -1 means not started. TearDown must skip such values: kill with -1 would signal every process
  // the user may signal.
  pid_t server_ = -1, wm_ = -1, windows_ = -1;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_ewmh_connection_t ewmh_{};
  std::vector<std::string> said_;
};

class X11WithWindowManager : public X11Test {
 protected:
  X11WithWindowManager() : X11Test(true) {}
};

class X11WithoutWindowManager : public X11Test {
 protected:
  X11WithoutWindowManager() : X11Test(false) {}
};

TEST_F(X11WithWindowManager, FindsWindowsByExactTitleAndClosesThem) {
  auto ids = OpenWindows({"top:可移动磁盘 (E:)", "top:Unsafe Removal of Device",
                          "top:Unsafe Removal of Device - details"});
  ASSERT_EQ(ids.size(), 3u);
  X11Desktop desktop = MakeDesktop();
  // Polled because the windows being mapped does not mean that the manager has already taken them
  // in.
  ASSERT_TRUE(Within([&] { return desktop.FindTopLevel("Unsafe Removal of Device") == ids[1]; }));
  EXPECT_EQ(desktop.FindTopLevel("Unsafe Removal"), std::nullopt);

  Activate(ids[0]);
  ASSERT_TRUE(Within([&] { return desktop.ForegroundWindow() == ids[0]; }));
  EXPECT_EQ(desktop.WindowTitle(ids[0]), "可移动磁盘 (E:)");

  desktop.Close(ids[1]);
  EXPECT_TRUE(Saw("closed Unsafe Removal of Device"));
  EXPECT_TRUE(Within([&] { return !desktop.FindTopLevel("Unsafe Removal of Device"); }));
  EXPECT_FALSE(LogHas(WindowsLog(), "closed Unsafe Removal of Device - details"));
  EXPECT_TRUE(said_.empty());
}

TEST_F(X11WithWindowManager, ClicksTheButtonOfTheRightClassAndCaption) {
  auto ids = OpenWindows({"top:System setup changed", "button:Button:Yes(&Y)",
                          "button:BUTTON:No(&N)", "button:Static:Cancel"});
  ASSERT_EQ(ids.size(), 4u);
  X11Desktop desktop = MakeDesktop();
  ASSERT_TRUE(Within([&] { return desktop.FindTopLevel("System setup changed") == ids[0]; }));
  // The class is compared without regard to case, "button" finding "BUTTON", but the caption has
  // to match in full, "(&N)" included.
  EXPECT_EQ(desktop.FindChild(ids[0], "button", "No(&N)"), ids[2]);
  EXPECT_EQ(desktop.FindChild(ids[0], "Button", "No"), std::nullopt);
  EXPECT_EQ(desktop.FindChild(ids[0], "Button", "Cancel"), std::nullopt);  // a Static
  // x11_windows puts all its buttons at the same place in their parent, so the last one, "Cancel",
  // covers the others. The click has to reach the window itself, not whatever is on top at that
  // spot. The line is logged on the button's release, so a press alone would not do.
  desktop.Click(ids[2]);
  EXPECT_TRUE(Saw("clicked No(&N)"));
  EXPECT_FALSE(LogHas(WindowsLog(), "clicked Yes(&Y)"));
}

// The pop-up worker of a simplified-Chinese station against real X windows.
TEST_F(X11WithWindowManager, PopupWorkerClosesTheStationsPopups) {
  auto ids = OpenWindows({"top:不安全的设备删除", "top:系统设置改变", "button:Button:否(&N)",
                          "top:记事本", "top:可移动磁盘 (F:)"});
  ASSERT_EQ(ids.size(), 5u);
  X11Desktop desktop = MakeDesktop();
  ASSERT_TRUE(Within([&] { return desktop.FindTopLevel("可移动磁盘 (F:)") == ids[4]; }));
  // With the notepad in front, the first two pop-ups must be dealt with although neither is the
  // foreground window, whereas the disk window must wait until it is.
  Activate(ids[3]);  // the notepad in front, the disk window behind it
  ASSERT_TRUE(Within([&] { return desktop.ForegroundWindow() == ids[3]; }));

  platform::LinuxSystem host;
  platform::SimSystem system(host);
  platform::SimWorld world;
  QueuedStationView view;
  Station station(StationServices{system, world, world, nullptr, &desktop}, view, dir_,
                  Station::Options{false});
  // Set before the worker starts, so that its first pass already has the Chinese texts.
  station.SetTable(SimplifiedChineseTable());
  station.KillWinThread().Start(
      [&station](BackgroundWorker& worker) { KillWinThreadExecute(station, worker); });
  // From here on only EXPECT is used: a failed ASSERT would return past the Join below while the
  // worker still refers to the station and the desktop.
  EXPECT_TRUE(Saw("closed 不安全的设备删除"));
  EXPECT_TRUE(Saw("clicked 否(&N)"));
  EXPECT_FALSE(LogHas(WindowsLog(), "closed 可移动磁盘 (F:)"));  // not in front

  Activate(ids[4]);
  EXPECT_TRUE(Saw("closed 可移动磁盘 (F:)"));
  // The notepad was in front for a while and still stayed open, so being in front is not enough:
  // the title counts too.
  EXPECT_FALSE(LogHas(WindowsLog(), "closed 记事本"));
  station.KillWinThread().Join();
}

TEST_F(X11WithoutWindowManager, FocusTreeAndOwnCloseWithoutAManager) {
  // This window has no _NET_WM_NAME, only a Latin-1 WM_NAME, in which "ä" is the single byte E4
  // instead of the UTF-8 pair C3 A4. The desktop has to convert it for the title to compare equal.
  auto ids = OpenWindows({"latin1:Gerät entfernt", "top:Other"});
  ASSERT_EQ(ids.size(), 2u);
  X11Desktop desktop = MakeDesktop();
  ASSERT_FALSE(ManagerRuns());
  Activate(ids[0]);
  ASSERT_TRUE(Within([&] { return desktop.ForegroundWindow() == ids[0]; }));
  EXPECT_EQ(desktop.WindowTitle(ids[0]), "Gerät entfernt");  // WM_NAME, Latin-1
  EXPECT_EQ(desktop.FindTopLevel("Gerät entfernt"), ids[0]);
  desktop.Close(ids[0]);
  // x11_windows logs this only for a WM_DELETE_WINDOW message, so with no manager to send it, the
  // desktop must have done so itself.
  EXPECT_TRUE(Saw("closed Gerät entfernt"));
  EXPECT_FALSE(LogHas(WindowsLog(), "closed Other"));
}

// Without an X server (no Xvfb needed): said once, nothing found, nothing fails.
TEST(X11WithoutServer, SaysOnceThatItCannotCloseWindows) {
  std::vector<std::string> said;
  // A display number from 40000 to 59999, where no server is expected: process 12345 gives
  // ":52345".
  X11Desktop desktop([&said](const std::string& line) { said.push_back(line); },
                     ":" + std::to_string(40000 + ::getpid() % 20000));
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(desktop.ForegroundWindow(), std::nullopt);
    EXPECT_EQ(desktop.FindTopLevel("Unsafe Removal of Device"), std::nullopt);
    desktop.Close(1);
    desktop.Click(1);
  }
  // Twelve calls over three passes, but one line.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("cannot close the desktop's windows"), std::string::npos) << said[0];

  // Copied into a string, since the pointer from getenv may no longer be valid once the variable
  // is unset.
  std::string old_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  said.clear();
  // No display is passed here, so the environment decides: a Wayland session without DISPLAY gets
  // a message of its own, again only once for two calls.
  X11Desktop wayland([&said](const std::string& line) { said.push_back(line); });
  EXPECT_FALSE(wayland.Connected());
  EXPECT_FALSE(wayland.Connected());
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("Wayland"), std::string::npos) << said[0];
  ::unsetenv("WAYLAND_DISPLAY");
  if (!old_display.empty()) ::setenv("DISPLAY", old_display.c_str(), 1);
}

}  // namespace
}  // namespace tamblin::testing
