#include "server/store.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/text.h"
#include "server/address_pool.h"
#include "server/crypto.h"
#include "server/timetext.h"

namespace tavrolin::server {
namespace {

// Nodes: a GUID is unique within its account only (nodes_account_guid below); the first schema
// made it unique across accounts, which UpgradeGuidUnique undoes.
const char* const kNodesTable =
    "CREATE TABLE IF NOT EXISTS nodes ("
    " id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " guid TEXT NOT NULL, name TEXT NOT NULL, secure_ip TEXT NOT NULL UNIQUE,"
    " private_dns TEXT NOT NULL, public_key TEXT NOT NULL UNIQUE, hostname TEXT NOT NULL DEFAULT '',"
    " macs TEXT NOT NULL DEFAULT '', local_ip TEXT NOT NULL DEFAULT '', local_endpoint TEXT NOT NULL DEFAULT "
    "'',"
    " public_endpoint TEXT NOT NULL DEFAULT '', public_ip TEXT NOT NULL DEFAULT '',"
    " node_type TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '', build TEXT NOT NULL DEFAULT '',"
    " platform TEXT NOT NULL DEFAULT '', local_http_port TEXT NOT NULL DEFAULT '',"
    " token_id TEXT NOT NULL DEFAULT '', relay INTEGER NOT NULL DEFAULT 0, created BIGINT NOT NULL DEFAULT 0,"
    " last_seen BIGINT NOT NULL DEFAULT 0, hub_handshake BIGINT NOT NULL DEFAULT 0,"
    " UNIQUE (account_id, name))";

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS accounts ("
    " id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, plan TEXT NOT NULL DEFAULT '',"
    " created BIGINT NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS users ("
    " id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,"
    " username TEXT NOT NULL, username_key TEXT NOT NULL UNIQUE, role TEXT NOT NULL,"
    " password_hash TEXT NOT NULL, created BIGINT NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS tokens ("
    " id TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
    " digest TEXT NOT NULL UNIQUE, created BIGINT NOT NULL DEFAULT 0, last_used BIGINT NOT NULL DEFAULT 0,"
    " revoked INTEGER NOT NULL DEFAULT 0)",
    kNodesTable,
    // Bumped with every change a node's peers see, so that every instance knows when its
    // serialised peer list of the account is out of date.
    "CREATE TABLE IF NOT EXISTS node_versions ("
    " account_id TEXT PRIMARY KEY, version BIGINT NOT NULL DEFAULT 0)",
    // Free mesh addresses as ranges per network (server/address_pool.h).
    "CREATE TABLE IF NOT EXISTS address_pools (net TEXT PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS free_addresses ("
    " net TEXT NOT NULL, first_ip BIGINT NOT NULL, last_ip BIGINT NOT NULL, PRIMARY KEY (net, first_ip))",
    // Removed nodes with the version that removed them, so that a cached peer list can catch up
    // from the changes alone.
    "CREATE TABLE IF NOT EXISTS node_removals ("
    " account_id TEXT NOT NULL, node_id TEXT NOT NULL, version BIGINT NOT NULL,"
    " PRIMARY KEY (account_id, node_id))",
};

// Columns added after the first release: table, column, definition, and a statement that fills
// the column of existing rows when it is added (or nullptr).
struct AddedColumn {
  const char *table, *column, *definition, *fill;
};
const AddedColumn kAddedColumns[] = {
    // The account's node version that last changed what peers see of the node.
    {"nodes", "changed", "BIGINT NOT NULL DEFAULT 0", nullptr},
    // The user that registered the node; for older nodes, the user of the token they last used.
    {"nodes", "user_id", "TEXT NOT NULL DEFAULT ''",
     "UPDATE nodes SET user_id = COALESCE((SELECT user_id FROM tokens WHERE tokens.id = nodes.token_id), "
     "'')"},
    // The account's own node quota (kQuotaFromPlan, kQuotaUnlimited or a number).
    {"accounts", "node_quota", "BIGINT NOT NULL DEFAULT -1", nullptr},
};

const char* const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS nodes_changed ON nodes (account_id, changed)",
    "CREATE UNIQUE INDEX IF NOT EXISTS nodes_account_guid ON nodes (account_id, guid)",
};

const char* const kNodeColumns =
    "id, account_id, guid, name, secure_ip, private_dns, public_key, hostname, macs, local_ip, "
    "local_endpoint,"
    " public_endpoint, public_ip, node_type, version, build, platform, local_http_port, token_id, relay, "
    "created,"
    " last_seen, hub_handshake, user_id";

constexpr int64_t kRegistrationLock = 0x74617672;
// Reads refresh these times only once they are this old: a download writes nothing otherwise.
constexpr int64_t kRefreshNanos = 30'000'000'000;

// Returns the account's new node version. The row stays locked until the transaction ends, so
// versions commit in their order.
int64_t BumpNodes(Tx& tx, const std::string& account_id) {
  auto rows = tx.Query(
      "INSERT INTO node_versions (account_id, version) VALUES ($1, 1)"
      " ON CONFLICT (account_id) DO UPDATE SET version = node_versions.version + 1 RETURNING version",
      {account_id});
  return std::stoll(rows.at(0).at(0));
}

void MarkChanged(Tx& tx, const std::string& node_id, int64_t version) {
  tx.Exec("UPDATE nodes SET changed = $1 WHERE id = $2", {version, node_id});
}

bool HasColumn(Tx& tx, const std::string& kind, const std::string& table, const std::string& column) {
  if (kind == "postgres") {
    return !tx.Query(
                  "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()"
                  " AND table_name = $1 AND column_name = $2",
                  {table, column})
                .empty();
  }
  return !tx.Query("SELECT 1 FROM pragma_table_info($1) WHERE name = $2", {table, column}).empty();
}

std::vector<std::string> SqliteColumns(Tx& tx, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : tx.Query("SELECT name FROM pragma_table_info($1)", {table})) out.push_back(r[0]);
  return out;
}

