// An agent in the test process: the real RPC server with scripted Daemon methods on a temporary
// socket, recording every call.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/server.h"

namespace tavrolin::testing {

class FakeAgentServer {
 public:
  using Answer = std::function<Status(const rpc::Map& args, rpc::Map& reply)>;

  // access: what a caller of each method must be (the real agent's rules apply).
  explicit FakeAgentServer(std::string socket, rpc::Access access = rpc::Access::ReadOnly)
      : socket_(std::move(socket)), access_(access) {}
  ~FakeAgentServer() { Stop(); }

  void On(const std::string& method, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(answer);
  }

  void Start() {
    auto table = std::make_shared<rpc::MethodTable>();
    for (const char* m :
         {"Daemon.GetAgentState", "Daemon.GetConfig", "Daemon.GetAlerts", "Daemon.GetPeersStatus",
          "Daemon.GetCurrentPeers", "Daemon.UpdateAlerts", "Daemon.TunnelControl", "Daemon.TunnelAutoStart",
          "Daemon.LoginCentral", "Daemon.Logout", "Daemon.RunAgentTask", "Daemon.SetRelays",
          "Daemon.SetRelay", "Daemon.GetPeerLastContact"}) {
      const std::string method = m;
      table->Register(
          method,
          [this, method](const rpc::CallContext&, const rpc::Map& args, rpc::Map& reply) {
            Answer answer;
            {
              std::lock_guard lock(mu_);
              calls_.emplace_back(method, args);
              if (auto it = answers_.find(method); it != answers_.end()) answer = it->second;
            }
            return answer ? answer(args, reply) : Ok();
          },
          access_);
    }
    server_ = std::make_unique<rpc::Server>(table);
    ASSERT_TRUE(server_->ListenUnix(socket_).ok());
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void Stop() {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    std::filesystem::remove(socket_);
  }
  std::vector<std::pair<std::string, rpc::Map>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::pair<std::string, rpc::Map>> CallsOf(const std::string& method) {
    std::vector<std::pair<std::string, rpc::Map>> out;
    for (auto& c : Calls())
      if (c.first == method) out.push_back(c);
    return out;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::string socket_;
  rpc::Access access_;
  std::unique_ptr<rpc::Server> server_;
  std::thread thread_;
  std::mutex mu_;  // guards answers_ and calls_
  std::map<std::string, Answer> answers_;
  std::vector<std::pair<std::string, rpc::Map>> calls_;
};

inline FakeAgentServer::Answer Reply(rpc::Map reply) {
  return [reply](const rpc::Map&, rpc::Map& out) {
    out = reply;
    return Ok();
  };
}
inline FakeAgentServer::Answer Fail(std::string text) {
  return [text](const rpc::Map&, rpc::Map&) { return Status(Error(text)); };
}

}  // namespace tavrolin::testing
