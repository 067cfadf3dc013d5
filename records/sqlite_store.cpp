/*
 * Opens a SQLite database through function pointers taken from the shared library at run time, and
 * runs the record and serial operations on it. Opening resolves the calls, opens the connection,
 * sets its waiting time and creates the tables before a store is returned. Each store operation
 * then holds the connection's mutex, prepares its statement, binds, steps and finalizes it. The
 * two writing operations wrap this in a transaction that ends in a commit or a rollback. Error
 * texts come from the connection's latest call, so they are read before another call is made on
 * it.
 */
#include "records/sqlite_store.h"

#include <sqlite3.h>

#include <mutex>

#include "platform/shared_library.h"

namespace tamblin::records {

namespace {

// Runs at each open, so every statement has to be harmless when its table or index exists; a table
// already there keeps the columns it has. The UNIQUE on record_key is what the insert's ON
// CONFLICT relies on. next_value is the first counter value not yet taken.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS production_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  record_key TEXT NOT NULL UNIQUE,
  run_id TEXT NOT NULL,
  station TEXT NOT NULL,
  slot INTEGER NOT NULL,
  serial TEXT NOT NULL,
  local_time TEXT NOT NULL,
  recorded_utc TEXT NOT NULL,
  finished INTEGER NOT NULL,
  result TEXT NOT NULL,
  record TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS production_records_serial ON production_records (serial);
CREATE INDEX IF NOT EXISTS production_records_time ON production_records (recorded_utc);
CREATE TABLE IF NOT EXISTS serial_counters (
  series TEXT PRIMARY KEY,
  next_value INTEGER NOT NULL);
)";

// Writers of other processes hold the file for a transaction at a time; a station waits
// this long for one before it gives up.
constexpr int kBusyMilliseconds = 30'000;

// The calls the store makes, taken from SQLite when a database is first opened rather
// than at the start of every command.
struct Sqlite {
  // Owns the loaded library the pointers below lead into, so it has to live as long as they are
  // called.
  std::unique_ptr<platform::SharedLibrary> Library;
  decltype(&sqlite3_open_v2) OpenV2 = nullptr;
  decltype(&sqlite3_close_v2) CloseV2 = nullptr;
  decltype(&sqlite3_busy_timeout) BusyTimeout = nullptr;
  decltype(&sqlite3_errmsg) Errmsg = nullptr;
  decltype(&sqlite3_exec) Exec = nullptr;
  decltype(&sqlite3_prepare_v2) PrepareV2 = nullptr;
  decltype(&sqlite3_finalize) Finalize = nullptr;
  decltype(&sqlite3_reset) Reset = nullptr;
  decltype(&sqlite3_step) Step = nullptr;
  decltype(&sqlite3_bind_text) BindText = nullptr;
  decltype(&sqlite3_bind_int64) BindInt64 = nullptr;
  decltype(&sqlite3_column_text) ColumnText = nullptr;
  decltype(&sqlite3_column_bytes) ColumnBytes = nullptr;
  decltype(&sqlite3_column_int) ColumnInt = nullptr;
  decltype(&sqlite3_column_int64) ColumnInt64 = nullptr;
};

// Stops at the first name that does not resolve and leaves the later pointers null, so the table
// may be used only after a true result.
bool LoadSqliteCalls(Sqlite& calls, std::string* error) {
  Sqlite* sq = &calls;
  sq->Library = platform::SharedLibrary::Open("libsqlite3.so.0", error);
  if (!sq->Library) return false;
  const platform::SharedLibrary& lib = *sq->Library;
  return lib.Resolve("sqlite3_open_v2", &sq->OpenV2, error) &&
         lib.Resolve("sqlite3_close_v2", &sq->CloseV2, error) &&
         lib.Resolve("sqlite3_busy_timeout", &sq->BusyTimeout, error) &&
         lib.Resolve("sqlite3_errmsg", &sq->Errmsg, error) &&
         lib.Resolve("sqlite3_exec", &sq->Exec, error) &&
         lib.Resolve("sqlite3_prepare_v2", &sq->PrepareV2, error) &&
         lib.Resolve("sqlite3_finalize", &sq->Finalize, error) &&
         lib.Resolve("sqlite3_reset", &sq->Reset, error) &&
         lib.Resolve("sqlite3_step", &sq->Step, error) &&
         lib.Resolve("sqlite3_bind_text", &sq->BindText, error) &&
         lib.Resolve("sqlite3_bind_int64", &sq->BindInt64, error) &&
         lib.Resolve("sqlite3_column_text", &sq->ColumnText, error) &&
         lib.Resolve("sqlite3_column_bytes", &sq->ColumnBytes, error) &&
         lib.Resolve("sqlite3_column_int", &sq->ColumnInt, error) &&
         lib.Resolve("sqlite3_column_int64", &sq->ColumnInt64, error);
}

// A store closed at exit still makes its calls.
const Sqlite* LoadSqlite(std::string* error) {
  // Stores and their statements keep a reference to this one table instead of a copy.
  static platform::LoadedOnce<Sqlite> loaded;
  return loaded.Get(LoadSqliteCalls, error);
}

// A prepared statement, finalized when it leaves scope. A failed prepare leaves Get() null, which
// callers check before they bind or step. Parameters count from 1, columns from 0.
class Statement {
 public:
  Statement(const Sqlite& sq, sqlite3* db, const char* sql) : sq_(sq) {
    sq_.PrepareV2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sq_.Finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* Get() const { return stmt_; }
  void Text(int i, const std::string& s) const {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away before the step;
    // TakeSerials binds a temporary.
    sq_.BindText(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
  }
  void Int(int i, int64_t v) const { sq_.BindInt64(stmt_, i, v); }
  std::string Column(int i) const {
    // The text is asked for before its length, because fetching it may convert the value and the
    // length must be that of the converted text. A NULL column reads as an empty string.
    const auto* text = reinterpret_cast<const char*>(sq_.ColumnText(stmt_, i));
    return text ? std::string(text, static_cast<std::size_t>(sq_.ColumnBytes(stmt_, i)))
                : std::string();
  }

 private:
  const Sqlite& sq_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteStore final : public ProductionStore {
 public:
  SqliteStore(const Sqlite& sq, sqlite3* db, std::filesystem::path file)
      : sq_(sq), db_(db), file_(std::move(file)) {}
  // Also runs for a handle whose open failed; closing a null handle does nothing.
  ~SqliteStore() override { sq_.CloseV2(db_); }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  bool Append(const std::vector<ProductionRecord>& records, std::string* error) override {
    std::lock_guard lock(mutex_);
    // IMMEDIATE takes the write lock at once, so waiting for another process happens here and not
    // halfway through the inserts.
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    Statement insert(
        sq_, db_,
        "INSERT INTO production_records (record_key, run_id, station, slot, serial, "
        "local_time, recorded_utc, finished, result, record) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT (record_key) DO NOTHING");
    // The transaction is already open, so even a failed prepare has to roll back.
    if (!insert.Get()) return Rollback(error);
    for (const ProductionRecord& r : records) {
      // A statement that has been stepped refuses new bindings until it is reset. The reset keeps
      // the old values, but all ten are bound again for each record.
      sq_.Reset(insert.Get());
      insert.Text(1, r.Key);
      insert.Text(2, r.RunId);
      insert.Text(3, r.Station);
      insert.Int(4, r.Slot);
      insert.Text(5, r.Serial);
      insert.Text(6, r.Time);
      insert.Text(7, r.RecordedUtc);
      insert.Int(8, r.Finished ? 1 : 0);
      insert.Text(9, r.Result);
      insert.Text(10, r.Json);
      // A record skipped for its duplicate key also ends in SQLITE_DONE, so only a real failure
      // undoes the batch.
      if (sq_.Step(insert.Get()) != SQLITE_DONE) return Rollback(error);
    }
    if (!Exec("COMMIT", error)) return Rollback(error);
    return true;
  }

  std::optional<int64_t> TakeSerials(std::string_view series, int64_t floor, int64_t count,
                                     std::string* error) override {
    std::lock_guard lock(mutex_);
    if (!Exec("BEGIN IMMEDIATE", error)) return std::nullopt;
    // next_value is stored past the values taken, and subtracting the count gives the first. With
    // next_value 100, floor 50 and count 3, it stores 103 and returns 100; with floor 200, it
    // stores 203 and returns 200. A new series with floor 1 and count 5 stores 6 and returns 1.
    Statement take(sq_, db_,
                   "INSERT INTO serial_counters (series, next_value) VALUES (?1, ?2 + ?3) "
                   "ON CONFLICT (series) DO UPDATE SET next_value = max(next_value, ?2) + ?3 "
                   "RETURNING next_value - ?3");
    if (!take.Get()) {
      Rollback(error);
      return std::nullopt;
    }
    take.Text(1, std::string(series));
    take.Int(2, floor);
    take.Int(3, count);
    if (sq_.Step(take.Get()) != SQLITE_ROW) {
      Rollback(error);
      return std::nullopt;
    }
    int64_t first = sq_.ColumnInt64(take.Get(), 0);
    // The second step runs the statement to its end, since a write statement still in progress
    // would make COMMIT fail. The value is handed out only once the commit has succeeded.
    if (sq_.Step(take.Get()) != SQLITE_DONE || !Exec("COMMIT", error)) {
      Rollback(error);
      return std::nullopt;
    }
    return first;
  }

  bool Find(const RecordQuery& q, std::vector<ProductionRecord>* out, std::string* error) override {
    std::lock_guard lock(mutex_);
    // An empty parameter switches its condition off. Times compare as text, which matches time
    // order because the UTC form has a fixed width; records of the same second follow in insertion
    // order.
    Statement find(sq_, db_,
                   "SELECT record_key, run_id, station, slot, serial, local_time, recorded_utc, "
                   "finished, result, record FROM production_records WHERE "
                   "(?1 = '' OR recorded_utc >= ?1) AND (?2 = '' OR serial = ?2) AND "
                   "(?3 = '' OR station = ?3) AND (?4 = '' OR run_id = ?4) "
                   "ORDER BY recorded_utc, id");
    if (!find.Get()) return Fail(error);
    find.Text(1, q.SinceUtc);
    find.Text(2, q.Serial);
    find.Text(3, q.Station);
    find.Text(4, q.RunId);
    int rc = SQLITE_ROW;
    while ((rc = sq_.Step(find.Get())) == SQLITE_ROW) {
      ProductionRecord r;
      r.Key = find.Column(0);
      r.RunId = find.Column(1);
      r.Station = find.Column(2);
      r.Slot = sq_.ColumnInt(find.Get(), 3);
      r.Serial = find.Column(4);
      r.Time = find.Column(5);
      r.RecordedUtc = find.Column(6);
      r.Finished = sq_.ColumnInt(find.Get(), 7) != 0;
      r.Result = find.Column(8);
      r.Json = find.Column(9);
      out->push_back(std::move(r));
    }
    // The loop also ends on an error, so only SQLITE_DONE means the result is complete. Rows read
    // before a failure stay in *out.
    return rc == SQLITE_DONE || Fail(error);
  }

  std::string Describe() const override { return "sqlite " + file_.string(); }

  // Takes no lock: the operations call it with the mutex held, which is not recursive, and
  // OpenSqliteStore calls it before anyone else has the store.
  bool Exec(const char* sql, std::string* error) {
    return sq_.Exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK || Fail(error);
  }

 private:
  bool Fail(std::string* error) const {
    if (error) *error = Describe() + ": " + sq_.Errmsg(db_);
    return false;
  }
  bool Rollback(std::string* error) {
    // The reason is read first, because the ROLLBACK would replace the connection's message.
    Fail(error);
    sq_.Exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }

  const Sqlite& sq_;
  std::mutex mutex_;  // one transaction at a time on the connection
  sqlite3* db_;
  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<ProductionStore> OpenSqliteStore(const std::filesystem::path& file,
                                                 std::string* error) {
  std::string why;
  const Sqlite* sq = LoadSqlite(&why);
  if (!sq) {
    if (error) *error = "sqlite " + file.string() + ": " + why + " (Debian package libsqlite3-0)";
    return nullptr;
  }
  sqlite3* db = nullptr;
  int rc = sq->OpenV2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Made before the result is checked, because a failed open can still leave a handle to close;
  // the store's destructor does that on every early return.
  auto store = std::make_unique<SqliteStore>(*sq, db, file);
  if (rc != SQLITE_OK) {
    if (error) *error = "sqlite " + file.string() + ": " + (db ? sq->Errmsg(db) : "no memory");
    return nullptr;
  }
  // Set before the first statement, so creating the tables also waits for another process's lock.
  sq->BusyTimeout(db, kBusyMilliseconds);
  // FULL syncs every commit, so a record or a serial taken survives a power loss. The
  // rollback journal (not WAL) writes nothing to open a database that has its tables.
  if (!store->Exec("PRAGMA synchronous=FULL", error) || !store->Exec(kSchema, error)) {
    return nullptr;
  }
  return store;
}

}  // namespace tamblin::records