// Databases of the first schema hold a GUID unique across accounts, so that a GUID registered in
// one account locked the device out of every other. PostgreSQL drops that constraint; SQLite
// cannot drop a column's UNIQUE, so its table is rebuilt (every column kept) in this transaction.
void UpgradeGuidUnique(Tx& tx, const std::string& kind) {
  if (kind == "postgres") {
    // The name PostgreSQL gave the first schema's column constraint.
    if (!tx.Query(
               "SELECT 1 FROM pg_constraint c JOIN pg_class t ON t.oid = c.conrelid"
               " JOIN pg_namespace s ON s.oid = t.relnamespace"
               " WHERE s.nspname = current_schema() AND t.relname = 'nodes' AND c.conname = 'nodes_guid_key'")
             .empty())
      tx.Exec("ALTER TABLE nodes DROP CONSTRAINT nodes_guid_key");
    return;
  }
  bool global = false;
  for (const auto& r : tx.Query("SELECT name FROM pragma_index_list('nodes') WHERE \"unique\" = 1")) {
    const Rows cols = tx.Query("SELECT name FROM pragma_index_info($1)", {r[0]});
    global |= cols.size() == 1 && cols[0][0] == "guid";
  }
  if (!global) return;
  std::string create = kNodesTable;
  const std::string head = "CREATE TABLE IF NOT EXISTS nodes (";
  create.replace(0, head.size(), "CREATE TABLE nodes_rebuilt (");
  tx.Exec(create);
  for (const AddedColumn& c : kAddedColumns) {
    if (std::string(c.table) == "nodes")
      tx.Exec(std::string("ALTER TABLE nodes_rebuilt ADD COLUMN ") + c.column + " " + c.definition);
  }
  // Column names from the catalog of our own tables, quoted all the same.
  const auto fresh = SqliteColumns(tx, "nodes_rebuilt");
  std::string columns;
  for (const std::string& c : SqliteColumns(tx, "nodes")) {
    if (std::find(fresh.begin(), fresh.end(), c) == fresh.end()) continue;
    columns += (columns.empty() ? "\"" : ", \"") + c + "\"";
  }
  tx.Exec("INSERT INTO nodes_rebuilt (" + columns + ") SELECT " + columns + " FROM nodes");
  tx.Exec("DROP TABLE nodes");
  tx.Exec("ALTER TABLE nodes_rebuilt RENAME TO nodes");
}

int64_t ToInt(const std::string& s) {
  try {
    return s.empty() ? 0 : std::stoll(s);
  } catch (...) {
    return 0;
  }
}

