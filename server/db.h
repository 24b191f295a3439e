// A small SQL boundary that both stores speak: numbered parameters ($1, $2, ...), every
// value bound, never spliced into the statement text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"

namespace tavrolin::server {

using Param = std::variant<std::string, int64_t>;
using Row = std::vector<std::string>;  // every column as text; NULL reads as ""
using Rows = std::vector<Row>;

// Failure kinds a caller may want to react to (retry on conflict, report otherwise).
enum class DbErrorKind { kOther, kConflict };

class DbError {
 public:
  DbErrorKind kind = DbErrorKind::kOther;
  std::string message;
};

// One transaction. Statements run in order; the whole is committed when the callback returns
// success and rolled back otherwise.
class Tx {
 public:
  virtual ~Tx() = default;
  // Runs a statement; throws DbException on failure so that the transaction unwinds.
  virtual Rows Query(const std::string& sql, const std::vector<Param>& params = {}) = 0;
  void Exec(const std::string& sql, const std::vector<Param>& params = {}) { (void)Query(sql, params); }
  // Waits until no other transaction (of any server process) holds the named lock; held until
  // this transaction ends. SQLite transactions are serialised anyway.
  virtual void Lock(int64_t key) {}
};

struct DbException {
  DbError error;
};

// How a commit reaches the disk. kRelaxed commits are not flushed when they end but with the
// next flushed commit or the database's own background flush: the database stays consistent
// after any crash, and a power loss (on PostgreSQL, also a crash of its server) may lose the
// last of them. Only for what its writer sends again anyway: a download's report of its node.
enum class Commit { kFlushed, kRelaxed };

class Db {
 public:
  virtual ~Db() = default;
  // Runs fn inside one transaction. A conflict (unique key, serialisation) is retried a few
  // times with a fresh transaction before it is reported.
  Status Transact(const std::function<Status(Tx&)>& fn, Commit commit = Commit::kFlushed);
  virtual std::string Kind() const = 0;  // "sqlite" or "postgres"

 protected:
  // One attempt: begin, fn, commit or roll back. Throws DbException for database failures.
  virtual Status Attempt(const std::function<Status(Tx&)>& fn, Commit commit) = 0;
};

// Opens "sqlite:/path/file.db" (or a bare path) or "postgresql://..." / "postgres://..." /
// "postgres:" followed by a libpq connection string.
Result<std::unique_ptr<Db>> OpenDb(const std::string& url);

std::unique_ptr<Db> OpenSqlite(const std::string& path, Error* error);
#ifdef TAVROLIN_SERVER_POSTGRES
std::unique_ptr<Db> OpenPostgres(const std::string& conninfo, Error* error);
#endif

}  // namespace tavrolin::server
