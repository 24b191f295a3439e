// The two endpoints agents call. Transport-free: a body and the sender's address in, a status
// and a JSON body out, so that tests and fuzzers can drive it without sockets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/answer.h"
#include "server/api_request.h"
#include "server/login_limiter.h"
#include "server/meshnet.h"
#include "server/store.h"

namespace tavrolin::server {

struct HubInfo {
  std::string name = "hub";
  std::string endpoint;    // host:port the nodes dial
  std::string public_key;  // Base64
};

struct ApiSettings {
  MeshNet net;
  std::string private_domain = "tavrolin.internal";
  std::string dns;  // DNS setting handed to nodes (empty: leave theirs alone)
  std::optional<HubInfo> hub;
  // Password hashes computed at once (Argon2id is meant to be slow); 0: half the cores, at least
  // one. Logins past twice as many, waiting or hashing, are answered 503 at once, so that a
  // login storm cannot hold every HTTP worker and starve the downloads.
  size_t hash_slots = 0;
  // Failed logins per user name and per source address (server/login_limiter.h).
  LoginLimits login_limits;
  NodeQuotas quotas;
};

struct ApiResponse {
  int status = 200;
  std::string body;        // JSON object
  bool succeeded = false;  // got what it asked for (for the counters)
  // A download's answer in the pieces it is sent in; body stays empty then.
  std::optional<AnswerPieces> answer;
  int retry_after = 0;  // seconds, sent as Retry-After when not 0
};

// Outcomes since the start, for the metrics.
struct ApiCounters {
  std::atomic<uint64_t> logins{0}, login_failures{0}, downloads{0}, download_failures{0};
};

class Api {
 public:
  Api(Store& store, ApiSettings settings);

  // POST /api/client/login from the address remote_ip. Too many failed logins for the user name
  // or from the address are answered 429 (retry_after set) without a look at the password.
  ApiResponse Login(const std::string& body, const std::string& remote_ip);
  // The answer to a login refused unheard because too many are waiting (counted as a failure).
  ApiResponse LoginBusy();
  // Password hashes computed at once.
  size_t hash_slots() const { return hash_slots_; }
  // POST /api/client/get/config/{guid}
  ApiResponse GetConfig(const std::string& guid, const std::string& body, const std::string& remote_ip);
  // The same, the answer left in pieces (ApiResponse::answer) for a writer that sends them as
  // they are.
  ApiResponse GetConfigPieces(const std::string& guid, const std::string& body, const std::string& remote_ip);

  const ApiSettings& settings() const { return settings_; }
  const ApiCounters& counters() const { return counters_; }

 private:
  ApiResponse DoLogin(const LoginRequest& req, const std::string& remote_ip);
  ApiResponse DoGetConfig(const std::string& guid, const std::string& body, const std::string& remote_ip);

  using Peers = std::shared_ptr<const JoinedPeers>;
  // The account's peers serialised at this version of its nodes: built once per change, then
  // shared by every download until the next. A newer version starts from the cached list and
  // reads only the nodes changed since, so a registration costs one fragment, not the account.
  Result<Peers> PeersOf(const std::string& account_id, int64_t version);
  Result<Peers> LoadPeers(const std::string& account_id);
  Result<Peers> UpdatePeers(const std::string& account_id, const PeerList& old, int64_t since);

  Store& store_;
  ApiSettings settings_;
  RegisterOptions register_;
  LoginLimiter limiter_;
  ApiCounters counters_;
  struct CachedPeers {
    int64_t version = -1;
    Peers peers;
  };
  size_t hash_slots_ = 1;
  std::atomic<size_t> logins_in_flight_{0};
  std::mutex hash_mu_;  // guards hashing_
  std::condition_variable hash_cv_;
  size_t hashing_ = 0;
  std::mutex cache_mu_;  // guards peer_cache_
  std::unordered_map<std::string, CachedPeers> peer_cache_;
};

// Refusal texts, sent with status 200 in "Error".
inline constexpr const char* kBadCredentials = "invalid username or password";
inline constexpr const char* kBadToken = "invalid or expired token";
inline constexpr const char* kNoAccount = "no account given";
// With status 429.
inline constexpr const char* kTooManyLogins = "too many failed logins, try again later";

}  // namespace tavrolin::server
