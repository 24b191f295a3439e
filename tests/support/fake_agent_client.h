// An in-process stand-in for the agent's RPC methods behind the client interface: scripted answers,
// every call recorded, no socket.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/rpcclient.h"

namespace tavrolin::testing {

class FakeAgentClient final : public rpcclient::ClientInterface {
 public:
  using Handler = std::function<Result<rpc::Map>(const rpc::Map&)>;
  struct Call {
    std::string method;
    rpc::Map args;
  };

  // The transport error every method gives when no handler is set (as with the agent down).
  static constexpr const char* kDown =
      "dial unix /tmp/tavrolin-agent.sock: connect: no such file or directory";

  void On(const std::string& method, Handler h) { handlers_[method] = std::move(h); }
  void Reply(const std::string& method, rpc::Map reply) {
    On(method, [reply](const rpc::Map&) { return Result<rpc::Map>(reply); });
  }
  void Fail(const std::string& method, const std::string& text) {
    On(method, [text](const rpc::Map&) { return Result<rpc::Map>(Error(text)); });
  }

  Result<rpc::Map> ElevateCall(const std::string& method, const rpc::Map& args, const std::string&) override {
    return ElevateCallAgent(method, args);
  }
  Result<rpc::Map> ElevateCallAgent(const std::string& method, const rpc::Map& args) override {
    calls.push_back({method, args});
    auto it = handlers_.find(method);
    if (it == handlers_.end()) return Error(kDown);
    return it->second(args);
  }
  Result<rpc::Map> ElevateCallApp(const std::string& method, const rpc::Map& args) override {
    return Error("dial unix /tmp/tavrolin-client.sock: connect: no such file or directory");
  }

  std::vector<std::string> Methods() const {
    std::vector<std::string> m;
    for (const auto& c : calls) m.push_back(c.method);
    return m;
  }

  std::vector<Call> calls;

 private:
  std::map<std::string, Handler> handlers_;
};

}  // namespace tavrolin::testing
