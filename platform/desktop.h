#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The desktop's windows, as far as the station closes the ones a desktop opens by itself
// for new, reset and pulled drives.
namespace tamblin::platform {

// A window as the backend names it; 0 is never a window.
using WindowId = uint64_t;

// Contract for every backend:
// - Titles and captions are UTF-8, compared byte for byte; a title that does not decode is
//   given as the backend best can, never as an error.
// - Thread-safe, but meant for one polling thread: every call answers from the desktop as
//   it is now and may wait for the display server's reply (a few milliseconds), never for
//   another program to handle a request.
// - Windows go away at any moment: a call on a window that no longer exists finds nothing
//   or does nothing, and never fails.
// - A desktop the backend cannot reach (no display, a compositor that does not let one
//   program list or close another's windows) has no windows: every lookup finds none and
//   Close and Click do nothing. The backend says so once, where it logs.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // The window that has the input focus now, or nullopt when none has.
  virtual std::optional<WindowId> ForegroundWindow() = 0;
  // A window's title; empty when it has none or has gone.
  virtual std::string WindowTitle(WindowId window) = 0;
  // A top-level window whose title is exactly `title`; the first one when several are.
  virtual std::optional<WindowId> FindTopLevel(std::string_view title) = 0;
  // A child window of `parent` (at any depth) of the window class `window_class` (ASCII,
  // compared without case) whose caption is exactly `caption`.
  virtual std::optional<WindowId> FindChild(WindowId parent, std::string_view window_class,
                                            std::string_view caption) = 0;
  // Asks a window to close, as its close box would; returns once the request is sent, not
  // when the window has gone (it may ask its user first, or refuse).
  virtual void Close(WindowId window) = 0;
  // Clicks a button window, as the pointer would; a toolkit that ignores sent input is not
  // reached.
  virtual void Click(WindowId window) = 0;
};

}  // namespace tamblin::platform