Node NodeFromRow(const Row& r) {
  Node n;
  n.id = r[0];
  n.account_id = r[1];
  n.guid = r[2];
  n.name = r[3];
  n.secure_ip = r[4];
  n.private_dns = r[5];
  n.public_key = r[6];
  n.hostname = r[7];
  n.macs = r[8];
  n.local_ip = r[9];
  n.local_endpoint = r[10];
  n.public_endpoint = r[11];
  n.public_ip = r[12];
  n.node_type = r[13];
  n.version = r[14];
  n.build = r[15];
  n.platform = r[16];
  n.local_http_port = r[17];
  n.token_id = r[18];
  n.relay = ToInt(r[19]) != 0;
  n.created = ToInt(r[20]);
  n.last_seen = ToInt(r[21]);
  n.hub_handshake = ToInt(r[22]);
  n.user_id = r[23];
  return n;
}

// The listen port the node reports through its LAN endpoint ("address:port"), 51820 otherwise.
std::string ListenPortOf(const std::string& local_endpoint) {
  auto colon = local_endpoint.rfind(':');
  if (colon != std::string::npos) {
    std::string port = local_endpoint.substr(colon + 1);
    if (!port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit)) {
      int v = std::stoi(port);
      if (v > 0 && v < 65536) return port;
    }
  }
  return "51820";
}

