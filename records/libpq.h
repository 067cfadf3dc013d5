#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "platform/shared_library.h"

namespace tamblin::records {

// The client library of PostgreSQL, as the dynamic linker names it.
inline constexpr const char* kLibpqName = "libpq.so.5";

// The libpq calls the store makes, taken from the library when a PostgreSQL database is
// first opened: libpq pulls in some twenty libraries (TLS, Kerberos, LDAP), which every
// other command would otherwise load at start.
struct Libpq {
  std::unique_ptr<platform::SharedLibrary> Library;
  decltype(&PQconnectdbParams) ConnectdbParams = nullptr;
  decltype(&PQstatus) Status = nullptr;
  decltype(&PQreset) Reset = nullptr;
  decltype(&PQfinish) Finish = nullptr;
  decltype(&PQerrorMessage) ErrorMessage = nullptr;
  decltype(&PQsetNoticeProcessor) SetNoticeProcessor = nullptr;
  decltype(&PQexec) Exec = nullptr;
  decltype(&PQexecParams) ExecParams = nullptr;
  decltype(&PQresultStatus) ResultStatus = nullptr;
  decltype(&PQntuples) Ntuples = nullptr;
  decltype(&PQgetvalue) Getvalue = nullptr;
  decltype(&PQclear) Clear = nullptr;
};

// The calls of `library`, loaded on the first use of that name and kept for the process;
// safe from any thread. Null when the library or one of its calls is missing, with `error`
// naming the library and the loader's reason; a later call tries again.
const Libpq* LoadLibpq(const std::string& library, std::string* error);

}  // namespace tamblin::records
