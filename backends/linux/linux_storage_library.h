#pragma once

#include "platform/storage_library.h"

namespace tamblin::platform {

// Linux keeps no removable-storage library of the kind the station clears: no session
// opens, so the cleanup's pass ends at its start.
class LinuxStorageLibrary final : public StorageLibrary {
 public:
  std::optional<Session> OpenSession(std::string_view /*application*/) override {
    return std::nullopt;
  }
  std::vector<StorageObjectId> Enumerate(Session /*session*/, uint32_t /*object_type*/,
                                         uint32_t /*capacity*/) override {
    return {};
  }
  bool DeleteLibrary(Session /*session*/, const StorageObjectId& /*id*/) override { return false; }
  void CloseSession(Session /*session*/) override {}
};

}  // namespace tamblin::platform