std::string EndpointText(const std::string& ip, const std::string& port) {
  if (ip.empty()) return "";
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

bool NameFree(Tx& tx, const std::string& account_id, const std::string& name) {
  return tx.Query("SELECT id FROM nodes WHERE account_id = $1 AND name = $2", {account_id, name}).empty();
}

// base, or else base-2, base-3, ... whichever comes first that the account has no node of.
std::string UniqueName(Tx& tx, const std::string& account_id, const std::string& base) {
  if (NameFree(tx, account_id, base)) return base;
  if (base.size() > 50) {
    // Long names lose their tail to the suffix, so each candidate is its own question.
    for (int i = 2;; ++i) {
      std::string suffix = "-" + std::to_string(i);
      std::string name = base.substr(0, 63 - suffix.size()) + suffix;
      if (NameFree(tx, account_id, name)) return name;
    }
  }
  // One read of the numbered names in use instead of one per number (labels hold no wildcards).
  std::set<int64_t> used;
  for (const auto& r :
       tx.Query("SELECT name FROM nodes WHERE account_id = $1 AND name LIKE $2", {account_id, base + "-%"})) {
    const std::string tail = r[0].substr(std::min(r[0].size(), base.size() + 1));
    if (tail.empty() || tail.size() > 12 || !std::all_of(tail.begin(), tail.end(), ::isdigit)) continue;
    if (r[0].compare(0, base.size() + 1, base + "-") != 0) continue;
    used.insert(std::stoll(tail));
  }
  int64_t i = 2;
  while (used.contains(i) || !NameFree(tx, account_id, base + "-" + std::to_string(i))) ++i;
  return base + "-" + std::to_string(i);
}

// Rows of kAccountColumns.
Account AccountFromRow(const Row& r) {
  return Account{r[0], r[1], r[2], ToInt(r[3]), ToInt(r[4])};
}
const char* const kAccountColumns =
    "id, name, plan, node_quota, (SELECT COUNT(*) FROM nodes WHERE nodes.account_id = accounts.id)";

// A live token with what a download needs of its account, read in one statement.
struct ResolvedToken {
  TokenInfo token;
  std::string plan;
  int64_t nodes_version = 0;
};

std::optional<ResolvedToken> ResolveTokenIn(Tx& tx, const std::string& token) {
  if (token.empty() || token.size() > 200) return std::nullopt;
  auto rows = tx.Query(
      "SELECT t.id, t.user_id, u.username, u.account_id, u.role, t.created, t.last_used, a.plan,"
      " COALESCE(v.version, 0) FROM tokens t JOIN users u ON u.id = t.user_id"
      " JOIN accounts a ON a.id = u.account_id LEFT JOIN node_versions v ON v.account_id = a.id"
      " WHERE t.digest = $1 AND t.revoked = 0",
      {TokenDigest(token)});
  if (rows.empty()) return std::nullopt;
  const Row& r = rows[0];
  ResolvedToken out{TokenInfo{r[0], r[1], r[2], r[3], r[4], ToInt(r[5]), ToInt(r[6]), false}, r[7],
                    ToInt(r[8])};
  // Last use is kept to kRefreshNanos: a token in steady use writes twice a minute, not per download.
  const int64_t now = NowNanos();
  if (now - out.token.last_used >= kRefreshNanos) {
    // Another instance that refreshed it meanwhile makes this one a no-op.
    tx.Exec("UPDATE tokens SET last_used = $1 WHERE id = $2 AND last_used <= $3",
            {now, r[0], now - kRefreshNanos});
    out.token.last_used = now;
  }
  return out;
}

struct SyncedNode {
  Node node;
  int64_t version = 0;  // the account's node version this sync moved to; 0: unchanged
};

// Sets field to value; true when that changed it.
template <class T, class U>
bool Update(T& field, const U& value) {
  if (field == value) return false;
  field = value;
  return true;
}

// The node as the report leaves it; true when anything stored changed. seen: a change its peers
// see; the rest is the node's own record.
bool ApplyReport(Node& n, const TokenInfo& token, const NodeReport& rep, const std::string& public_endpoint,
                 int64_t now, bool& seen) {
  seen = false;
  seen |= Update(n.hostname, rep.hostname);
  seen |= Update(n.macs, rep.macs);
  seen |= Update(n.local_ip, rep.local_ip);
  seen |= Update(n.local_endpoint, rep.local_endpoint);
  seen |= Update(n.public_key, rep.public_key);
  seen |= Update(n.public_endpoint, public_endpoint);
  seen |= Update(n.node_type, rep.node_type);
  bool own = now - n.last_seen >= kRefreshNanos;
  own |= Update(n.public_ip, rep.remote_ip);
  own |= Update(n.version, rep.version);
  own |= Update(n.build, rep.build);
  own |= Update(n.platform, rep.platform);
  own |= Update(n.local_http_port, rep.local_http_port);
  own |= Update(n.token_id, token.id);
  if (!seen && !own) return false;
  n.last_seen = now;
  return true;
}

// Peers send a node's traffic to its key: only the user that registered the node, or an Admin of
// its account, may change it. Another user of the account presenting the same key is the same
// device logged in as someone else, and may go on. A node from before owners were recorded is
// taken by the first user that presents its key.
Status MayUpdate(Node& n, const TokenInfo& token, const NodeReport& rep) {
  if (rep.public_key == n.public_key) {
    if (n.user_id.empty()) n.user_id = token.user_id;
    return Ok();
  }
  if (n.user_id == token.user_id && !n.user_id.empty()) return Ok();
  if (RoleRank(token.role) >= RoleRank("Admin")) return Ok();
  return Error("device is registered to another user");
}

Result<SyncedNode> RefreshNode(Tx& tx, Node n, const TokenInfo& token, const NodeReport& rep,
                               const std::string& public_endpoint, int64_t now) {
  const std::string owner = n.user_id;
  if (Status st = MayUpdate(n, token, rep); !st.ok()) return st.error();
  bool seen = false;
  const bool changed = ApplyReport(n, token, rep, public_endpoint, now, seen);
  if (!changed && owner == n.user_id) return SyncedNode{std::move(n), 0};
  tx.Exec(
      "UPDATE nodes SET hostname = $1, macs = $2, local_ip = $3, local_endpoint = $4, public_key = $5,"
      " public_endpoint = $6, public_ip = $7, node_type = $8, version = $9, build = $10, platform = $11,"
      " local_http_port = $12, token_id = $13, last_seen = $14, user_id = $15 WHERE id = $16",
      {n.hostname, n.macs, n.local_ip, n.local_endpoint, n.public_key, n.public_endpoint, n.public_ip,
       n.node_type, n.version, n.build, n.platform, n.local_http_port, n.token_id, n.last_seen, n.user_id,
       n.id});
  int64_t version = 0;
  if (seen) {
    version = BumpNodes(tx, n.account_id);
    MarkChanged(tx, n.id, version);
  }
  return SyncedNode{std::move(n), version};
}

// First download of this device: within the account's quota, a name unique in its account and
// the lowest free address. Registrations queue on one lock; otherwise concurrent ones all pick
// the same address and keep colliding (and could pass the quota together).
Result<SyncedNode> RegisterNode(Tx& tx, const TokenInfo& token, const NodeReport& rep,
                                const RegisterOptions& opts, const std::string& public_endpoint,
                                int64_t now) {
  tx.Lock(kRegistrationLock);
  auto acct =
      tx.Query(std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE id = $1", {token.account_id});
  if (acct.empty()) return Error("account no longer exists");
  const Account account = AccountFromRow(acct[0]);
  if (const int64_t quota = opts.quotas.For(account.plan, account.node_quota);
      quota > 0 && account.nodes >= quota) {
    return Errorf("account %s has reached its node quota (%d): remove a node to register this one",
                  account.name, quota);
  }
  auto ip = TakeAddress(tx, opts.net);
  if (!ip.ok()) return ip.error();
  Node n;
  n.name = UniqueName(tx, token.account_id, DnsLabel(rep.hostname));
  n.private_dns = n.name + "." + DnsLabel(account.name);
  if (!opts.private_domain.empty()) n.private_dns += "." + opts.private_domain;
  n.id = RandomHex(8);
  n.account_id = token.account_id;
  n.guid = rep.guid;
  n.secure_ip = *ip;
  n.user_id = token.user_id;
  n.created = now;
  bool seen = false;
  ApplyReport(n, token, rep, public_endpoint, now, seen);
  tx.Exec(
      std::string("INSERT INTO nodes (") + kNodeColumns +
          ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19,"
          " 0, $20, $20, 0, $21)",
      {n.id,         n.account_id, n.guid,    n.name,     n.secure_ip,      n.private_dns,
       n.public_key, n.hostname,   n.macs,    n.local_ip, n.local_endpoint, n.public_endpoint,
       n.public_ip,  n.node_type,  n.version, n.build,    n.platform,       n.local_http_port,
       n.token_id,   now,          n.user_id});
  const int64_t version = BumpNodes(tx, n.account_id);
  MarkChanged(tx, n.id, version);
  return SyncedNode{std::move(n), version};
}

// Registers the device on its first download, refreshes what it reports on later ones; writes
// only what changed. The device is its GUID in the token's account; keys are unique everywhere,
// since the hub tells peers apart by them.
Result<SyncedNode> SyncNodeIn(Tx& tx, const TokenInfo& token, const NodeReport& rep,
                              const RegisterOptions& opts) {
  const int64_t now = NowNanos();
  const std::string public_endpoint = EndpointText(rep.remote_ip, ListenPortOf(rep.local_endpoint));
  // The device's row and any other holding its key, in one read.
  std::optional<Node> mine;
  for (const auto& r : tx.Query(std::string("SELECT ") + kNodeColumns +
                                    " FROM nodes WHERE (account_id = $1 AND guid = $2) OR public_key = $3",
                                {token.account_id, rep.guid, rep.public_key})) {
    Node n = NodeFromRow(r);
    if (n.account_id != token.account_id || n.guid != rep.guid)
      return Error("public key is in use by another node");
    mine = std::move(n);
  }
  if (mine) return RefreshNode(tx, std::move(*mine), token, rep, public_endpoint, now);
  return RegisterNode(tx, token, rep, opts, public_endpoint, now);
}

}  // namespace

int64_t NodeQuotas::For(const std::string& plan, int64_t account_quota) const {
  if (account_quota == kQuotaUnlimited) return 0;
  if (account_quota > 0) return account_quota;
  auto it = plans.find(plan);
  return it != plans.end() ? it->second : fallback;
}

int RoleRank(const std::string& role) {
  std::string l = text::ToLower(role);
  for (int i = 0; i < 3; ++i) {
    if (l == text::ToLower(kRoles[i])) return i + 1;
  }
  return 0;
}

std::string DnsLabel(const std::string& text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      out += static_cast<char>(std::tolower(u));
    } else if ((c == '-' || c == '_' || c == '.' || c == ' ') && !out.empty() && out.back() != '-') {
      out += '-';
    }
    if (out.size() >= 63) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "node" : out;
}

