#pragma once

#include <memory>
#include <string>

#include "records/production_store.h"

namespace tamblin::records {

// The store in a PostgreSQL database (libpq connection URL). A connection lost later is
// made again on the next call.
std::unique_ptr<ProductionStore> OpenPostgresStore(const std::string& url, std::string* error);

}  // namespace tamblin::records
