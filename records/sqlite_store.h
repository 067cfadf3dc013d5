#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "records/production_store.h"

namespace tamblin::records {

// The store in a SQLite file (made when missing). Several processes may use one file:
// writers wait for each other.
std::unique_ptr<ProductionStore> OpenSqliteStore(const std::filesystem::path& file,
                                                 std::string* error);

}  // namespace tamblin::records
