#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backends/sim/sim_world.h"
#include "platform/desktop.h"

namespace tamblin::platform {

// The desktop of the simulated Windows-like world. Watching a SimWorld, it opens the
// windows such a desktop opens by itself: a removable-disk window for each arriving volume
// (in front, titled like "可移动磁盘 (E:)"), the unsafe-removal warning when a drive is
// pulled while one of its removable-disk windows is open (that window goes with it), and
// the question whether to restart after a drive is back from its reset, with its Yes and
// No buttons. Their texts are those of the installation's language. Tests open windows of
// their own and read what was closed and clicked.
//
// Closing a window closes its children; a window that has gone stays known by its id, so
// tests can ask how it ended. Focus goes to each new top-level window and, when the one in
// front closes, to the one opened last of those left. Thread-safe.
class SimDesktop final : public Desktop {
 public:
  // The texts of the windows the desktop opens, in UTF-8.
  struct Language {
    std::string RemovableDisk;  // the removable-disk window's title, before " (E:)"
    std::string UnsafeRemoval;
    std::string SetupChanged;
    std::string YesButton;
    std::string NoButton;
  };
  static Language SimplifiedChinese();
  static Language TraditionalChinese();
  static Language English();

  static constexpr const char* kFolderClass = "CabinetWClass";
  static constexpr const char* kDialogClass = "#32770";
  static constexpr const char* kButtonClass = "Button";

  explicit SimDesktop(Language language = SimplifiedChinese());
  ~SimDesktop() override;
  SimDesktop(const SimDesktop&) = delete;
  SimDesktop& operator=(const SimDesktop&) = delete;

  // Opens the windows of what happens in `world` from now on, until the desktop ends.
  void Watch(SimWorld& world);
  // Turns the desktop's own windows off or on again (on at the start); test windows open
  // either way.
  void SetAutomatic(bool automatic);

  // Opens a window; a top-level one (parent 0) comes to the front unless `focus` is false.
  WindowId Open(const std::string& title, const std::string& window_class, WindowId parent = 0,
                bool focus = true);
  void SetForeground(WindowId window);
  bool IsOpen(WindowId window) const;
  // How often a window was asked to close, and clicked.
  int CloseRequests(WindowId window) const;
  int Clicks(WindowId window) const;
  // Open top-level windows, oldest first.
  std::vector<WindowId> TopLevelWindows() const;
  // The open top-level window whose title is exactly `title`, or 0.
  WindowId Find(const std::string& title) const;
  // The windows the desktop has opened by itself so far, oldest first, open or not.
  std::vector<WindowId> Opened() const;

  // Desktop
  std::optional<WindowId> ForegroundWindow() override;
  std::string WindowTitle(WindowId window) override;
  std::optional<WindowId> FindTopLevel(std::string_view title) override;
  std::optional<WindowId> FindChild(WindowId parent, std::string_view window_class,
                                    std::string_view caption) override;
  void Close(WindowId window) override;
  void Click(WindowId window) override;

 private:
  struct Window {
    std::string Title;
    std::string Class;
    WindowId Parent = 0;
    bool Open = true;
    char Letter = 0;  // the volume of a removable-disk window
    int CloseRequests = 0;
    int Clicks = 0;
  };

  void OnShell(const SimWorld::ShellEvent& event);
  WindowId OpenLocked(const std::string& title, const std::string& window_class, WindowId parent,
                      bool focus);
  void CloseLocked(WindowId window);
  bool IsDescendantLocked(WindowId window, WindowId ancestor) const;

  Language language_;
  mutable std::mutex mutex_;
  std::map<WindowId, Window> windows_;
  std::vector<WindowId> opened_;
  WindowId next_ = 0x10010;
  WindowId foreground_ = 0;
  bool automatic_ = true;
  SimWorld* world_ = nullptr;
};

}  // namespace tamblin::platform
