#include "server/api.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

#include "core/text.h"
#include "logging/logging.h"
#include "server/answer.h"
#include "server/api_request.h"
#include "server/crypto.h"
#include "server/timetext.h"

namespace tavrolin::server {
namespace {

using nlohmann::json;

ApiResponse Reply(const json& j, int status = 200) {
  return ApiResponse{status, j.dump(-1, ' ', false, json::error_handler_t::replace)};
}
ApiResponse Refuse(const std::string& text) {
  return Reply(json{{"Error", text}});
}
ApiResponse BadRequest(const std::string& text) {
  return Reply(json{{"Error", "invalid request: " + text}}, 400);
}

bool ValidGuid(const std::string& guid) {
  if (guid.empty() || guid.size() > 100) return false;
  for (char c : guid) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace

ApiResponse Api::DoLogin(const LoginRequest& req, const std::string& remote_ip) {
  const std::string& username = req.username;
  const std::string& account = req.account;
  const std::string& role = req.role;
  const bool auth_only = req.auth_only;

  auto user = store_.CheckPassword(username, req.password);
  if (!user.ok()) {
    logging::Errorf("login: %v", user.error());
    return Reply(json{{"Error", "server error"}}, 500);
  }
  if (!*user) {
    logging::Infof("login refused for %q from %s", username, remote_ip);
    limiter_.Failed(username, remote_ip);
    return Refuse(kBadCredentials);
  }
  limiter_.Succeeded(username, remote_ip);
  const User& u = **user;
  if (auth_only) {
    // A credential check for a node's own page: the user must belong to the node's account
    // and hold at least the role asked for.
    if (account != u.account_id) return Refuse("user does not belong to this account");
    if (!role.empty()) {
      int want = RoleRank(role);
      if (want == 0) return Refuse("unknown role " + role);
      if (RoleRank(u.role) < want) return Refuse("user lacks the role " + role);
    }
    ApiResponse ok =
        Reply(json{{"Error", ""}, {"Username", u.username}, {"AccountID", u.account_id}, {"Role", u.role}});
    ok.succeeded = true;
    return ok;
  }
  auto token = store_.IssueToken(u);
  if (!token.ok()) {
    logging::Errorf("login: %v", token.error());
    return Reply(json{{"Error", "server error"}}, 500);
  }
  logging::Infof("login of %s", u.username);
  ApiResponse ok = Reply(json{{"Error", ""},
                              {"Username", u.username},
                              {"AuthToken", *token},
                              {"AccountID", u.account_id},
                              {"Role", u.role}});
  ok.succeeded = true;
  return ok;
}

ApiResponse Api::DoGetConfig(const std::string& guid, const std::string& body, const std::string& remote_ip) {
  if (!ValidGuid(guid)) return BadRequest("GUID must be 1 to 100 letters, digits, '-', '_' or '.'");
  auto req = ParseDownloadRequest(body);
  if (!req) return BadRequest(req.error().message());
  NodeReport rep;
  rep.guid = guid;
  rep.remote_ip = remote_ip;
  rep.macs = req->macs;
  rep.hostname = req->hostname;
  rep.platform = req->platform;
  rep.local_ip = req->local_ip;
  rep.local_endpoint = req->local_endpoint;
  rep.public_key = req->public_key;
  rep.version = req->version;
  rep.build = req->build;
  rep.node_type = req->node_type;
  rep.local_http_port = req->local_http_port;
  const std::string& username = req->username;
  const std::string& token = req->auth_token;
  const std::string& body_guid = req->guid;

  auto vet = [&](const TokenInfo& info) -> std::string {
    if (text::ToLower(username) != text::ToLower(info.username)) return "user name does not match the token";
    if (!body_guid.empty() && body_guid != guid) return "GUID does not match the address";
    if (!IsWireGuardKey(rep.public_key)) return "invalid public key";
    return "";
  };
  auto dl = store_.Download(token, rep, register_, vet);
  if (!dl.ok()) {
    logging::Warnf("download for %s refused: %v", guid, dl.error());
    if (dl.error().message().rfind("database:", 0) == 0) return Reply(json{{"Error", "server error"}}, 500);
    return Refuse(dl.error().message());
  }
  if (!dl->token_valid) return Refuse(kBadToken);
  // The user's agent is here: its logins from this address skip limits that others' guesses set.
  limiter_.Succeeded(username, remote_ip);
  const Node* node = &dl->node;
  const AccountState* acct = &dl->account;
  auto peers = PeersOf(node->account_id, acct->nodes_version);
  if (!peers.ok()) {
    logging::Errorf("download: %v", peers.error());
    return Reply(json{{"Error", "server error"}}, 500);
  }

  json servers = json::array();
  if (settings_.hub) {
    servers.push_back({{"Name", settings_.hub->name},
                       {"Description", "Tavrolin hub"},
                       {"NodeID", settings_.hub->name},
                       {"PrivateDNS", settings_.hub->name + "." + settings_.private_domain},
                       {"MACs", ""},
                       {"Endpoint", settings_.hub->endpoint},
                       {"SecureIP", settings_.net.HubAddress()},
                       {"PublicKey", settings_.hub->public_key},
                       {"AllowedIPs", settings_.net.Cidr()},
                       {"Keepalive", "25"},
                       {"NodeType", "Hub"}});
  }
  AnswerHead head;
  head.account_id = node->account_id;
  head.auth_token = token;
  head.plan = acct->plan;
  head.node_id = node->id;
  head.node_name = node->name;
  head.secure_ip = node->secure_ip;
  head.dns = settings_.dns;
  head.private_dns = node->private_dns;
  head.public_ip = node->public_ip;
  head.network = settings_.net.Cidr();
  head.relay = node->relay;
  head.servers_json = servers.dump(-1, ' ', false, json::error_handler_t::replace);
  return ApiResponse{200, "", true, AnswerOf(head, *peers)};
}

namespace {

bool ByName(const std::shared_ptr<const PeerFragment>& a, const std::shared_ptr<const PeerFragment>& b) {
  return a->name < b->name;
}

}  // namespace

Result<Api::Peers> Api::PeersOf(const std::string& account_id, int64_t version) {
  CachedPeers cached;
  {
    std::lock_guard lock(cache_mu_);
    auto it = peer_cache_.find(account_id);
    if (it != peer_cache_.end()) cached = it->second;
  }
  // A list newer than asked for serves as well: it was read after that version.
  if (cached.peers && cached.version >= version) return cached.peers;
  auto peers =
      cached.peers ? UpdatePeers(account_id, cached.peers->list, cached.version) : LoadPeers(account_id);
  if (!peers.ok()) return peers.error();
  std::lock_guard lock(cache_mu_);
  CachedPeers& slot = peer_cache_[account_id];
  // The list was read after the version, so it is at least that new.
  if (version >= slot.version) slot = CachedPeers{version, *peers};
  return *peers;
}

Result<Api::Peers> Api::LoadPeers(const std::string& account_id) {
  auto nodes = store_.ListNodes(account_id);
  if (!nodes.ok()) return nodes.error();
  PeerList built;
  built.reserve(nodes->size());
  for (const Node& n : *nodes) built.push_back(std::make_shared<const PeerFragment>(MakePeerFragment(n)));
  std::sort(built.begin(), built.end(), ByName);
  return JoinPeers(std::move(built));
}

Result<Api::Peers> Api::UpdatePeers(const std::string& account_id, const PeerList& old, int64_t since) {
  auto changes = store_.NodesChangedSince(account_id, since);
  if (!changes.ok()) return changes.error();
  std::unordered_set<std::string> gone(changes->removed.begin(), changes->removed.end());
  PeerList fresh;
  fresh.reserve(changes->changed.size());
  for (const Node& n : changes->changed) {
    gone.insert(n.id);
    fresh.push_back(std::make_shared<const PeerFragment>(MakePeerFragment(n)));
  }
  std::sort(fresh.begin(), fresh.end(), ByName);
  PeerList merged;
  merged.reserve(old.size() + fresh.size());
  auto kept = [&](const std::shared_ptr<const PeerFragment>& p) { return !gone.contains(p->node_id); };
  auto out = std::back_inserter(merged);
  auto f = fresh.begin();
  for (const auto& p : old) {
    if (!kept(p)) continue;
    for (; f != fresh.end() && ByName(*f, p); ++f) *out = *f;
    *out = p;
  }
  std::copy(f, fresh.end(), out);
  return JoinPeers(std::move(merged));
}

Api::Api(Store& store, ApiSettings settings)
    : store_(store),
      settings_(std::move(settings)),
      register_{settings_.net, settings_.private_domain, settings_.quotas},
      limiter_(settings_.login_limits) {
  hash_slots_ =
      settings_.hash_slots > 0 ? settings_.hash_slots : std::max(1u, std::thread::hardware_concurrency() / 2);
}

ApiResponse Api::Login(const std::string& body, const std::string& remote_ip) {
  // Refusals that need no hashing come first, and spend no hash slot.
  auto req = ParseLoginRequest(body);
  if (!req) {
    ++counters_.login_failures;
    return BadRequest(req.error().message());
  }
  if (req->username.empty() || req->password.empty()) {
    ++counters_.login_failures;
    return Refuse(kBadCredentials);
  }
  // A credential check stands for one account's node: without the account it would pass any.
  if (req->auth_only && req->account.empty()) {
    ++counters_.login_failures;
    return Refuse(kNoAccount);
  }
  if (int wait = limiter_.RetryAfter(req->username, remote_ip); wait > 0) {
    ++counters_.login_failures;
    logging::Debugf("login of %q from %s refused for %ds: too many failed logins", req->username, remote_ip,
                    wait);
    ApiResponse r = Reply(json{{"Error", kTooManyLogins}}, 429);
    r.retry_after = wait;
    return r;
  }
  if (logins_in_flight_.fetch_add(1) >= 2 * hash_slots_) {
    --logins_in_flight_;
    return LoginBusy();
  }
  {
    std::unique_lock lock(hash_mu_);
    hash_cv_.wait(lock, [this] { return hashing_ < hash_slots_; });
    ++hashing_;
  }
  struct Leave {
    Api& api;
    ~Leave() {
      {
        std::lock_guard lock(api.hash_mu_);
        --api.hashing_;
      }
      api.hash_cv_.notify_one();
      --api.logins_in_flight_;
    }
  } leave{*this};
  ApiResponse r = DoLogin(*req, remote_ip);
  ++(r.succeeded ? counters_.logins : counters_.login_failures);
  return r;
}

ApiResponse Api::LoginBusy() {
  ++counters_.login_failures;
  return Reply(json{{"Error", "server busy, try again"}}, 503);
}

ApiResponse Api::GetConfigPieces(const std::string& guid, const std::string& body,
                                 const std::string& remote_ip) {
  ApiResponse r = DoGetConfig(guid, body, remote_ip);
  ++(r.succeeded ? counters_.downloads : counters_.download_failures);
  return r;
}

ApiResponse Api::GetConfig(const std::string& guid, const std::string& body, const std::string& remote_ip) {
  ApiResponse r = GetConfigPieces(guid, body, remote_ip);
  if (r.answer) {
    r.body = r.answer->Join();
    r.answer.reset();
  }
  return r;
}

}  // namespace tavrolin::server
