// Loading N peers and their routes onto a wireguard-go interface in a test host, each figure
// beside the tools' from the same run:
//   BM_FreshApply   our update (device diff, routes) on a new interface vs `wg setconf` +
//                   `ip -batch` of the same peers and routes on a new interface;
//   BM_Reapply      the same list again on the loaded interface (every sync) vs `wg syncconf`;
//   BM_ToolsOneCommandEach  one `wg set` and one `ip route add` per peer, as a shell script would.
// Counters: wall and CPU milliseconds for ours and the tools, and their ratios. CPU is this
// process (ours) or the commands it ran (tools), plus the wireguard-go program in both.
//   wg_sync_bench [--benchmark_filter=...]    (root; uses test hosts)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "integration/tunnel/tunnel_env.h"

namespace tavrolin::wireguard {
namespace {

using Clock = std::chrono::steady_clock;

testing::TestNet* g_net = nullptr;
std::unique_ptr<Node> g_node;
std::filesystem::path g_dir;

std::string Ip(int i) {
  return "10." + std::to_string(100 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
         std::to_string(i % 256);
}

models::Config ConfigWith(int n) {
  static const std::string hub_key = wgkey::GenerateKeyPair()->PublicKey;
  models::Config c = g_node->HubConfig("bench", hub_key, "10.99.1.250:51820");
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

std::string HostProc() {
  return "/proc/" + std::to_string(g_net->HolderPid("b"));
}
std::string HostRoot() {
  return HostProc() + "/root";
}

// The same peers as a `wg setconf` file and the same routes as an `ip -batch` file, written into
// the host's own /tmp; returns the shell command that loads both.
std::string ToolFiles(const models::Config& c) {
  const int n = static_cast<int>(c.Wireguard.Peers.size());
  const std::string conf = "/tmp/wg-" + std::to_string(n) + ".conf";
  const std::string routes = "/tmp/routes-" + std::to_string(n) + ".batch";
  std::ofstream w(HostRoot() + conf), r(HostRoot() + routes);
  w << "[Interface]\nPrivateKey = " << c.Wireguard.PrivateKey << "\nListenPort = " << c.Wireguard.ListenPort
    << "\n";
  const auto& hub = c.Wireguard.Servers[0];
  w << "\n[Peer]\nPublicKey = " << hub.PublicKey << "\nEndpoint = " << hub.Endpoint
    << "\nAllowedIPs = " << hub.AllowedIPs << "\nPersistentKeepalive = 25\n";
  r << "route add " << hub.AllowedIPs << " dev twg0\n";
  for (const auto& p : c.Wireguard.Peers) {
    w << "\n[Peer]\nPublicKey = " << p.PublicKey << "\nEndpoint = " << p.Endpoint
      << "\nAllowedIPs = " << p.AllowedIPs << "\n";
    r << "route add " << p.AllowedIPs << " dev twg0\n";
  }
  return conf;
}

// The wireguard-go program serving the host's twg0 (the one whose network namespace is the
// host's), or 0.
pid_t WireguardGoPid() {
  std::error_code ec;
  auto ns = std::filesystem::read_symlink(HostProc() + "/ns/net", ec);
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "wireguard-go") continue;
    std::error_code ec2;
    if (std::filesystem::read_symlink(e.path() / "ns/net", ec2) == ns && !ec2) return std::stoi(pid);
  }
  return 0;
}

// User + system seconds of a process from /proc/PID/stat.
double ProcessCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  if (all.empty()) return 0;
  std::istringstream in(all.substr(all.rfind(')') + 2));
  std::string x;
  long ticks = 0;
  for (int i = 3; i <= 15 && in >> x; ++i)
    if (i >= 14) ticks += std::stol(x);
  return static_cast<double>(ticks) / sysconf(_SC_CLK_TCK);
}

double Rusage(int who) {
  rusage u{};
  getrusage(who, &u);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// Wall and CPU seconds of one step; CPU covers `who` (self or the waited-for commands) and
// wireguard-go.
struct Cost {
  double wall = 0, cpu = 0;
};
template <class F>
Cost Measure(int who, F step) {
  pid_t wg = WireguardGoPid();
  double c0 = Rusage(who) + ProcessCpu(wg);
  auto t0 = Clock::now();
  step();
  auto t1 = Clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), Rusage(who) + ProcessCpu(wg) - c0};
}

// A fresh interface with its address (not timed).
void FreshInterface() {
  // The old wireguard-go ends a moment after its link is deleted; its socket goes with it.
  std::string sock = HostRoot() + "/run/wireguard/twg0.sock";
  (void)g_net->Exec("b", {"ip", "link", "del", "twg0"});
  testing::Eventually([&] { return !std::filesystem::exists(sock); }, std::chrono::seconds(30),
                      std::chrono::milliseconds(20));
  auto r = g_net->Exec("b", {"wireguard-go", "twg0"});
  if (!r.ok()) std::cerr << "wireguard-go: " << r.combined << "\n";
  (void)g_net->Exec("b", {"ip", "link", "set", "mtu", "1420", "up", "dev", "twg0"});
  (void)g_net->Exec("b", {"ip", "-4", "addr", "add", "dev", "twg0", "10.200.0.1"});
}

