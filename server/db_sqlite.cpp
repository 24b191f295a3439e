// The embedded store: one SQLite file, one connection, writers serialised by a mutex.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/fileutil.h"
#include "server/db.h"
#include "sys/unique_fd.h"

namespace tavrolin::server {
namespace {

DbError SqliteError(sqlite3* db, int rc) {
  DbError e;
  int ext = sqlite3_extended_errcode(db);
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_BUSY ||
      rc == SQLITE_LOCKED) {
    e.kind = DbErrorKind::kConflict;
  }
  e.message = sqlite3_errmsg(db);
  return e;
}

// "$3" becomes "?3": SQLite's numbered form of the same parameter.
std::string Numbered(const std::string& sql) {
  std::string out = sql;
  for (char& c : out) {
    if (c == '$') c = '?';
  }
  return out;
}

// Prepared statements by their text, kept for the connection's life: parsing the same few
// statements again for every transaction was a tenth of a registration's time. Used under the
// connection's lock only.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  sqlite3_stmt* Get(const std::string& sql) {
    if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
    if (stmts_.size() >= kMax) Clear();  // the store's statements are fixed texts; a bound anyway
    sqlite3_stmt* raw = nullptr;
    const std::string text = Numbered(sql);
    const int rc = sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()),
                                      SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    if (rc != SQLITE_OK) throw DbException{SqliteError(db_, rc)};
    stmts_.emplace(sql, raw);
    return raw;
  }

 private:
  static constexpr size_t kMax = 256;
  void Clear() {
    for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
    stmts_.clear();
  }
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// A cached statement made ready for its next use however this one ends.
struct StatementUse {
  sqlite3_stmt* stmt;
  ~StatementUse() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

class SqliteTx final : public Tx {
 public:
  SqliteTx(sqlite3* db, StatementCache& cache) : db_(db), cache_(cache) {}
  Rows Query(const std::string& sql, const std::vector<Param>& params) override {
    sqlite3_stmt* raw = cache_.Get(sql);
    StatementUse use{raw};
    int rc = SQLITE_OK;
    for (size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      if (const auto* s = std::get_if<std::string>(&params[i])) {
        rc = sqlite3_bind_text(raw, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_int64(raw, idx, std::get<int64_t>(params[i]));
      }
      if (rc != SQLITE_OK) throw DbException{SqliteError(db_, rc)};
    }
    Rows rows;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      int n = sqlite3_column_count(raw);
      Row row(n);
      for (int c = 0; c < n; ++c) {
        const unsigned char* v = sqlite3_column_text(raw, c);
        if (v != nullptr) row[c].assign(reinterpret_cast<const char*>(v), sqlite3_column_bytes(raw, c));
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) throw DbException{SqliteError(db_, rc)};
    return rows;
  }

 private:
  sqlite3* db_;
  StatementCache& cache_;
};

class SqliteDb final : public Db {
 public:
  explicit SqliteDb(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>(db)) {}
  ~SqliteDb() override {
    cache_.reset();  // finalized before the connection closes
    sqlite3_close_v2(db_);
  }
  std::string Kind() const override { return "sqlite"; }

 protected:
  Status Attempt(const std::function<Status(Tx&)>& fn, Commit commit) override {
    std::lock_guard lock(mu_);
    // In WAL mode NORMAL skips the flush at commit; the next FULL commit flushes the WAL, and
    // these frames with it.
    struct Relaxed {
      sqlite3* db;
      explicit Relaxed(sqlite3* d) : db(d) {
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
      }
      ~Relaxed() { sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr); }
    };
    std::optional<Relaxed> relaxed;
    if (commit == Commit::kRelaxed) relaxed.emplace(db_);
    SqliteTx tx(db_, *cache_);
    tx.Exec("BEGIN IMMEDIATE");
    try {
      Status st = fn(tx);
      if (!st.ok()) {
        tx.Exec("ROLLBACK");
        return st;
      }
      tx.Exec("COMMIT");
      return Ok();
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

 private:
  std::mutex mu_;  // one transaction at a time on the one connection, and cache_
  sqlite3* db_;
  std::unique_ptr<StatementCache> cache_;
};

// The database holds password and token hashes: a directory of its own that only the owner may
// enter (when we create it) and files only the owner may read. SQLite gives the -wal, -shm and
// journal files the mode of the database file, so the database is created 0600 before SQLite
// opens it; files from older installs are narrowed too.
Status PrepareDatabaseFiles(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return Ok();
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    if (!fileutil::Exists(dir)) {
      if (Status st = fileutil::MkdirAll(dir, 0700); !st.ok()) return st;
      if (::chmod(dir.c_str(), 0700) != 0) return fileutil::OsError("chmod", dir, errno);
    }
  }
  sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fileutil::OsError("open", path, errno);
  if (::fchmod(fd.get(), 0600) != 0) return fileutil::OsError("chmod", path, errno);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = path + suffix;
    sys::UniqueFd f(::open(side.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f && ::fchmod(f.get(), 0600) != 0) return fileutil::OsError("chmod", side, errno);
  }
  return Ok();
}

}  // namespace

std::unique_ptr<Db> OpenSqlite(const std::string& path, Error* error) {
  if (Status st = PrepareDatabaseFiles(path); !st.ok()) {
    *error = Errorf("open database %s: %w", path, st.error());
    return nullptr;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *error = Errorf("open database %s: %s", path, db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);  // each commit flushed
  sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  return std::make_unique<SqliteDb>(db);
}

}  // namespace tavrolin::server
