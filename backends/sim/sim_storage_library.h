#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/storage_library.h"

namespace tamblin::platform {

// The removable-storage library of the simulated world: a database of objects of several
// types, sessions on it, and what the station did with them, for tests to read. A test can
// hold enumerations, so that a pass stays in its session until released. Thread-safe.
class SimStorageLibrary final : public StorageLibrary {
 public:
  // Adds an object of a type (libraries by default) and returns its identifier.
  StorageObjectId Add(uint32_t object_type = kStorageObjectLibrary);
  // The identifiers of the objects of a type, in the database's order.
  std::vector<StorageObjectId> Objects(uint32_t object_type) const;
  // Without a library no session opens.
  void SetPresent(bool present);
  // While held, Enumerate waits until released (or the hold is lifted).
  void HoldEnumerations(bool hold);
  // Waits until some enumeration is held, for up to `seconds`; false when none was.
  bool WaitForHeldEnumeration(int seconds);

  int SessionsOpened() const;
  int SessionsClosed() const;
  int MostSessionsAtOnce() const;
  int Deletions() const;
  std::string LastApplication() const;

  // StorageLibrary
  std::optional<Session> OpenSession(std::string_view application) override;
  std::vector<StorageObjectId> Enumerate(Session session, uint32_t object_type,
                                         uint32_t capacity) override;
  bool DeleteLibrary(Session session, const StorageObjectId& id) override;
  void CloseSession(Session session) override;

 private:
  struct Object {
    StorageObjectId Id;
    uint32_t Type;
  };

  mutable std::mutex mutex_;
  std::condition_variable held_cv_;
  std::vector<Object> objects_;
  std::vector<Session> open_;
  Session next_session_ = 1;
  uint32_t next_object_ = 1;
  bool present_ = true;
  bool hold_ = false;
  int waiting_ = 0;
  int opened_ = 0;
  int closed_ = 0;
  int most_at_once_ = 0;
  int deletions_ = 0;
  std::string last_application_;
};

}  // namespace tamblin::platform
