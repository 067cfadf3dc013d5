#include "devices/housekeeping.h"

#include "common/text_encoding.h"
#include "station/station.h"

namespace tamblin {

namespace {

// A text of the active table as its 80-byte buffer keeps it, for comparing with titles.
std::string TableText(Station& station, uint32_t number) {
  const MessageTable& table = station.Table();
  std::string bytes = MessageText(table, number, station.System());
  bytes.resize(DoubleByteCutPoint(bytes, kMaxWindowTitleChars));
  return DisplayText(table, bytes);
}

// The first `limit` characters of UTF-8 text.
std::string FirstChars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == limit) {
      return text.substr(0, i);
    }
  }
  return text;
}

// An empty text is part of no title, as the system's own search has it.
bool Holds(const std::string& title, const std::string& part) {
  return !part.empty() && title.find(part) != std::string::npos;
}

}  // namespace

PopupTexts TakePopupTexts(Station& station) {
  return {TableText(station, kMsgExplorer), TableText(station, kMsgRemovableDisk),
          TableText(station, kMsgUnsafeRemoval), TableText(station, kMsgSetupChanged)};
}

void PopupPass(Station& station, const PopupTexts& texts) {
  platform::Desktop* desktop = station.Desktop();
  if (desktop == nullptr) return;
  if (std::optional<platform::WindowId> front = desktop->ForegroundWindow()) {
    std::string title = FirstChars(desktop->WindowTitle(*front), kMaxWindowTitleChars);
    if (Holds(title, texts.Explorer) || Holds(title, texts.RemovableDisk)) desktop->Close(*front);
  }
  if (!texts.UnsafeRemoval.empty()) {
    if (std::optional<platform::WindowId> warning = desktop->FindTopLevel(texts.UnsafeRemoval)) {
      desktop->Close(*warning);
    }
  }
  if (!texts.SetupChanged.empty()) {
    if (std::optional<platform::WindowId> question = desktop->FindTopLevel(texts.SetupChanged)) {
      std::string no = station.Message(kMsgNoButton);
      std::optional<platform::WindowId> button =
          no.empty() ? std::nullopt
                     : desktop->FindChild(*question, "BUTTON", DisplayText(station.Table(), no));
      if (button) desktop->Click(*button);
    }
  }
}

void KillWinThreadExecute(Station& station, BackgroundWorker& worker) {
  const PopupTexts texts = TakePopupTexts(station);
  while (!worker.Terminated()) {
    PopupPass(station, texts);
    worker.Pause(kPopupPollInterval);
  }
}

void DelErrDevThreadExecute(Station& station) {
  platform::StorageLibrary* library = station.Storage();
  if (library == nullptr) return;
  std::optional<platform::StorageLibrary::Session> session =
      library->OpenSession(kStorageSessionName);
  if (!session) return;
  // A database with more libraries than one list holds is enumerated again, as long as the
  // last round deleted something, so none is left behind and a stuck one ends the pass.
  for (;;) {
    std::vector<platform::StorageObjectId> ids =
        library->Enumerate(*session, platform::kStorageObjectLibrary, kStorageListCapacity);
    bool deleted = false;
    for (const platform::StorageObjectId& id : ids) {
      if (library->DeleteLibrary(*session, id)) deleted = true;
    }
    if (ids.size() < kStorageListCapacity || !deleted) break;
  }
  library->CloseSession(*session);
}

}  // namespace tamblin
