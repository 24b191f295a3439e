// Round trips over the agent's Unix socket: an empty call and a GetAgentState-sized reply
// (1,000 / 5,000 / 10,000 peers in the peer list, the configuration and the WireGuard peer map).
// Reports calls per second, the median latency of one call and the process's CPU per call, beside a raw
// Unix-socket round trip of the same message sizes (the floor: two thread wake-ups and four system calls),
// and the codec alone on each side (server encode, client decode).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "models/agent_state.h"
#include "models/json_scan.h"
#include "rpc/codec.h"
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
        rpc::Access::ReadOnly, rpc::Runs::OnIoThread);
    // The same on a worker thread, as every method that may block runs.
    table->Register(
        "Daemon.EmptyOnWorker", [](const rpc::CallContext&, const rpc::Map&, rpc::Map&) { return Ok(); },
        rpc::Access::ReadOnly);
    for (int peers : {1000, 5000, 10000}) {
      // Built on first use: the larger sets cost seconds to make.
      auto state = std::make_shared<std::once_flag>();
      auto reply_map = std::make_shared<rpc::Map>();
      table->Register(
          "Daemon.GetAgentState" + std::to_string(peers),
          [state, reply_map, peers](const rpc::CallContext&, const rpc::Map&, rpc::Map& reply) {
            std::call_once(*state, [&] { *reply_map = AgentStateReply(peers); });
            reply = *reply_map;
            return Ok();
          },
          rpc::Access::ReadOnly);
    }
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

// CPU of the whole process (the agent's threads, the caller's and, for the raw exchange, the echo
// thread) since construction.
class ProcessCpu {
 public:
  ProcessCpu() : start_(Now()) {}
  double MicrosSince() const { return (Now() - start_) / 1e3; }

 private:
  static double Now() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  }
  double start_;
};

void Report(benchmark::State& state, std::vector<double>& micros, const ProcessCpu& cpu) {
  if (micros.empty()) return;
  state.counters["cpu_us"] = cpu.MicrosSince() / static_cast<double>(micros.size());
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
  const ProcessCpu cpu;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = (*conn)->CallMap(method, {});
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r.ok()) return state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  Report(state, micros, cpu);
}

// One connection per call, as the front ends' ElevateCall does it.
void Elevate(benchmark::State& state, const char* method) {
  ::setenv("TAVROLIN_ALLOW_NONROOT_AGENT", "1", 1);
  rpcclient::RPCClient client(TheAgent().socket(), TheAgent().socket());
  std::vector<double> micros;
  const ProcessCpu cpu;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = client.ElevateCallAgent(method, {});
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r.ok()) return state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  Report(state, micros, cpu);
}

// The same request and answer sizes as an empty call, echoed by a thread over a Unix socket pair
// with blocking reads and writes: what one call costs without any codec or dispatch.
void BM_RawSocketRoundTrip(benchmark::State& state) {
  const std::string request = rpc::Frame(rpc::EncodeRequest(rpc::Request{1, "Daemon.Empty", rpc::Map{}, {}}));
  const std::string answer = rpc::Frame(rpc::EncodeResponse(rpc::Response{1, {}, rpc::Map{}}));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return state.SkipWithError("socketpair");
  auto exchange = [](int fd, const std::string& out, size_t in) {
    std::string buf(in, '\0');
    for (size_t got = 0; got < in;) {
      const ssize_t n = ::read(fd, buf.data() + got, in - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  };
  std::thread echo([&] {
    while (exchange(fds[1], answer, request.size())) {
    }
  });
  std::vector<double> micros;
  std::string buf(answer.size(), '\0');
  const ProcessCpu cpu;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (::write(fds[0], request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
    for (size_t got = 0; got < buf.size();) {
      const ssize_t n = ::read(fds[0], buf.data() + got, buf.size() - got);
      if (n <= 0) return state.SkipWithError("read");
      got += static_cast<size_t>(n);
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  Report(state, micros, cpu);
}

// The agent's side of a GetAgentState answer: the reply map to the framed bytes.
void BM_EncodeAgentState(benchmark::State& state) {
  rpc::RegisterTypes();
  const rpc::Value reply(AgentStateReply(static_cast<int>(state.range(0))));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string frame = rpc::Frame(rpc::EncodeResponse(rpc::Response{1, {}, reply}));
    bytes = frame.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The front end's side: the answer's bytes to the reply values (from parser events; the tree
// reading of the same bytes beside it for reference).
template <auto Decode>
void DecodeAgentState(benchmark::State& state) {
  rpc::RegisterTypes();
  const std::string payload = rpc::EncodeResponse(
      rpc::Response{1, {}, rpc::Value(AgentStateReply(static_cast<int>(state.range(0))))});
  for (auto _ : state) {
    auto r = Decode(payload);
    if (!r.ok() || r->error) return state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
}
void BM_DecodeAgentState(benchmark::State& state) {
  DecodeAgentState<rpc::DecodeResponse>(state);
}
void BM_DecodeAgentStateTree(benchmark::State& state) {
  DecodeAgentState<rpc::DecodeResponseTree>(state);
}

// The floor of any reading of these bytes here: our event reader alone, every event dropped
// (no frames, no records). Also the share of the answer that is the configuration's peer list,
// which travels twice (in "Peers" and in "Config").
struct DropEvents {
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(int64_t) { return true; }
  bool number_unsigned(uint64_t) { return true; }
  bool string(std::string&) { return true; }
  bool key(std::string&) { return true; }
  bool start_object(size_t) { return true; }
  bool start_array(size_t) { return true; }
  bool end_object() { return true; }
  bool end_array() { return true; }
};
void BM_ScanAgentState(benchmark::State& state) {
  rpc::RegisterTypes();
  const rpc::Map reply = AgentStateReply(static_cast<int>(state.range(0)));
  const std::string payload = rpc::EncodeResponse(rpc::Response{1, {}, rpc::Value(reply)});
  for (auto _ : state) {
    DropEvents sink;
    if (models::events::Scan(payload, sink) != models::events::Scanned::kOk)
      return state.SkipWithError("scan");
  }
  const std::string peers = rpc::EncodeResponse(rpc::Response{1, {}, reply.at("Peers")});
  state.counters["bytes"] = static_cast<double>(payload.size());
  state.counters["peer_list_bytes"] = static_cast<double>(peers.size());
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(payload.size()) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void BM_EmptyCall(benchmark::State& s) {
  Call(s, "Daemon.Empty");
}
void BM_EmptyCallOnWorker(benchmark::State& s) {
  Call(s, "Daemon.EmptyOnWorker");
}
void BM_AgentState(benchmark::State& s) {
  Call(s, ("Daemon.GetAgentState" + std::to_string(s.range(0))).c_str());
}
void BM_ElevateCallEmpty(benchmark::State& s) {
  Elevate(s, "Daemon.Empty");
}
void BM_ElevateCallAgentState(benchmark::State& s) {
  Elevate(s, ("Daemon.GetAgentState" + std::to_string(s.range(0))).c_str());
}

BENCHMARK(BM_RawSocketRoundTrip)->UseRealTime();
BENCHMARK(BM_EmptyCall)->UseRealTime();
BENCHMARK(BM_EmptyCallOnWorker)->UseRealTime();
BENCHMARK(BM_ElevateCallEmpty)->UseRealTime();
BENCHMARK(BM_EncodeAgentState)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAgentState)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAgentStateTree)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAgentState)->Arg(1000)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentState)->Arg(1000)->Arg(5000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ElevateCallAgentState)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
