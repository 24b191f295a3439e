// Accounts, users, login tokens and nodes, on either database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "server/db.h"
#include "server/meshnet.h"

namespace tavrolin::server {

// An account's own node quota, beside a number of at least 1.
inline constexpr int64_t kQuotaFromPlan = -1;  // the server's setting for its plan
inline constexpr int64_t kQuotaUnlimited = -2;

struct Account {
  std::string id, name, plan;
  int64_t node_quota = kQuotaFromPlan;
  int64_t nodes = 0;  // registered now (as listed)
};

// The server's node quotas by plan; 0: no limit.
struct NodeQuotas {
  int64_t fallback = 0;                  // plans without an entry of their own
  std::map<std::string, int64_t> plans;  // by plan name
  // What an account with this plan and own quota may register; 0: no limit.
  int64_t For(const std::string& plan, int64_t account_quota) const;
};

struct User {
  std::string id, account_id, username, role;
};

struct TokenInfo {
  std::string id, user_id, username, account_id, role;
  int64_t created = 0, last_used = 0;
  bool revoked = false;
};

// What a node reports with each download.
struct NodeReport {
  std::string guid, hostname, macs, local_ip, local_endpoint, public_key, version, build, node_type, platform,
      local_http_port;
  std::string remote_ip;  // the address the request came from
};

struct Node {
  std::string id, account_id, guid, name, secure_ip, private_dns, public_key, hostname, macs, local_ip,
      local_endpoint, public_endpoint, public_ip, node_type, version, build, platform, local_http_port,
      token_id;
  std::string user_id;  // the user that registered it: with an Admin, the only one that may change its key
  bool relay = false;
  int64_t created = 0, last_seen = 0, hub_handshake = 0;  // nanoseconds since the epoch, 0 = never
};

// What a download needs of its account besides the nodes.
struct AccountState {
  std::string plan;
  int64_t nodes_version = 0;  // changes with every change the account's nodes see of each other
};

// Roles in ascending order of rights.
inline constexpr const char* kRoles[] = {"User", "Tech", "Admin"};
// Rank of a role name (case-insensitive), 0 when unknown.
int RoleRank(const std::string& role);

// What changed in an account's nodes after some version of them.
struct NodeChanges {
  std::vector<Node> changed;         // added or changed in what peers see
  std::vector<std::string> removed;  // node IDs
};

// What a download reads and changes, in one transaction.
struct DownloadState {
  bool token_valid = false;  // false: the token is unknown or revoked, and nothing else was read
  Node node;
  AccountState account;
};
// Looks at the resolved token before the node is touched: a refusal text, or "" to go on.
using DownloadVet = std::function<std::string(const TokenInfo&)>;

struct RegisterOptions {
  MeshNet net;
  std::string private_domain;  // node names live under <name>.<account>.<domain>
  NodeQuotas quotas;
};

class Store {
 public:
  explicit Store(std::unique_ptr<Db> db) : db_(std::move(db)) {}
  Status Migrate();
  Db& db() { return *db_; }

  Result<Account> CreateAccount(const std::string& name, const std::string& plan);
  Result<std::vector<Account>> ListAccounts();
  Result<std::optional<Account>> FindAccount(const std::string& id_or_name);
  // quota: at least 1, kQuotaFromPlan or kQuotaUnlimited.
  Status SetAccountQuota(const std::string& id_or_name, int64_t quota);

  Result<User> CreateUser(const std::string& account, const std::string& username, const std::string& role,
                          const std::string& password);
  Result<std::vector<User>> ListUsers();
  Status SetPassword(const std::string& username, const std::string& password);

  // The user whose name (case-insensitive) and password match, or nothing.
  Result<std::optional<User>> CheckPassword(const std::string& username, const std::string& password);
  // A new token for the user; returns the clear token, which is never stored.
  Result<std::string> IssueToken(const User& user);
  Result<std::optional<TokenInfo>> ResolveToken(const std::string& token);
  Result<std::vector<TokenInfo>> ListTokens();
  // Revokes one token by id, or every token of a user; returns how many were revoked.
  Result<int> RevokeToken(const std::string& id);
  Result<int> RevokeUserTokens(const std::string& username);

  // Registers the device on its first download, refreshes what it reports on later ones. A node
  // is its account's and GUID's: the same GUID in another account is another node. Its key
  // changes only through the user that registered it or an Admin of its account; registering
  // past the account's node quota is refused.
  Result<Node> SyncNode(const TokenInfo& token, const NodeReport& report, const RegisterOptions& opts);
  // A whole download's database work in one transaction: resolves the token, lets vet refuse,
  // syncs the node and reads its account's state. Writes only what changed (the token's last use
  // and the node's last sighting at most every 30 s). Refusals (vet's, or the node's: a key in
  // use, a key change by another user, the quota) come back as errors, database failures as
  // "database: ...".
  Result<DownloadState> Download(const std::string& token, const NodeReport& report,
                                 const RegisterOptions& opts, const DownloadVet& vet);
  Result<std::vector<Node>> ListNodes(const std::string& account_id = "");
  // Nodes whose change came with a later version than the one given, and nodes removed since.
  Result<NodeChanges> NodesChangedSince(const std::string& account_id, int64_t version);
  // By node ID, name, private DNS name or mesh address.
  Result<std::optional<Node>> FindNode(const std::string& ref);
  Status SetRelay(const std::string& node_id, bool relay);
  // Removes the node and revokes the token it used, so the device is logged out at its next
  // download instead of registering again.
  Status RemoveNode(const std::string& node_id);
  // Last handshakes seen by the hub, keyed by public key.
  Status SetHubHandshakes(const std::map<std::string, int64_t>& by_key);

 private:
  std::unique_ptr<Db> db_;
};

// Lower-case letters, digits and '-', at most 63 characters; "node" when nothing is left.
std::string DnsLabel(const std::string& text);

}  // namespace tavrolin::server
