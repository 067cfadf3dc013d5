#include "gui/window_view.h"

#include <QMetaObject>
#include <QTimer>
#include <type_traits>
#include <utility>

namespace tamblin::gui {

WindowView::WindowView(QObject* receiver, std::function<void(PendingUpdates)> apply)
    : receiver_(receiver), apply_(std::move(apply)) {}

void WindowView::Post(ViewUpdate update) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    std::visit(
        [this](auto&& u) {
          using T = std::decay_t<decltype(u)>;
          if constexpr (std::is_same_v<T, BarTextUpdate>) {
            pending_.BarTexts.at(static_cast<std::size_t>(u.Slot)) = std::forward<decltype(u)>(u);
          } else if constexpr (std::is_same_v<T, BarPositionUpdate>) {
            pending_.BarPositions.at(static_cast<std::size_t>(u.Slot)) = u;
          } else if constexpr (std::is_same_v<T, ButtonUpdate>) {
            pending_.Buttons.at(static_cast<std::size_t>(u.Slot)) = std::forward<decltype(u)>(u);
          } else if constexpr (std::is_same_v<T, StopAllUpdate>) {
            pending_.StopAll = u;
          } else if constexpr (std::is_same_v<T, TreeUpdate>) {
            // A cleared tree drops the lines still waiting: they belonged to the old tree.
            if (u.Cleared) pending_.TreeLines.clear();
            pending_.TreeLines.push_back(std::forward<decltype(u)>(u));
          } else if constexpr (std::is_same_v<T, QuestionUpdate>) {
            pending_.Questions.push_back(u);
          } else if constexpr (std::is_same_v<T, SlotUpdate>) {
            pending_.Lives.at(static_cast<std::size_t>(u.Slot)) = std::forward<decltype(u)>(u).Life;
          } else if constexpr (std::is_same_v<T, DriveNoteUpdate>) {
            pending_.DriveNotesChanged = true;
          } else if constexpr (std::is_same_v<T, FlashChoiceUpdate>) {
            pending_.FlashChoice = u;
          }  // runs' ends and the settled state reach the window through the lives
        },
        std::move(update));
    if (!wake_up_queued_) {
      wake_up_queued_ = true;
      ++wake_ups_;
      wake = true;
    }
  }
  // Outside the lock: posting an event allocates and may take Qt's own locks.
  if (wake) {
    QMetaObject::invokeMethod(
        receiver_, [this] { Deliver(); }, Qt::QueuedConnection);
  }
}

uint64_t WindowView::WakeUps() const {
  std::lock_guard lock(mutex_);
  return wake_ups_;
}

void WindowView::Deliver() {
  // 25 passes a second: smooth to the eye, and fourteen bars cost the GUI thread little.
  constexpr qint64 kFrameMs = 40;
  if (last_pass_.isValid() && last_pass_.elapsed() < kFrameMs) {
    // Still queued as far as Post knows, so nothing else wakes the window meanwhile.
    QTimer::singleShot(kFrameMs - last_pass_.elapsed(), receiver_, [this] { Deliver(); });
    return;
  }
  last_pass_.start();
  PendingUpdates taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::exchange(pending_, PendingUpdates{});
    wake_up_queued_ = false;
  }
  apply_(std::move(taken));
}

}  // namespace tamblin::gui
