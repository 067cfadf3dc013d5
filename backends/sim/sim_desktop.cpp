/*
 * Keeps a desktop as a table of windows in memory. Shell events of a watched world arrive through
 * OnShell, while callers open, close and click windows directly; both paths end in OpenLocked and
 * CloseLocked, which also move the focus. A closed window is only marked so and not erased, which
 * keeps its counters readable and its children's parent links intact. One non-recursive mutex
 * guards the table: calls that use it take the mutex, and the helpers ending in Locked expect it
 * held.
 */
#include "backends/sim/sim_desktop.h"

#include <algorithm>
#include <cctype>

namespace tamblin::platform {

// The "&" marking the shortcut key is part of the caption, so FindChild finds this Yes button only
// when given "是(&Y)" in full.
SimDesktop::Language SimDesktop::SimplifiedChinese() {
  return {"可移动磁盘", "不安全的设备删除", "系统设置改变", "是(&Y)", "否(&N)"};
}

SimDesktop::Language SimDesktop::TraditionalChinese() {
  return {"卸除式磁碟", "不安全的設備刪除", "系統設置改變", "是(&Y)", "否(&N)"};
}

SimDesktop::Language SimDesktop::English() {
  return {"Removable Disk", "Unsafe Removal of Device", "System setup changed", "Yes(&Y)",
          "No(&N)"};
}

SimDesktop::SimDesktop(Language language) : language_(std::move(language)) {}

SimDesktop::~SimDesktop() {
  // The observer captures this, so it has to go before the desktop does; the watched world must
  // still exist at this point.
  if (world_) world_->SetShellObserver(nullptr);
}

void SimDesktop::Watch(SimWorld& world) {
  world_ = &world;
  world.SetShellObserver([this](const SimWorld::ShellEvent& e) { OnShell(e); });
}

void SimDesktop::SetAutomatic(bool automatic) {
  std::lock_guard lock(mutex_);
  automatic_ = automatic;
}

void SimDesktop::OnShell(const SimWorld::ShellEvent& event) {
  std::lock_guard lock(mutex_);
  // Events that come while this is off are dropped, not kept for later.
  if (!automatic_) return;
  switch (event.Kind) {
    case SimWorld::ShellEventKind::VolumesArrived:
      for (char letter : event.Letters) {
        std::string title = language_.RemovableDisk + " (" + letter + ":)";
        WindowId w = OpenLocked(title, kFolderClass, 0, true);
        // Ties the window to its volume for a later Pulled event. Windows made through Open keep
        // 0, so a pull never closes them.
        windows_[w].Letter = letter;
        opened_.push_back(w);
      }
      break;
    case SimWorld::ShellEventKind::Pulled: {
      bool was_open = false;
      for (auto& [id, w] : windows_) {
        if (w.Open && w.Letter != 0 &&
            std::find(event.Letters.begin(), event.Letters.end(), w.Letter) !=
                event.Letters.end()) {
          was_open = true;
          // The loop can go on after this, since CloseLocked changes flags of entries and neither
          // adds nor erases one.
          CloseLocked(id);
        }
      }
      // One warning per event, however many windows went: pulling a drive with E and F both open
      // gives a single one. Opening it after the loop leaves it in front.
      if (was_open) opened_.push_back(OpenLocked(language_.UnsafeRemoval, kDialogClass, 0, true));
      break;
    }
    case SimWorld::ShellEventKind::BackFromReset: {
      WindowId question = OpenLocked(language_.SetupChanged, kDialogClass, 0, true);
      // The buttons are children of the question, so they close with it; only the question is
      // recorded in opened_.
      OpenLocked(language_.YesButton, kButtonClass, question, false);
      OpenLocked(language_.NoButton, kButtonClass, question, false);
      opened_.push_back(question);
      break;
    }
  }
}

WindowId SimDesktop::Open(const std::string& title, const std::string& window_class,
                          WindowId parent, bool focus) {
  std::lock_guard lock(mutex_);
  return OpenLocked(title, window_class, parent, focus);
}

WindowId SimDesktop::OpenLocked(const std::string& title, const std::string& window_class,
                                WindowId parent, bool focus) {
  WindowId id = next_;
  // Ids grow, 0x10010, then 0x10020, so walking the map visits windows in the order they were
  // opened. Counting starts above 0, which is left to mean no window or no parent.
  next_ += 0x10;
  Window& w = windows_[id];
  w.Title = title;
  w.Class = window_class;
  w.Parent = parent;
  if (parent == 0 && focus) foreground_ = id;
  return id;
}

void SimDesktop::SetForeground(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it != windows_.end() && it->second.Open) foreground_ = window;
}

