// The shared store: PostgreSQL through libpqxx, a small pool of connections per process.
#ifdef TAVROLIN_SERVER_POSTGRES
#include <condition_variable>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <unordered_map>

#include "server/db.h"

namespace tavrolin::server {
namespace {

// A pooled connection and the statements prepared on it: a download runs the same few every
// time, and the cluster parses and plans each prepared one once per connection.
struct PgConn {
  std::unique_ptr<pqxx::connection> conn;
  std::unordered_map<std::string, std::string> prepared;  // statement text -> name
  std::optional<bool> relaxed;  // the session's commits skip the flush; unset: as configured

  // The name to run sql by, or "" for statements that are run as they are (schema changes).
  const std::string& NameFor(const std::string& sql) {
    static const std::string kNone;
    if (auto it = prepared.find(sql); it != prepared.end()) return it->second;
    const bool plain = sql.rfind("SELECT", 0) == 0 || sql.rfind("INSERT", 0) == 0 ||
                       sql.rfind("UPDATE", 0) == 0 || sql.rfind("DELETE", 0) == 0;
    if (!plain || prepared.size() >= kMaxPrepared) return kNone;
    std::string name = "tav" + std::to_string(prepared.size());
    conn->prepare(name, sql);
    return prepared.emplace(sql, std::move(name)).first->second;
  }
  static constexpr size_t kMaxPrepared = 256;
};

class PgTx final : public Tx {
 public:
  PgTx(pqxx::work& w, PgConn& conn) : w_(w), conn_(conn) {}
  void Lock(int64_t key) override { Exec("SELECT pg_advisory_xact_lock($1)", {key}); }
  Rows Query(const std::string& sql, const std::vector<Param>& params) override {
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const auto& p : params) {
      if (const auto* s = std::get_if<std::string>(&p)) {
        texts.push_back(*s);
      } else {
        texts.push_back(std::to_string(std::get<int64_t>(p)));
      }
    }
    pqxx::result r;
    try {
      const std::string& name = conn_.NameFor(sql);
      r = name.empty() ? w_.exec_params(sql, pqxx::prepare::make_dynamic_params(texts))
                       : w_.exec_prepared(name, pqxx::prepare::make_dynamic_params(texts));
    } catch (const pqxx::integrity_constraint_violation& e) {
      throw DbException{{DbErrorKind::kConflict, e.what()}};
    } catch (const pqxx::transaction_rollback& e) {  // serialisation failure, deadlock
      throw DbException{{DbErrorKind::kConflict, e.what()}};
    } catch (const std::exception& e) {
      throw DbException{{DbErrorKind::kOther, e.what()}};
    }
    Rows rows;
    rows.reserve(r.size());
    for (const auto& row : r) {
      Row out(row.size());
      for (size_t c = 0; c < row.size(); ++c) {
        if (!row[static_cast<pqxx::row::size_type>(c)].is_null()) {
          out[c] = row[static_cast<pqxx::row::size_type>(c)].c_str();
        }
      }
      rows.push_back(std::move(out));
    }
    return rows;
  }

 private:
  pqxx::work& w_;
  PgConn& conn_;
};

class PgDb final : public Db {
 public:
  explicit PgDb(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  std::string Kind() const override { return "postgres"; }

  std::unique_ptr<PgConn> Connect() {
    auto c = std::make_unique<PgConn>();
    c->conn = std::make_unique<pqxx::connection>(conninfo_);
    return c;
  }
  void Put(std::unique_ptr<PgConn> c) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(c));
  }

 protected:
  Status Attempt(const std::function<Status(Tx&)>& fn, Commit commit) override {
    std::unique_ptr<PgConn> conn;
    try {
      conn = Take();
    } catch (const std::exception& e) {
      throw DbException{{DbErrorKind::kOther, e.what()}};
    }
    struct Return {
      PgDb* self;
      std::unique_ptr<PgConn>& c;
      ~Return() {
        if (c && c->conn->is_open()) self->Put(std::move(c));
        std::lock_guard lock(self->mu_);
        --self->in_use_;
        self->cv_.notify_one();
      }
    } give_back{this, conn};
    try {
      // Set for the session and only when it changes: downloads, nearly all relaxed, then cost
      // no round trip for it.
      const bool relaxed = commit == Commit::kRelaxed;
      if (conn->relaxed != relaxed) {
        pqxx::nontransaction n(*conn->conn);
        n.exec(relaxed ? "SET synchronous_commit = off" : "RESET synchronous_commit");
        conn->relaxed = relaxed;
      }
      pqxx::work w(*conn->conn);
      PgTx tx(w, *conn);
      Status st = fn(tx);
      if (!st.ok()) {
        w.abort();
        return st;
      }
      w.commit();
      return Ok();
    } catch (const DbException&) {
      throw;
    } catch (const pqxx::integrity_constraint_violation& e) {
      throw DbException{{DbErrorKind::kConflict, e.what()}};
    } catch (const pqxx::transaction_rollback& e) {
      throw DbException{{DbErrorKind::kConflict, e.what()}};
    } catch (const std::exception& e) {
      throw DbException{{DbErrorKind::kOther, e.what()}};
    }
  }

 private:
  std::unique_ptr<PgConn> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return in_use_ < kMaxConnections; });
    ++in_use_;
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    lock.unlock();
    try {
      return Connect();
    } catch (...) {
      std::lock_guard relock(mu_);
      --in_use_;
      cv_.notify_one();
      throw;
    }
  }

  static constexpr int kMaxConnections = 8;
  std::string conninfo_;
  std::mutex mu_;  // guards idle_ and in_use_
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  int in_use_ = 0;
};

}  // namespace

std::unique_ptr<Db> OpenPostgres(const std::string& conninfo, Error* error) {
  auto db = std::make_unique<PgDb>(conninfo);
  try {
    db->Put(db->Connect());
  } catch (const std::exception& e) {
    *error = Errorf("connect to PostgreSQL: %s", e.what());
    return nullptr;
  }
  return db;
}

}  // namespace tavrolin::server
#endif
