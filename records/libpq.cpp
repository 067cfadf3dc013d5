#include "records/libpq.h"

#include <map>
#include <mutex>

namespace tamblin::records {

const Libpq* LoadLibpq(const std::string& library, std::string* error) {
  static std::mutex mutex;
  // Never freed: a store closed by a static destructor at exit still makes its calls.
  static auto& loaded = *new std::map<std::string, std::unique_ptr<Libpq>, std::less<>>;
  std::lock_guard lock(mutex);
  if (auto it = loaded.find(library); it != loaded.end()) return it->second.get();

  auto pq = std::make_unique<Libpq>();
  pq->Library = platform::SharedLibrary::Open(library, error);
  if (!pq->Library) return nullptr;
  const platform::SharedLibrary& lib = *pq->Library;
  const bool complete =
      lib.Resolve("PQconnectdbParams", &pq->ConnectdbParams, error) &&
      lib.Resolve("PQstatus", &pq->Status, error) && lib.Resolve("PQreset", &pq->Reset, error) &&
      lib.Resolve("PQfinish", &pq->Finish, error) &&
      lib.Resolve("PQerrorMessage", &pq->ErrorMessage, error) &&
      lib.Resolve("PQsetNoticeProcessor", &pq->SetNoticeProcessor, error) &&
      lib.Resolve("PQexec", &pq->Exec, error) &&
      lib.Resolve("PQexecParams", &pq->ExecParams, error) &&
      lib.Resolve("PQresultStatus", &pq->ResultStatus, error) &&
      lib.Resolve("PQntuples", &pq->Ntuples, error) &&
      lib.Resolve("PQgetvalue", &pq->Getvalue, error) && lib.Resolve("PQclear", &pq->Clear, error);
  if (!complete) return nullptr;
  return loaded.emplace(library, std::move(pq)).first->second.get();
}

}  // namespace tamblin::records
