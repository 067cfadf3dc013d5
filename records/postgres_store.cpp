#include "records/postgres_store.h"

#include <chrono>
#include <mutex>

#include "records/libpq.h"

namespace tamblin::records {

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS production_records (
  id BIGSERIAL PRIMARY KEY,
  record_key TEXT NOT NULL UNIQUE,
  run_id TEXT NOT NULL,
  station TEXT NOT NULL,
  slot INTEGER NOT NULL,
  serial TEXT NOT NULL,
  local_time TEXT NOT NULL,
  recorded_utc TEXT NOT NULL,
  finished BOOLEAN NOT NULL,
  result TEXT NOT NULL,
  record TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS production_records_serial ON production_records (serial);
CREATE INDEX IF NOT EXISTS production_records_time ON production_records (recorded_utc);
CREATE TABLE IF NOT EXISTS serial_counters (
  series TEXT PRIMARY KEY,
  next_value BIGINT NOT NULL);
)";

// Any number: stations starting together create the tables one at a time under it.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7412083519)";

struct ResultDeleter {
  const Libpq* Pq;
  void operator()(PGresult* r) const { Pq->Clear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

class PostgresStore final : public ProductionStore {
 public:
  PostgresStore(const Libpq& pq, PGconn* conn, std::string url)
      : pq_(pq), conn_(conn), url_(std::move(url)) {}
  ~PostgresStore() override { pq_.Finish(conn_); }
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  // A lost connection is made again. `throttled`: at most every few seconds, so that the
  // slots of a start all, one serial each, wait for one connect time-out, not fourteen.
  bool Connected(std::string* error, bool throttled = false) {
    if (pq_.Status(conn_) == CONNECTION_OK) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!throttled || now >= next_reset_) {
      pq_.Reset(conn_);
      next_reset_ = std::chrono::steady_clock::now() + kResetInterval;
    }
    return pq_.Status(conn_) == CONNECTION_OK || Fail(error);
  }

  bool Exec(const char* sql, std::string* error) {
    Result r = Run(pq_.Exec(conn_, sql));
    return pq_.ResultStatus(r.get()) == PGRES_COMMAND_OK ||
           pq_.ResultStatus(r.get()) == PGRES_TUPLES_OK || Fail(error);
  }

  bool CreateSchema(std::string* error) {
    if (!Exec("BEGIN", error)) return false;
    if (!Exec(kSchemaLock, error) || !Exec(kSchema, error) || !Exec("COMMIT", error)) {
      return Rollback();
    }
    return true;
  }

  bool Append(const std::vector<ProductionRecord>& records, std::string* error) override {
    std::lock_guard lock(mutex_);
    if (!Connected(error) || !Exec("BEGIN", error)) return false;
    for (const ProductionRecord& r : records) {
      const std::string slot = std::to_string(r.Slot);
      const char* values[] = {
          r.Key.c_str(),    r.RunId.c_str(), r.Station.c_str(),     slot.c_str(),
          r.Serial.c_str(), r.Time.c_str(),  r.RecordedUtc.c_str(), r.Finished ? "true" : "false",
          r.Result.c_str(), r.Json.c_str()};
      Result res = Run(pq_.ExecParams(
          conn_,
          "INSERT INTO production_records (record_key, run_id, station, slot, serial, "
          "local_time, recorded_utc, finished, result, record) VALUES "
          "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (record_key) DO NOTHING",
          10, nullptr, values, nullptr, nullptr, 0));
      if (pq_.ResultStatus(res.get()) != PGRES_COMMAND_OK) {
        Fail(error);
        return Rollback();
      }
    }
    return Exec("COMMIT", error) || Rollback();
  }

  std::optional<int64_t> TakeSerials(std::string_view series, int64_t floor, int64_t count,
                                     std::string* error) override {
    std::lock_guard lock(mutex_);
    if (!Connected(error, true)) return std::nullopt;
    const std::string name(series), low = std::to_string(floor), n = std::to_string(count);
    const char* values[] = {name.c_str(), low.c_str(), n.c_str()};
    // One statement, so its own transaction: the row's lock makes stations take in turn.
    Result res =
        Run(pq_.ExecParams(conn_,
                           "INSERT INTO serial_counters (series, next_value) "
                           "VALUES ($1, $2::bigint + $3::bigint) ON CONFLICT (series) DO UPDATE "
                           "SET next_value = GREATEST(serial_counters.next_value, $2::bigint) + "
                           "$3::bigint RETURNING next_value - $3::bigint",
                           3, nullptr, values, nullptr, nullptr, 0));
    if (pq_.ResultStatus(res.get()) != PGRES_TUPLES_OK || pq_.Ntuples(res.get()) != 1) {
      Fail(error);
      return std::nullopt;
    }
    return std::stoll(pq_.Getvalue(res.get(), 0, 0));
  }

  bool Find(const RecordQuery& q, std::vector<ProductionRecord>* out, std::string* error) override {
    std::lock_guard lock(mutex_);
    if (!Connected(error)) return false;
    const char* values[] = {q.SinceUtc.c_str(), q.Serial.c_str(), q.Station.c_str(),
                            q.RunId.c_str()};
    Result res =
        Run(pq_.ExecParams(conn_,
                           "SELECT record_key, run_id, station, slot, serial, local_time, "
                           "recorded_utc, finished, result, record FROM production_records "
                           "WHERE ($1 = '' OR recorded_utc >= $1) AND ($2 = '' OR serial = $2) "
                           "AND ($3 = '' OR station = $3) AND ($4 = '' OR run_id = $4) "
                           "ORDER BY recorded_utc, id",
                           4, nullptr, values, nullptr, nullptr, 0));
    if (pq_.ResultStatus(res.get()) != PGRES_TUPLES_OK) return Fail(error);
    for (int row = 0; row < pq_.Ntuples(res.get()); ++row) {
      auto at = [&](int col) { return std::string(pq_.Getvalue(res.get(), row, col)); };
      ProductionRecord r;
      r.Key = at(0);
      r.RunId = at(1);
      r.Station = at(2);
      r.Slot = std::stoi(at(3));
      r.Serial = at(4);
      r.Time = at(5);
      r.RecordedUtc = at(6);
      r.Finished = at(7) == "t";
      r.Result = at(8);
      r.Json = at(9);
      out->push_back(std::move(r));
    }
    return true;
  }

  std::string Describe() const override { return "postgresql " + RedactUrl(url_); }

  bool Fail(std::string* error) const {
    if (error) {
      std::string why = pq_.ErrorMessage(conn_);
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      *error = Describe() + ": " + (why.empty() ? "no answer" : why);
    }
    return false;
  }

 private:
  bool Rollback() {
    if (pq_.Status(conn_) == CONNECTION_OK) Run(pq_.Exec(conn_, "ROLLBACK"));
    return false;
  }

  Result Run(PGresult* result) const { return Result(result, ResultDeleter{&pq_}); }

  static constexpr std::chrono::seconds kResetInterval{3};

  const Libpq& pq_;

  std::mutex mutex_;  // one transaction at a time on the connection
  PGconn* conn_;
  std::chrono::steady_clock::time_point next_reset_{};
  std::string url_;
};

}  // namespace

std::unique_ptr<ProductionStore> OpenPostgresStore(const std::string& url, std::string* error) {
  return OpenPostgresStore(url, error, kLibpqName);
}

std::unique_ptr<ProductionStore> OpenPostgresStore(const std::string& url, std::string* error,
                                                   const std::string& library) {
  std::string why;
  const Libpq* pq = LoadLibpq(library, &why);
  if (!pq) {
    if (error) {
      *error = "postgresql " + RedactUrl(url) + ": " + why +
               " (PostgreSQL's client library, Debian package libpq5)";
    }
    return nullptr;
  }
  // A default time-out, so a host that does not answer does not hold the station; the
  // URL's own connect_timeout comes later and wins.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", url.c_str(), nullptr};
  PGconn* conn = pq->ConnectdbParams(keys, values, 1);
  if (!conn) {
    if (error) *error = "postgresql " + RedactUrl(url) + ": no memory";
    return nullptr;
  }
  auto store = std::make_unique<PostgresStore>(*pq, conn, url);
  if (pq->Status(conn) != CONNECTION_OK) {
    store->Fail(error);
    return nullptr;
  }
  // Notices ("relation already exists, skipping") are not for the operator.
  pq->SetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  if (!store->CreateSchema(error)) return nullptr;
  return store;
}

}  // namespace tamblin::records
