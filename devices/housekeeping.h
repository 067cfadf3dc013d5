#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The two workers beside the slots: one closes the windows a desktop opens by itself while
// drives come, go and are reset; the other clears the system's removable-storage library.
namespace tamblin {

class Station;
class BackgroundWorker;

// How often the pop-up worker looks at the desktop.
inline constexpr std::chrono::milliseconds kPopupPollInterval{200};
// Titles are read as a buffer of 80 bytes holds them.
inline constexpr std::size_t kMaxWindowTitleChars = 79;

// What the pop-up worker looks for, as the active message table words it (UTF-8), taken
// once at the worker's start.
struct PopupTexts {
  std::string Explorer;       // part of an Explorer window's title
  std::string RemovableDisk;  // part of a removable-disk window's title
  std::string UnsafeRemoval;  // the unsafe-removal warning's whole title
  std::string SetupChanged;   // the restart question's whole title
};
PopupTexts TakePopupTexts(Station& station);

// One look at the desktop: the window in front closed when its title holds the Explorer or
// the removable-disk text, the unsafe-removal warning closed wherever it is, the restart
// question answered with its No button (caption looked up now). A station without a
// desktop does nothing.
void PopupPass(Station& station, const PopupTexts& texts);

// The pop-up worker's body: a pass every kPopupPollInterval until it is stopped.
void KillWinThreadExecute(Station& station, BackgroundWorker& worker);

// Identifiers the cleanup enumerates at a time, and the session's application name.
inline constexpr uint32_t kStorageListCapacity = 2000;
inline constexpr const char* kStorageSessionName = "VorenSession";

// The cleanup's body: one pass that deletes every library object of the removable-storage
// library. A library that opens no session ends the pass; failed deletions are passed by.
void DelErrDevThreadExecute(Station& station);

}  // namespace tamblin
