// Round trips over the agent's Unix socket: an empty call and a GetAgentState-sized reply
// (1000 peers in the peer list, the configuration and the WireGuard peer map). Reports calls per
// second and the median latency of one call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "models/agent_state.h"
#include "rpc/connection.h"
#include "rpc/registry.h"
#include "rpc/rpcclient.h"
#include "rpc/server.h"

using namespace tavrolin;

namespace {

rpc::Map AgentStateReply(int peers) {
  models::Config cfg;
  cfg.NodeID = "node-0";
  models::AgentState state;
  std::map<std::string, models::WgPeerState> wg;
  for (int i = 0; i < peers; ++i) {
    models::Peer p;
    p.Name = "peer-" + std::to_string(i);
    p.NodeID = "node-" + std::to_string(i);
    p.GUID = "6f1c2a7e-0000-4000-8000-" + std::to_string(100000000000 + i);
    p.PublicKey = "Kq9vTz3LmR8wYp2HsXc5Nd7Bf4Gj6Ua1Ee0Ri3O" + std::to_string(1000 + i) + "=";
    p.SecureIP = "100.127." + std::to_string(128 + i / 250) + "." + std::to_string(1 + i % 250);
    p.AllowedIPs = p.SecureIP + "/32";
    p.LocalIP = "192.168.1." + std::to_string(1 + i % 250);
    p.PublicEndpoint = "198.51.100.7:51820";
    p.LastHandshake = timefmt::Now();
    cfg.Wireguard.Peers.push_back(p);
    models::WgPeerState w;
    w.PublicKey = p.PublicKey;
    w.Endpoint = p.PublicEndpoint;
    w.LastHandshakeTime = timefmt::Now();
    w.AllowedIPs = {p.AllowedIPs};
    wg[p.PublicKey] = w;
  }
  rpc::Map reply;
  reply["Authenticated"] = rpc::Value(true);
  reply["AuthToken"] = rpc::Value("token");
  reply["AppState"] = rpc::Value::Of(models::AppState{});
  reply["Peers"] = rpc::Value::Of(cfg.Wireguard.Peers);
  reply["Config"] = rpc::Value::Of(cfg);
  reply["WgPeers"] = rpc::Value::Of(wg);
  return reply;
}

class Agent {
 public:
  Agent() {
    rpc::RegisterTypes();
    socket_ = "/tmp/tav-bench-" + std::to_string(::getpid()) + ".sock";
    auto table = std::make_shared<rpc::MethodTable>();
    table->Register(
        "Daemon.Empty", [](const rpc::CallContext&, const rpc::Map&, rpc::Map&) { return Ok(); },
        rpc::Access::ReadOnly);
    auto state = std::make_shared<rpc::Map>(AgentStateReply(1000));
    table->Register(
        "Daemon.GetAgentState",
        [state](const rpc::CallContext&, const rpc::Map&, rpc::Map& reply) {
          reply = *state;
          return Ok();
        },
        rpc::Access::ReadOnly);
    std::filesystem::remove(socket_);
    server_ = std::make_unique<rpc::Server>(table);
    if (!server_->ListenUnix(socket_).ok()) std::abort();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~Agent() {
    server_->Close();
    thread_.join();
    std::filesystem::remove(socket_);
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  std::unique_ptr<rpc::Server> server_;
  std::thread thread_;
};

Agent& TheAgent() {
  static Agent agent;
  return agent;
}

void Report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Calls on one open connection.
void Call(benchmark::State& state, const char* method) {
  auto conn = rpc::Connection::DialUnix(TheAgent().socket());
  if (!conn.ok()) return state.SkipWithError(conn.error().what());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = (*conn)->CallMap(method, {});
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r.ok()) return state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  Report(state, micros);
}

// One connection per call, as the front ends' ElevateCall does it.
void Elevate(benchmark::State& state, const char* method) {
  ::setenv("TAVROLIN_ALLOW_NONROOT_AGENT", "1", 1);
  rpcclient::RPCClient client(TheAgent().socket(), TheAgent().socket());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = client.ElevateCallAgent(method, {});
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r.ok()) return state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  Report(state, micros);
}

void BM_EmptyCall(benchmark::State& s) {
  Call(s, "Daemon.Empty");
}
void BM_AgentState1000Peers(benchmark::State& s) {
  Call(s, "Daemon.GetAgentState");
}
void BM_ElevateCallEmpty(benchmark::State& s) {
  Elevate(s, "Daemon.Empty");
}
void BM_ElevateCallAgentState1000Peers(benchmark::State& s) {
  Elevate(s, "Daemon.GetAgentState");
}

BENCHMARK(BM_EmptyCall)->UseRealTime();
BENCHMARK(BM_AgentState1000Peers)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElevateCallEmpty)->UseRealTime();
BENCHMARK(BM_ElevateCallAgentState1000Peers)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