bool SimDesktop::IsOpen(WindowId window) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it != windows_.end() && it->second.Open;
}

// Counts calls of Close on this very window while it was open. Going with its parent, a pulled
// drive or an answered dialog adds nothing.
int SimDesktop::CloseRequests(WindowId window) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? 0 : it->second.CloseRequests;
}

int SimDesktop::Clicks(WindowId window) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() ? 0 : it->second.Clicks;
}

std::vector<WindowId> SimDesktop::TopLevelWindows() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowId> out;
  for (const auto& [id, w] : windows_) {
    if (w.Open && w.Parent == 0) out.push_back(id);
  }
  return out;
}

WindowId SimDesktop::Find(const std::string& title) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, w] : windows_) {
    if (w.Open && w.Parent == 0 && w.Title == title) return id;
  }
  return 0;
}

std::vector<WindowId> SimDesktop::Opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::optional<WindowId> SimDesktop::ForegroundWindow() {
  std::lock_guard lock(mutex_);
  if (foreground_ == 0) return std::nullopt;
  return foreground_;
}

std::string SimDesktop::WindowTitle(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  return it == windows_.end() || !it->second.Open ? std::string() : it->second.Title;
}

std::optional<WindowId> SimDesktop::FindTopLevel(std::string_view title) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, w] : windows_) {
    if (w.Open && w.Parent == 0 && w.Title == title) return id;
  }
  return std::nullopt;
}

namespace {

bool SameClass(std::string_view a, std::string_view b) {
  // Strings of different length are unequal. The casts matter because tolower is undefined for
  // negative char values other than EOF.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Climbs the parent links, whether or not the windows on the way are open. For a button 0x10020
// under dialog 0x10010 the first step already matches; a window is not its own descendant.
bool SimDesktop::IsDescendantLocked(WindowId window, WindowId ancestor) const {
  for (auto it = windows_.find(window); it != windows_.end() && it->second.Parent != 0;
       it = windows_.find(it->second.Parent)) {
    if (it->second.Parent == ancestor) return true;
  }
  return false;
}

std::optional<WindowId> SimDesktop::FindChild(WindowId parent, std::string_view window_class,
                                              std::string_view caption) {
  std::lock_guard lock(mutex_);
  auto p = windows_.find(parent);
  if (p == windows_.end() || !p->second.Open) return std::nullopt;
  for (const auto& [id, w] : windows_) {
    // Matches at any depth below the parent, not just direct children. The class ignores case, the
    // caption must be exact.
    if (w.Open && IsDescendantLocked(id, parent) && SameClass(w.Class, window_class) &&
        w.Title == caption) {
      return id;
    }
  }
  return std::nullopt;
}

void SimDesktop::Close(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.Open) return;
  ++it->second.CloseRequests;
  CloseLocked(window);
}

void SimDesktop::CloseLocked(WindowId window) {
  for (auto& [id, w] : windows_) {
    if (w.Open && IsDescendantLocked(id, window)) w.Open = false;
  }
  // The id must be known already, as the index operator would otherwise add an entry for it.
  windows_[window].Open = false;
  // Focus moves only if the front window was the closed one or lay beneath it. When no top-level
  // window is left, foreground_ stays 0 and ForegroundWindow returns nothing.
  if (foreground_ != window && !IsDescendantLocked(foreground_, window)) return;
  foreground_ = 0;
  for (const auto& [id, w] : windows_) {
    if (w.Open && w.Parent == 0) foreground_ = id;  // ids grow: the last opened wins
  }
}

void SimDesktop::Click(WindowId window) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.Open) return;
  ++it->second.Clicks;
  // A button of a dialog answers it, which closes the dialog.
  WindowId parent = it->second.Parent;
  // Testing parent against 0 first keeps the lookup from adding an entry under 0. The dialog
  // closes without a close request being counted.
  if (SameClass(it->second.Class, kButtonClass) && parent != 0 &&
      SameClass(windows_[parent].Class, kDialogClass)) {
    CloseLocked(parent);
  }
}

}  // namespace tamblin::platform
