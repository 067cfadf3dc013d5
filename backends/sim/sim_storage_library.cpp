/*
 * Keeps storage objects and sessions in memory and counts what callers do with them. A caller
 * opens a session, lists or deletes objects with it and closes it; an id that is not in open_ gets
 * an empty list or a refusal. Enumerations can be held to fix the timing between threads: hold
 * them, start Enumerate on another thread, wait until it is held, act, then release. One mutex
 * guards all this state, and one condition variable serves both kinds of waiter.
 */
#include "backends/sim/sim_storage_library.h"

#include <algorithm>
#include <chrono>

namespace tamblin::platform {

StorageObjectId SimStorageLibrary::Add(uint32_t object_type) {
  std::lock_guard lock(mutex_);
  StorageObjectId id{};
  // The lowest byte goes first: n = 0x0102 gives 02 01 00 00, followed by the tail A4, A5 and so
  // on.
  const uint32_t n = next_object_++;
  // Looks like the service's GUIDs: a counter in the first bytes, a fixed tail.
  for (std::size_t i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(n >> (8 * i));
  for (std::size_t i = 4; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  objects_.push_back({id, object_type});
  return id;
}

std::vector<StorageObjectId> SimStorageLibrary::Objects(uint32_t object_type) const {
  std::lock_guard lock(mutex_);
  std::vector<StorageObjectId> out;
  for (const Object& o : objects_) {
    if (o.Type == object_type) out.push_back(o.Id);
  }
  return out;
}

// Affects later OpenSession calls; sessions already open go on listing and deleting.
void SimStorageLibrary::SetPresent(bool present) {
  std::lock_guard lock(mutex_);
  present_ = present;
}

void SimStorageLibrary::HoldEnumerations(bool hold) {
  {
    std::lock_guard lock(mutex_);
    hold_ = hold;
  }
  // Wakes all, since held enumerations and WaitForHeldEnumeration share this variable and each
  // checks its own condition again.
  held_cv_.notify_all();
}

bool SimStorageLibrary::WaitForHeldEnumeration(int seconds) {
  std::unique_lock lock(mutex_);
  // An enumeration that is not held raises and lowers waiting_ without letting go of the mutex, so
  // it is not seen here. False means the time ran out.
  return held_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return waiting_ > 0; });
}

int SimStorageLibrary::SessionsOpened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

int SimStorageLibrary::SessionsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

int SimStorageLibrary::MostSessionsAtOnce() const {
  std::lock_guard lock(mutex_);
  return most_at_once_;
}

int SimStorageLibrary::Deletions() const {
  std::lock_guard lock(mutex_);
  return deletions_;
}

std::string SimStorageLibrary::LastApplication() const {
  std::lock_guard lock(mutex_);
  return last_application_;
}

std::optional<StorageLibrary::Session> SimStorageLibrary::OpenSession(
    std::string_view application) {
  std::lock_guard lock(mutex_);
  if (!present_) return std::nullopt;
  Session s = next_session_++;
  open_.push_back(s);
  ++opened_;
  // Taken after the new session is added: open, open, close, open gives a peak of 2 with 3 opened.
  most_at_once_ = std::max(most_at_once_, static_cast<int>(open_.size()));
  last_application_ = application;
  return s;
}

std::vector<StorageObjectId> SimStorageLibrary::Enumerate(Session session, uint32_t object_type,
                                                          uint32_t capacity) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  held_cv_.notify_all();
  held_cv_.wait(lock, [this] { return !hold_; });
  --waiting_;
  std::vector<StorageObjectId> out;
  // Checked after the wait, so a session closed while its enumeration was held gets an empty list.
  if (std::find(open_.begin(), open_.end(), session) == open_.end()) return out;
  for (const Object& o : objects_) {
    // Further matches are cut off without notice, and a capacity of 0 gives an empty list.
    if (out.size() >= capacity) break;
    if (o.Type == object_type) out.push_back(o.Id);
  }
  return out;
}

bool SimStorageLibrary::DeleteLibrary(Session session, const StorageObjectId& id) {
  std::lock_guard lock(mutex_);
  if (std::find(open_.begin(), open_.end(), session) == open_.end()) return false;
  auto it = std::find_if(objects_.begin(), objects_.end(), [&id](const Object& o) {
    // The type must match too: an id of another kind of object is refused and not counted.
    return o.Id == id && o.Type == kStorageObjectLibrary;
  });
  if (it == objects_.end()) return false;
  objects_.erase(it);
  ++deletions_;
  return true;
}

void SimStorageLibrary::CloseSession(Session session) {
  std::lock_guard lock(mutex_);
  auto it = std::find(open_.begin(), open_.end(), session);
  // Closing a session twice counts once, so opened_ minus closed_ stays the number of open
  // sessions.
  if (it == open_.end()) return;
  open_.erase(it);
  ++closed_;
}

}  // namespace tamblin::platform