Status Store::Migrate() {
  const std::string kind = db_->Kind();
  return db_->Transact([&](Tx& tx) -> Status {
    for (const char* stmt : kSchema) tx.Exec(stmt);
    for (const AddedColumn& c : kAddedColumns) {
      if (HasColumn(tx, kind, c.table, c.column)) continue;
      tx.Exec(std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.definition);
      if (c.fill != nullptr) tx.Exec(c.fill);
    }
    UpgradeGuidUnique(tx, kind);
    for (const char* stmt : kIndexes) tx.Exec(stmt);
    return Ok();
  });
}

Result<Account> Store::CreateAccount(const std::string& name, const std::string& plan) {
  if (name.empty() || name.size() > 100) return Error("account name must be 1 to 100 characters");
  Account a{RandomHex(8), name, plan};
  bool exists = false;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    exists = !tx.Query("SELECT id FROM accounts WHERE name = $1", {name}).empty();
    if (exists) return Ok();
    tx.Exec("INSERT INTO accounts (id, name, plan, created) VALUES ($1, $2, $3, $4)",
            {a.id, a.name, a.plan, NowNanos()});
    return Ok();
  });
  if (!st.ok()) return st.error();
  if (exists) return Errorf("account %q exists already", name);
  return a;
}

Result<std::vector<Account>> Store::ListAccounts() {
  std::vector<Account> out;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    out.clear();
    for (const auto& r : tx.Query(std::string("SELECT ") + kAccountColumns + " FROM accounts ORDER BY name"))
      out.push_back(AccountFromRow(r));
    return Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<std::optional<Account>> Store::FindAccount(const std::string& id_or_name) {
  std::optional<Account> out;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    auto rows = tx.Query(
        std::string("SELECT ") + kAccountColumns + " FROM accounts WHERE id = $1 OR name = $1 ORDER BY name",
        {id_or_name});
    out.reset();
    if (!rows.empty()) out = AccountFromRow(rows[0]);
    return Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

Status Store::SetAccountQuota(const std::string& id_or_name, int64_t quota) {
  if (quota < 1 && quota != kQuotaFromPlan && quota != kQuotaUnlimited)
    return Error("a node quota is a number of at least 1, \"unlimited\" or \"plan\"");
  auto acct = FindAccount(id_or_name);
  if (!acct.ok()) return acct.error();
  if (!*acct) return Errorf("no account %q", id_or_name);
  return db_->Transact([&](Tx& tx) -> Status {
    tx.Exec("UPDATE accounts SET node_quota = $1 WHERE id = $2", {quota, (*acct)->id});
    return Ok();
  });
}

Result<User> Store::CreateUser(const std::string& account, const std::string& username,
                               const std::string& role, const std::string& password) {
  if (username.empty() || username.size() > 100) return Error("user name must be 1 to 100 characters");
  int rank = RoleRank(role);
  if (rank == 0) return Errorf("unknown role %q (want User, Tech or Admin)", role);
  if (password.size() < 8) return Error("password must have at least 8 characters");
  auto acct = FindAccount(account);
  if (!acct.ok()) return acct.error();
  if (!*acct) return Errorf("no account %q", account);
  auto hash = HashPassword(password);
  if (!hash.ok()) return hash.error();
  User u{RandomHex(8), (*acct)->id, username, kRoles[rank - 1]};
  bool exists = false;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    exists = !tx.Query("SELECT id FROM users WHERE username_key = $1", {text::ToLower(username)}).empty();
    if (exists) return Ok();
    tx.Exec(
        "INSERT INTO users (id, account_id, username, username_key, role, password_hash, created)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {u.id, u.account_id, u.username, text::ToLower(username), u.role, *hash, NowNanos()});
    return Ok();
  });
  if (!st.ok()) return st.error();
  if (exists) return Errorf("user %q exists already", username);
  return u;
}

Result<std::vector<User>> Store::ListUsers() {
  std::vector<User> out;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    out.clear();
    for (const auto& r : tx.Query("SELECT id, account_id, username, role FROM users ORDER BY username_key")) {
      out.push_back(User{r[0], r[1], r[2], r[3]});
    }
    return Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

Status Store::SetPassword(const std::string& username, const std::string& password) {
  if (password.size() < 8) return Error("password must have at least 8 characters");
  auto hash = HashPassword(password);
  if (!hash.ok()) return hash.error();
  bool found = false;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    found = !tx.Query("UPDATE users SET password_hash = $1 WHERE username_key = $2 RETURNING id",
                      {*hash, text::ToLower(username)})
                 .empty();
    return Ok();
  });
  if (!st.ok()) return st;
  if (!found) return Errorf("no user %q", username);
  return Ok();
}

