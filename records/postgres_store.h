#pragma once

#include <memory>
#include <string>

#include "records/production_store.h"

namespace tamblin::records {

// The store in a PostgreSQL database (libpq connection URL). A connection lost later is
// made again on the next call.
// libpq is loaded then, not at start; when it cannot be, the error names the library.
std::unique_ptr<ProductionStore> OpenPostgresStore(const std::string& url, std::string* error);
// The same with the client library of that name (tests point it at one that is missing).
std::unique_ptr<ProductionStore> OpenPostgresStore(const std::string& url, std::string* error,
                                                   const std::string& library);

}  // namespace tamblin::records
