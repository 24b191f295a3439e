// Peer and route sync of N peers onto a wireguard-go interface in a test host: our update
// (one device call, one route listing and one netlink batch) beside the `wg`/`ip` tools run one
// command per peer and per route, as a shell script would.
//   wg_sync_bench [--benchmark_filter=...]    (root; uses test hosts)
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "integration/tunnel/tunnel_env.h"

namespace tavrolin::wireguard {
namespace {

testing::TestNet* g_net = nullptr;
std::unique_ptr<Node> g_node;
std::filesystem::path g_dir;

std::string Ip(int i) {
  return "10." + std::to_string(100 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
         std::to_string(i % 256);
}

models::Config ConfigWith(int n) {
  models::Config c;
  c.NodeName = "bench";
  c.Wireguard.SecureIP = "10.200.0.1";
  c.Wireguard.ListenPort = "51820";
  c.Wireguard.PrivateKey = g_node->private_key;
  c.Wireguard.PublicKey = g_node->public_key;
  models::Peer hub;
  hub.Name = "hub";
  hub.PublicKey = wgkey::GenerateKeyPair()->PublicKey;
  hub.Endpoint = "10.99.1.250:51820";
  hub.AllowedIPs = "10.200.0.0/24";
  c.Wireguard.Servers = {hub};
  // Keys are made once per size so repeated runs apply the same list.
  static std::map<int, std::vector<std::string>> keys;
  auto& k = keys[n];
  while (static_cast<int>(k.size()) < n) k.push_back(wgkey::GenerateKeyPair()->PublicKey);
  for (int i = 0; i < n; ++i) {
    models::Peer p;
    p.Name = "p" + std::to_string(i);
    p.PublicKey = k[i];
    p.Endpoint = "10.99.1." + std::to_string(i % 200 + 2) + ":51820";
    p.AllowedIPs = Ip(i) + "/32";
    p.PersistentKeepalive = "0";  // no traffic: nothing is sent to the endpoints
    c.Wireguard.Peers.push_back(p);
  }
  return c;
}

// A fresh interface with its address (not timed).
void FreshInterface() {
  // The old wireguard-go ends a moment after its link is deleted; its socket goes with it.
  std::string sock = "/proc/" + std::to_string(g_net->HolderPid("b")) + "/root/run/wireguard/twg0.sock";
  (void)g_net->Exec("b", {"ip", "link", "del", "twg0"});
  testing::Eventually([&] { return !std::filesystem::exists(sock); }, std::chrono::seconds(10),
                      std::chrono::milliseconds(20));
  auto r = g_net->Exec("b", {"wireguard-go", "twg0"});
  if (!r.ok()) std::cerr << "wireguard-go: " << r.combined << "\n";
  (void)g_net->Exec("b", {"ip", "link", "set", "mtu", "1420", "up", "dev", "twg0"});
  (void)g_net->Exec("b", {"ip", "-4", "addr", "add", "dev", "twg0", "10.200.0.1"});
}

void CheckLoaded(benchmark::State& state, int n) {
  auto peers = g_net->Exec("b", {"sh", "-c", "wg show twg0 peers | wc -l"});
  auto routes = g_net->Exec("b", {"sh", "-c", "ip route list dev twg0 | wc -l"});
  int np = std::atoi(peers.out.c_str()), nr = std::atoi(routes.out.c_str());
  if (np < n || nr < n)
    state.SkipWithError(("incomplete load: peers " + peers.out + " routes " + routes.out).c_str());
}

void BM_OurSync(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  models::Config c = ConfigWith(n);
  g_node->UseConfig(c);
  for (auto _ : state) {
    FreshInterface();
    auto t0 = std::chrono::steady_clock::now();
    Status s = WGConfigUpdate(c, g_node->h);
    WGRoutesUpdate(c, g_node->h);
    auto t1 = std::chrono::steady_clock::now();
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  CheckLoaded(state, n);
}

// The same list applied again to a loaded interface (the every-sync case).
void BM_OurResync(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  models::Config c = ConfigWith(n);
  g_node->UseConfig(c);
  FreshInterface();
  (void)WGConfigUpdate(c, g_node->h);
  WGRoutesUpdate(c, g_node->h);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Status s = WGConfigUpdate(c, g_node->h);
    WGRoutesUpdate(c, g_node->h);
    auto t1 = std::chrono::steady_clock::now();
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  CheckLoaded(state, n);
}

// One `wg set` per peer and one `ip route add` per route, run by a shell inside the host.
void BM_ToolsOneCommandEach(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  models::Config c = ConfigWith(n);
  // Written through /proc into the host's own /tmp, where the shell reads it.
  std::string inside = "/tmp/tools-" + std::to_string(n) + ".sh";
  std::string root = "/proc/" + std::to_string(g_net->HolderPid("b")) + "/root";
  {
    std::ofstream out(root + inside);
    std::ofstream(root + "/tmp/key") << c.Wireguard.PrivateKey << "\n";
    out << "wg set twg0 private-key /tmp/key listen-port 51820\n";
    const auto& hub = c.Wireguard.Servers[0];
    out << "wg set twg0 peer " << hub.PublicKey << " endpoint " << hub.Endpoint
        << " persistent-keepalive 25 allowed-ips " << hub.AllowedIPs << "\n";
    for (const auto& p : c.Wireguard.Peers) {
      out << "wg set twg0 peer " << p.PublicKey << " endpoint " << p.Endpoint << " allowed-ips "
          << p.AllowedIPs << "\n";
    }
    out << "ip route add " << hub.AllowedIPs << " dev twg0\n";
    for (const auto& p : c.Wireguard.Peers) out << "ip route add " << p.AllowedIPs << " dev twg0\n";
  }
  for (auto _ : state) {
    FreshInterface();
    auto t0 = std::chrono::steady_clock::now();
    auto r = g_net->Exec("b", {"sh", "-e", inside}, std::chrono::minutes(30));
    auto t1 = std::chrono::steady_clock::now();
    if (!r.ok()) state.SkipWithError(r.combined.substr(0, 200).c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  CheckLoaded(state, n);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int n : {10, 100, 1000, 5000}) b->Arg(n);
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_OurSync)->Apply(Sizes);
BENCHMARK(BM_OurResync)->Apply(Sizes);
BENCHMARK(BM_ToolsOneCommandEach)->Apply(Sizes)->Iterations(1);

}  // namespace
}  // namespace tavrolin::wireguard

int main(int argc, char** argv) {
  namespace wireguard = tavrolin::wireguard;
  benchmark::Initialize(&argc, argv);
  if (auto why = tavrolin::testing::TestHostsUnavailable()) {
    std::cerr << "wg_sync_bench needs test hosts: " << *why << "\n";
    return 0;
  }
  tavrolin::testing::TestNet net;
  wireguard::g_net = &net;
  wireguard::g_dir = std::filesystem::temp_directory_path() / ("wg-sync-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(wireguard::g_dir);
  if (!net.AddHost("b").ok()) return 1;
  wireguard::g_node = std::make_unique<wireguard::Node>(net, "b", wireguard::g_dir);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  wireguard::g_node.reset();
  std::filesystem::remove_all(wireguard::g_dir);
  return 0;
}