Result<std::optional<User>> Store::CheckPassword(const std::string& username, const std::string& password) {
  std::optional<User> user;
  std::string hash;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    auto rows =
        tx.Query("SELECT id, account_id, username, role, password_hash FROM users WHERE username_key = $1",
                 {text::ToLower(username)});
    user.reset();
    if (!rows.empty()) {
      user = User{rows[0][0], rows[0][1], rows[0][2], rows[0][3]};
      hash = rows[0][4];
    }
    return Ok();
  });
  if (!st.ok()) return st.error();
  if (!user) {
    // Spend the same time as for a real user so that names cannot be probed by timing.
    static const std::string dummy = HashPassword("not a password").value_or("");
    (void)VerifyPassword(dummy, password);
    return std::optional<User>();
  }
  if (!VerifyPassword(hash, password)) return std::optional<User>();
  return user;
}

Result<std::string> Store::IssueToken(const User& user) {
  std::string token = NewToken();
  Status st = db_->Transact([&](Tx& tx) -> Status {
    tx.Exec("INSERT INTO tokens (id, user_id, digest, created) VALUES ($1, $2, $3, $4)",
            {RandomHex(8), user.id, TokenDigest(token), NowNanos()});
    return Ok();
  });
  if (!st.ok()) return st.error();
  return token;
}

