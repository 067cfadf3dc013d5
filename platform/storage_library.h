#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The system's removable-storage library: a database of library objects that a system
// keeps for its removable media, and that the station clears of its libraries.
namespace tamblin::platform {

// An object's identifier, 16 bytes as the library stores it.
using StorageObjectId = std::array<uint8_t, 16>;

// Object types of the library's database (the only one the station asks for).
inline constexpr uint32_t kStorageObjectLibrary = 9;

// Contract for every backend:
// - Thread-safe; every call may block on the library's service.
// - A session is a token of the backend (never 0); calls with a session that is not open
//   find nothing and do nothing.
// - Nothing here is shown to an operator: failures are results, never messages.
class StorageLibrary {
 public:
  using Session = uint64_t;

  virtual ~StorageLibrary() = default;

  // Opens a session on the local computer's library under an application name; nullopt
  // when there is no library to open one on.
  virtual std::optional<Session> OpenSession(std::string_view application) = 0;
  // Up to `capacity` identifiers of the objects of a type in the whole database, in the
  // library's order; empty when it has none or the enumeration failed.
  virtual std::vector<StorageObjectId> Enumerate(Session session, uint32_t object_type,
                                                 uint32_t capacity) = 0;
  // Deletes one library object; false when it was not deleted (the station goes on).
  virtual bool DeleteLibrary(Session session, const StorageObjectId& id) = 0;
  virtual void CloseSession(Session session) = 0;
};

}  // namespace tamblin::platform