bool Loaded(benchmark::State& state, int n) {
  auto peers = g_net->Exec("b", {"sh", "-c", "wg show twg0 peers | wc -l"});
  auto routes = g_net->Exec("b", {"sh", "-c", "ip route list dev twg0 | wc -l"});
  int np = std::atoi(peers.out.c_str()), nr = std::atoi(routes.out.c_str());
  if (np >= n && nr >= n) return true;
  state.SkipWithError(("incomplete load: peers " + peers.out + " routes " + routes.out).c_str());
  return false;
}

void Report(benchmark::State& state, Cost ours, Cost tools, int runs) {
  auto ms = [runs](double s) { return 1000 * s / runs; };
  state.counters["ours_ms"] = ms(ours.wall);
  state.counters["tools_ms"] = ms(tools.wall);
  state.counters["ratio"] = ours.wall / tools.wall;
  state.counters["ours_cpu_ms"] = ms(ours.cpu);
  state.counters["tools_cpu_ms"] = ms(tools.cpu);
  state.counters["cpu_ratio"] = tools.cpu > 0 ? ours.cpu / tools.cpu : 0;
}

Status OurUpdate(const models::Config& c) {
  Status s = WGConfigUpdate(c, g_node->h);
  WGRoutesUpdate(c, g_node->h);
  return s;
}

void BM_FreshApply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  models::Config c = ConfigWith(n);
  g_node->UseConfig(c);
  const std::string conf = ToolFiles(c);
  const std::string load =
      "wg setconf twg0 " + conf + " && ip -batch /tmp/routes-" + std::to_string(n) + ".batch";
  Cost ours, tools;
  int runs = 0;
  for (auto _ : state) {
    FreshInterface();
    Status s;
    Cost o = Measure(RUSAGE_SELF, [&] { s = OurUpdate(c); });
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
    if (!Loaded(state, n)) break;
    FreshInterface();
    sys::ProcessResult r;
    Cost t = Measure(RUSAGE_CHILDREN, [&] {
      r = g_net->Exec("b", {"sh", "-ec", load}, std::chrono::minutes(5));
    });
    if (!r.ok()) state.SkipWithError(r.combined.substr(0, 200).c_str());
    if (!Loaded(state, n)) break;
    state.SetIterationTime(o.wall);
    ours.wall += o.wall, ours.cpu += o.cpu, tools.wall += t.wall, tools.cpu += t.cpu;
    ++runs;
  }
  if (runs > 0) Report(state, ours, tools, runs);
}

// The same list again on the loaded interface: nothing changes (the every-sync case).
void BM_Reapply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  models::Config c = ConfigWith(n);
  g_node->UseConfig(c);
  const std::string conf = ToolFiles(c);
  FreshInterface();
  if (Status s = OurUpdate(c); !s.ok()) state.SkipWithError(s.error().message().c_str());
  if (!Loaded(state, n)) return;
  Cost ours, tools;
  int runs = 0;
  for (auto _ : state) {
    Status s;
    Cost o = Measure(RUSAGE_SELF, [&] { s = OurUpdate(c); });
    if (!s.ok()) state.SkipWithError(s.error().message().c_str());
    sys::ProcessResult r;
    Cost t = Measure(RUSAGE_CHILDREN, [&] { r = g_net->Exec("b", {"wg", "syncconf", "twg0", conf}); });
    if (!r.ok()) state.SkipWithError(r.combined.substr(0, 200).c_str());
    state.SetIterationTime(o.wall);
    ours.wall += o.wall, ours.cpu += o.cpu, tools.wall += t.wall, tools.cpu += t.cpu;
    ++runs;
  }
  if (Loaded(state, n) && runs > 0) Report(state, ours, tools, runs);
}

// One `wg set` per peer and one `ip route add` per route, run by a shell inside the host.
void BM_ToolsOneCommandEach(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  models::Config c = ConfigWith(n);
  // Written through /proc into the host's own /tmp, where the shell reads it.
  std::string inside = "/tmp/tools-" + std::to_string(n) + ".sh";
  {
    std::ofstream out(HostRoot() + inside);
    std::ofstream(HostRoot() + "/tmp/key") << c.Wireguard.PrivateKey << "\n";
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
    auto t0 = Clock::now();
    auto r = g_net->Exec("b", {"sh", "-e", inside}, std::chrono::minutes(30));
    auto t1 = Clock::now();
    if (!r.ok()) state.SkipWithError(r.combined.substr(0, 200).c_str());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  Loaded(state, n);
}

void Paired(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 5000, 10000}) b->Arg(n);
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_FreshApply)->Apply(Paired);
BENCHMARK(BM_Reapply)->Apply(Paired)->Iterations(5);
BENCHMARK(BM_ToolsOneCommandEach)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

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
  wireguard::SetWgImplementation("wireguard-go");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  wireguard::g_node.reset();
  std::filesystem::remove_all(wireguard::g_dir);
  return 0;
}