Result<std::optional<TokenInfo>> Store::ResolveToken(const std::string& token) {
  std::optional<TokenInfo> out;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    auto found = ResolveTokenIn(tx, token);
    out.reset();
    if (found) out = found->token;
    return Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<std::vector<TokenInfo>> Store::ListTokens() {
  std::vector<TokenInfo> out;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    out.clear();
    for (const auto& r : tx.Query(
             "SELECT t.id, t.user_id, u.username, u.account_id, u.role, t.created, t.last_used, t.revoked"
             " FROM tokens t JOIN users u ON u.id = t.user_id ORDER BY t.created")) {
      out.push_back(TokenInfo{r[0], r[1], r[2], r[3], r[4], ToInt(r[5]), ToInt(r[6]), ToInt(r[7]) != 0});
    }
    return Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<int> Store::RevokeToken(const std::string& id) {
  int n = 0;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    n = static_cast<int>(
        tx.Query("UPDATE tokens SET revoked = 1 WHERE id = $1 AND revoked = 0 RETURNING id", {id}).size());
    return Ok();
  });
  if (!st.ok()) return st.error();
  return n;
}

Result<int> Store::RevokeUserTokens(const std::string& username) {
  int n = 0;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    n = static_cast<int>(tx.Query("UPDATE tokens SET revoked = 1 WHERE revoked = 0 AND user_id IN"
                                  " (SELECT id FROM users WHERE username_key = $1) RETURNING id",
                                  {text::ToLower(username)})
                             .size());
    return Ok();
  });
  if (!st.ok()) return st.error();
  return n;
}

