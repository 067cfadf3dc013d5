#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/desktop.h"

namespace tamblin::platform {

// The X11 desktop, through xcb: the window in front from _NET_ACTIVE_WINDOW (the input
// focus where no window manager keeps it), titles from _NET_WM_NAME or else WM_NAME,
// top-level windows from _NET_CLIENT_LIST or else the root's children, closing through
// the window manager's _NET_CLOSE_WINDOW or else the window's own WM_DELETE_WINDOW (a
// window that offers neither is left alone, never killed), and clicks as pointer events
// sent to the button's window.
//
// It connects at its first use, to `display` or else $DISPLAY. Without an X server
// (a console, or a Wayland session without Xwayland, where one program may not list or
// close another's windows) it says once through `log` that it cannot close the desktop's
// windows, and has none from then on; a connection that breaks later is said once too.
class X11Desktop final : public Desktop {
 public:
  using Log = std::function<void(const std::string& line)>;

  explicit X11Desktop(Log log, std::string display = {});
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  // Connects now if not yet tried; true when connected.
  bool Connected();

  std::optional<WindowId> ForegroundWindow() override;
  std::string WindowTitle(WindowId window) override;
  std::optional<WindowId> FindTopLevel(std::string_view title) override;
  std::optional<WindowId> FindChild(WindowId parent, std::string_view window_class,
                                    std::string_view caption) override;
  void Close(WindowId window) override;
  void Click(WindowId window) override;

 private:
  struct Connection;

  // With mutex_ held: the live connection, or null.
  Connection* LiveLocked();

  Log log_;
  std::string display_;
  std::mutex mutex_;
  bool tried_ = false;
  bool broken_said_ = false;
  std::unique_ptr<Connection> connection_;
};

}  // namespace tamblin::platform
