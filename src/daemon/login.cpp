#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "core/text.h"
#include "daemon/agent.h"
#include "daemon/server_api.h"
#include "logging/logging.h"
#include "netwk/http_client.h"
#include "rpc/codec.h"

namespace tavrolin::daemon {

namespace log = tavrolin::logging;
using nlohmann::json;

namespace {

// Plain JSON for the values a front end sends (records keep their wire form).
json ToJson(const rpc::Value& v) {
  switch (v.kind()) {
    case rpc::Kind::Nil:
      return nullptr;
    case rpc::Kind::Bool:
      return *v.AsBool();
    case rpc::Kind::Int:
      return *v.AsInt();
    case rpc::Kind::Float:
      return *v.AsFloat();
    case rpc::Kind::Text:
      return *v.TextPtr();
    case rpc::Kind::List: {
      json a = json::array();
      for (const auto& e : *v.ListPtr()) a.push_back(ToJson(e));
      return a;
    }
    case rpc::Kind::Map: {
      json o = json::object();
      for (const auto& [k, e] : *v.MapPtr()) o[k] = ToJson(e);
      return o;
    }
    default:
      return rpc::EncodeValue(v);
  }
}

rpc::Value FromJson(const json& j) {
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_integer()) return static_cast<long long>(j.get<int64_t>());
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array()) {
    rpc::List l;
    for (const auto& e : j) l.push_back(FromJson(e));
    return l;
  }
  if (j.is_object()) {
    rpc::Map m;
    for (const auto& [k, e] : j.items()) m[k] = FromJson(e);
    return m;
  }
  return rpc::Value();
}

}  // namespace

Status Agent::LoginCentral(const rpc::Map& args, rpc::Map& reply) {
  auto user = rpc::Get<std::string>(args, "Username");
  if (!user) return user.error();
  log::Debugf("Logging in for %s", text::ToLower(*user));
  bool auth_only = false;
  if (auto it = args.find("AuthOnly"); it != args.end()) auth_only = it->second.AsBool().value_or(false);

  // The server exchange runs without the configuration lock, so that a slow server holds up
  // neither syncs nor other writers; the answer is committed under the lock afterwards.
  std::string server;
  {
    std::shared_lock lock(config_.ConfigLock);
    server = config_.GetConfigInstance()->ConfigServer;
  }
  if (server.empty()) {
    Error e = Errorf("no config server defined '%s'", server);
    log::Errorf("%s", e.message());
    return e;
  }
  json body = json::object();
  for (const auto& [k, v] : args) body[k] = ToJson(v);
  netwk::HttpRequest post;
  post.method = "POST";
  post.url = server + "/api/client/login";
  post.body = EncodeSorted(body);
  post.headers = {{"Content-Type", kJsonContentType}};
  post.timeout = kLoginTimeout;
  auto answer = netwk::HttpFetch(post);
  if (!answer) {
    Error e = Errorf("failed to contact server %s: %w", server, answer.error());
    log::Errorf("%s", e.message());
    return e;
  }
  if (answer->status != 200) {
    Error e = Errorf("server %s returned status code %d", server, answer->status);
    log::Errorf("%s", e.message());
    return e;
  }
  auto parsed = DecodeLoginAnswer(answer->body, auth_only);
  if (!parsed) {
    log::Debugf("Failed to parse JSON response: %v", parsed.error());
    return parsed.error();
  }
  json decoded = std::move(*parsed);
  for (const auto& [k, v] : decoded.items()) reply[k] = FromJson(v);
  std::string error = decoded["Error"].get<std::string>();

  if (auth_only) {
    reply["Authenticated"] = error.empty();
    return Ok();
  }
  bool authenticated = false;
  {
    std::unique_lock lock(config_.ConfigLock);
    models::Config* c = config_.GetConfigInstance();
    // A token from the server the configuration no longer names is of no use.
    if (c->ConfigServer != server) {
      return Errorf("the configuration server changed to '%s' during the login", c->ConfigServer);
    }
    if (!error.empty()) {
      c->Username.clear();
      c->AuthToken.clear();
      c->Authenticated = false;
      reply["Username"] = "";
      reply["AuthToken"] = "";
      reply["Authenticated"] = false;
      return Ok();
    }
    c->Username = decoded["Username"].get<std::string>();
    c->AuthToken = decoded["AuthToken"].get<std::string>();
    c->Authenticated = !c->AuthToken.empty();
    if (Status saved = config_.SaveWhileLocked(); !saved) {
      // The running agent keeps the login; the caller learns that it will not survive a restart.
      log::Errorf("login of %s could not be stored: %v", c->Username, saved.error());
      config_.PublishUnsavedWhileLocked();
      reply["StoreError"] = saved.error().message();
    }
    reply["Username"] = c->Username;
    reply["AuthToken"] = c->AuthToken;
    reply["Authenticated"] = c->Authenticated;
    authenticated = c->Authenticated;
  }
  if (!authenticated) return Error("login failed");
  log::Debugf("User %s is authenticated", *reply["Username"].AsText());
  if (ops_.notify_ui) ops_.notify_ui();
  Spawn([this] {
    CheckAutoStart();
    RunSyncTask();
  });
  return Ok();
}

Status Agent::Logout() {
  {
    std::unique_lock lock(config_.ConfigLock);
    models::Config* c = config_.GetConfigInstance();
    c->Username.clear();
    c->AuthToken.clear();
    c->Authenticated = false;
    (void)config_.SaveWhileLocked();
  }
  log::Debugf("User is not authenticated");
  if (ops_.withdraw_names) ops_.withdraw_names();
  if (ops_.notify_ui) ops_.notify_ui();
  return Ok();
}

void Agent::Spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Errorf("task failed: %s", e.what());
    }
    std::lock_guard lock(tasks_mu_);
    --tasks_;
    tasks_cv_.notify_all();
  }).detach();
}

bool Agent::WaitForTasks(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(tasks_mu_);
  return tasks_cv_.wait_until(lock, deadline, [this] { return tasks_ == 0; });
}

Agent::~Agent() {
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [this] { return tasks_ == 0; });
}

}  // namespace tavrolin::daemon