Result<Node> Store::SyncNode(const TokenInfo& token, const NodeReport& rep, const RegisterOptions& opts) {
  Node out;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    auto synced = SyncNodeIn(tx, token, rep, opts);
    if (!synced.ok()) return synced.error();
    out = synced->node;
    return Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<DownloadState> Store::Download(const std::string& token, const NodeReport& rep,
                                      const RegisterOptions& opts, const DownloadVet& vet) {
  DownloadState out;
  Status st = db_->Transact(
      [&](Tx& tx) -> Status {
        out = DownloadState{};
        auto found = ResolveTokenIn(tx, token);
        if (!found) return Ok();
        out.token_valid = true;
        if (std::string refusal = vet ? vet(found->token) : ""; !refusal.empty()) return Error(refusal);
        auto synced = SyncNodeIn(tx, found->token, rep, opts);
        if (!synced.ok()) return synced.error();
        out.node = std::move(synced->node);
        // The version read with the token, unless this download moved it on.
        out.account = AccountState{found->plan, synced->version > 0 ? synced->version : found->nodes_version};
        return Ok();
      },
      Commit::kRelaxed);  // the node's own report (and a time of use), sent again by its next download
  if (!st.ok()) return st.error();
  return out;
}

Result<std::vector<Node>> Store::ListNodes(const std::string& account_id) {
  std::vector<Node> out;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    out.clear();
    Rows rows =
        account_id.empty()
            ? tx.Query(std::string("SELECT ") + kNodeColumns + " FROM nodes ORDER BY account_id, name")
            : tx.Query(
                  std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE account_id = $1 ORDER BY name",
                  {account_id});
    for (const auto& r : rows) out.push_back(NodeFromRow(r));
    return Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<NodeChanges> Store::NodesChangedSince(const std::string& account_id, int64_t version) {
  NodeChanges out;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    out = NodeChanges{};
    for (const auto& r : tx.Query(
             std::string("SELECT ") + kNodeColumns + " FROM nodes WHERE account_id = $1 AND changed > $2",
             {account_id, version}))
      out.changed.push_back(NodeFromRow(r));
    for (const auto& r : tx.Query("SELECT node_id FROM node_removals WHERE account_id = $1 AND version > $2",
                                  {account_id, version}))
      out.removed.push_back(r[0]);
    return Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<std::optional<Node>> Store::FindNode(const std::string& ref) {
  std::optional<Node> out;
  std::string ambiguous;
  Status st = db_->Transact([&](Tx& tx) -> Status {
    out.reset();
    auto rows = tx.Query(std::string("SELECT ") + kNodeColumns +
                             " FROM nodes WHERE id = $1 OR name = $1 OR private_dns = $1 OR secure_ip = $1"
                             " OR guid = $1",
                         {ref});
    if (rows.size() > 1)
      return Errorf("%q names %d nodes: use the node ID", ref, static_cast<int>(rows.size()));
    if (!rows.empty()) out = NodeFromRow(rows[0]);
    return Ok();
  });
  if (!st.ok()) return st.error();
  return out;
}

Status Store::SetRelay(const std::string& node_id, bool relay) {
  return db_->Transact([&](Tx& tx) -> Status {
    auto rows = tx.Query("UPDATE nodes SET relay = $1 WHERE id = $2 RETURNING account_id",
                         {int64_t{relay ? 1 : 0}, node_id});
    if (rows.empty()) return Errorf("no node %q", node_id);
    MarkChanged(tx, node_id, BumpNodes(tx, rows[0][0]));
    return Ok();
  });
}

Status Store::RemoveNode(const std::string& node_id) {
  return db_->Transact([&](Tx& tx) -> Status {
    auto rows =
        tx.Query("DELETE FROM nodes WHERE id = $1 RETURNING token_id, account_id, secure_ip", {node_id});
    if (rows.empty()) return Errorf("no node %q", node_id);
    tx.Exec("UPDATE tokens SET revoked = 1 WHERE id = $1", {rows[0][0]});
    FreeAddress(tx, rows[0][2]);
    tx.Exec(
        "INSERT INTO node_removals (account_id, node_id, version) VALUES ($1, $2, $3)"
        " ON CONFLICT (account_id, node_id) DO UPDATE SET version = excluded.version",
        {rows[0][1], node_id, BumpNodes(tx, rows[0][1])});
    return Ok();
  });
}

Status Store::SetHubHandshakes(const std::map<std::string, int64_t>& by_key) {
  if (by_key.empty()) return Ok();
  return db_->Transact([&](Tx& tx) -> Status {
    std::map<std::string, std::vector<std::string>> changed;  // node ids by account
    for (const auto& [key, nanos] : by_key) {
      for (const auto& r :
           tx.Query("UPDATE nodes SET hub_handshake = $1 WHERE public_key = $2 AND hub_handshake < $1"
                    " RETURNING account_id, id",
                    {nanos, key})) {
        changed[r[0]].push_back(r[1]);
      }
    }
    for (const auto& [account, ids] : changed) {
      const int64_t version = BumpNodes(tx, account);
      for (const std::string& id : ids) MarkChanged(tx, id, version);
    }
    return Ok();
  });
}

}  // namespace tavrolin::server
