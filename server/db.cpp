#include "server/db.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tavrolin::server {

Status Db::Transact(const std::function<Status(Tx&)>& fn, Commit commit) {
  constexpr int kAttempts = 12;
  for (int attempt = 1;; ++attempt) {
    try {
      return Attempt(fn, commit);
    } catch (const DbException& e) {
      if (e.error.kind != DbErrorKind::kConflict || attempt >= kAttempts) {
        return Errorf("database: %s", e.error.message);
      }
      // Another writer won the race (same address, name or device): try again on fresh data.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * attempt + std::rand() % 5));
    }
  }
}

Result<std::unique_ptr<Db>> OpenDb(const std::string& url) {
  Error err;
  std::unique_ptr<Db> db;
  auto starts = [&](const char* p) { return url.rfind(p, 0) == 0; };
  if (starts("postgresql://") || starts("postgres://") || starts("postgres:")) {
#ifdef TAVROLIN_SERVER_POSTGRES
    std::string conninfo = starts("postgres:") && !starts("postgres://") ? url.substr(9) : url;
    db = OpenPostgres(conninfo, &err);
#else
    return Error("this build has no PostgreSQL support");
#endif
  } else {
    db = OpenSqlite(starts("sqlite:") ? url.substr(7) : url, &err);
  }
  if (!db) return err;
  return db;
}

}  // namespace tavrolin::server
