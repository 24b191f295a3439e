// The real agent in a test host against the configuration server with N made-up peers (half of
// them silent), for a number of syncs: RSS at the start, at the peak and at the end, with the
// agent's thread and descriptor counts. Run by hand as root on a build with test overrides:
//   AGENT_MEMORY_PEERS=1000 AGENT_MEMORY_SYNCS=300 AGENT_MEMORY_CHURN=1 build/demo/bench/agent_memory_bench
// CHURN=1 has a tenth of the peers change key, endpoint and address at every answer (the soak).
// ENDPOINTS=1 gives the peers endpoints, so that the device holds them (without, the agent
// keeps them in its configuration only). The endpoints are on the server's host, which answers
// ARP and refuses the handshakes; SILENT_ENDPOINTS=1 puts them on an address nobody holds, where
// wireguard-go blocks in its own sends (see docs/BENCHMARKS.md). With endpoints, every
// CHECK_EVERY syncs (default 10) the device's peers and the interface's routes are compared
// with the configuration the agent last saved.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench_env.h"
#include "core/timefmt.h"
#include "support/agent_mesh.h"

namespace tavrolin::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

long StatusField(pid_t pid, const char* field) {
  std::string status = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find(field);
  return at == std::string::npos ? -1 : std::stol(status.substr(at + std::string(field).size()));
}

// utime + stime of a process, in seconds.
double CpuSeconds(pid_t pid) {
  const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream f(stat.substr(stat.rfind(')') + 2));
  std::string x;
  long ticks = 0;
  for (int i = 3; i <= 15 && f >> x; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(x);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The durations the agent logged ("sync - complete - N peers in 1.2s"), in seconds.
std::vector<double> SyncSeconds(const std::string& log) {
  std::vector<double> out;
  for (size_t at = log.find("sync - complete - "); at != std::string::npos;
       at = log.find("sync - complete - ", at + 1)) {
    const size_t in = log.find(" in ", at), eol = log.find('\n', at);
    if (in == std::string::npos || in > eol) continue;
    auto d = timefmt::ParseDuration(log.substr(in + 4, eol - in - 4));
    if (d.ok()) out.push_back(std::chrono::duration<double>(d.value()).count());
  }
  return out;
}

// Resident KiB by kind of mapping, from /proc/PID/smaps: the program's own file, shared
// libraries and other files, the main heap, thread stacks (anonymous mappings of the default
// 8 MiB stack size), and other anonymous memory (malloc arenas, large allocations).
std::string MemoryBreakdown(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> kib;
  std::string line, kind;
  long size = 0;
  const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string first;
    f >> first;
    if (first == "Size:") {
      f >> size;
    } else if (first == "Rss:") {
      long rss = 0;
      f >> rss;
      kib[kind == "anon" && size >= 8192 && size <= 8196 ? "thread stacks" : kind] += rss;
    } else if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, off, dev, inode, path;
      f >> perms >> off >> dev >> inode;
      std::getline(f >> std::ws, path);
      kind = path.empty()          ? "anon"
             : path == exe         ? "program"
             : path == "[heap]"    ? "heap"
             : path == "[stack]"   ? "main stack"
             : path.front() == '[' ? "kernel"
                                   : "libraries and files";
    }
  }
  std::string out;
  for (const auto& [k, v] : kib) out += (out.empty() ? "" : ", ") + k + " " + std::to_string(v);
  return out;
}

long Descriptors(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// Peer key -> "endpoint allowed-ips" of the last saved configuration's mesh peers that have an
// endpoint (what the agent loads onto the device), and the routes it wants.
struct Wanted {
  std::map<std::string, std::string> peers;
  std::set<std::string> hub_keys, routes;
};

std::string HostRoute(std::string dest) {
  return dest.find('/') == std::string::npos ? dest + "/32" : dest;
}

Wanted FromConfig(const json& config) {
  Wanted w;
  const json wg = config.value("Wireguard", json::object());
  bool first = true;
  for (const auto& s : wg.value("Servers", json::array())) {
    w.hub_keys.insert(s.value("PublicKey", ""));
    if (first) w.routes.insert(HostRoute(s.value("AllowedIPs", "")));
    first = false;
  }
  for (const auto& p : wg.value("Peers", json::array())) {
    std::string allowed = p.value("AllowedIPs", "");
    if (!allowed.empty()) w.routes.insert(HostRoute(allowed));
    if (!p.value("Endpoint", "").empty())
      w.peers[p.value("PublicKey", "")] = p.value("Endpoint", "") + " " + allowed;
  }
  return w;
}

class AgentMemory : public AgentMeshTest {
 protected:
  // Empty when the device and routes match the configuration the agent saved last; else what
  // differs. A sync may be between its save and its apply: a few tries apart.
  std::string Mismatch() {
    std::string why;
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(150ms);
      json config = json::parse(ReadWholeFile(Root("n1") + "/etc/tavrolin/config.json"), nullptr, false);
      if (config.is_discarded()) continue;
      why = Compare(FromConfig(config));
      if (why.empty()) return why;
    }
    return why;
  }

  std::string Compare(const Wanted& w) {
    auto dump = net_.Exec("n1", {"wg", "show", "twg0", "dump"});
    auto routes = net_.Exec("n1", {"ip", "-4", "route", "show", "dev", "twg0"});
    std::map<std::string, std::string> device;
    size_t hubs = 0;
    std::istringstream in(dump.out);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
      if (f.size() < 4) return "bad dump line: " + line;
      if (w.hub_keys.count(f[0])) {
        ++hubs;
      } else {
        device[f[0]] = f[2] + " " + f[3];
      }
    }
    std::set<std::string> have_routes;
    std::istringstream rin(routes.out);
    for (std::string dest; rin >> dest; rin.ignore(1 << 20, '\n')) have_routes.insert(HostRoute(dest));
    size_t wrong = 0, extra = 0;
    for (const auto& [k, v] : w.peers) {
      auto it = device.find(k);
      wrong += it == device.end() || it->second != v;
    }
    for (const auto& [k, v] : device) extra += w.peers.count(k) == 0;
    size_t missing_routes = 0, extra_routes = 0;
    for (const auto& r : w.routes) missing_routes += have_routes.count(r) == 0;
    for (const auto& r : have_routes) extra_routes += w.routes.count(r) == 0;
    if (wrong == 0 && extra == 0 && hubs == 1 && missing_routes == 0 && extra_routes == 0) return "";
    return "device: " + std::to_string(wrong) + " peers missing or different, " + std::to_string(extra) +
           " not wanted, " + std::to_string(hubs) + " hub; routes: " + std::to_string(missing_routes) +
           " missing, " + std::to_string(extra_routes) + " not wanted";
  }
};

TEST_F(AgentMemory, RssOverManySyncs) {
  const long peers = EnvOr("AGENT_MEMORY_PEERS", 1000), syncs = EnvOr("AGENT_MEMORY_SYNCS", 300);
  const bool churn = EnvOr("AGENT_MEMORY_CHURN", 0) != 0;
  const bool endpoints = churn || EnvOr("AGENT_MEMORY_ENDPOINTS", 0) != 0;
  const bool silent = EnvOr("AGENT_MEMORY_SILENT_ENDPOINTS", 0) != 0;
  const long check_every = std::max(1L, EnvOr("AGENT_MEMORY_CHECK_EVERY", 10));
  StartServer(true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(net_.AddHost("n1", {.hostname = "n1"}).ok());
  ASSERT_TRUE(net_.Link("n1", "lan", "10.83.0.21/24").ok());
  std::ofstream(Root("n1") + "/etc/tavrolin/config.json")
      << json{{"ConfigServer", config_url_}, {"SyncInterval", 1}, {"AutoStart", true}}.dump(2);
  RunAgent("n1");
  ASSERT_FALSE(HasFatalFailure());
  const pid_t pid = agents_["n1"].pid;
  const long idle = StatusField(pid, "VmRSS:");
  const std::string idle_breakdown = MemoryBreakdown(pid);
  Login("n1");
  ASSERT_FALSE(HasFatalFailure());
  SetHostile({{"mode", "peers"},
              {"count", peers},
              {"churn", churn},
              {"endpoints", endpoints},
              {"silent_ip", "10.83.0.250"},
              {"endpoint_ip", silent ? "10.83.0.250" : kServerIp},
              {"refusing_ip", kServerIp}});
  // Counted across a rotation of the log: a count that falls means a new file.
  size_t rotated = 0, last_seen = 0;
  auto completed = [&] {
    size_t now = Count(ReadWholeFile(Root("n1") + "/var/log/tavrolin/tavrolin.log"), "sync - complete - ");
    if (now < last_seen) rotated += last_seen;
    last_seen = now;
    return rotated + now;
  };
  ASSERT_TRUE(Eventually([&] { return completed() >= 2; }, 120s, 200ms)) << Tail(agents_["n1"].log);
  const size_t first = completed();
  const long start = StatusField(pid, "VmRSS:"), threads0 = StatusField(pid, "Threads:"),
             fds0 = Descriptors(pid);
  long peak = start, threads_max = threads0, fds_max = fds0;
  const double cpu0 = CpuSeconds(pid);
  size_t checks = 0, failed = 0, next_check = first + static_cast<size_t>(check_every);
  std::string first_failure;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t done; (done = completed()) < first + static_cast<size_t>(syncs);) {
    ASSERT_FALSE(Gone(pid)) << Tail(agents_["n1"].log);
    peak = std::max(peak, StatusField(pid, "VmRSS:"));
    threads_max = std::max(threads_max, StatusField(pid, "Threads:"));
    fds_max = std::max(fds_max, Descriptors(pid));
    if (endpoints && done >= next_check) {
      next_check = done + static_cast<size_t>(check_every);
      ++checks;
      if (std::string why = Mismatch(); !why.empty()) {
        if (failed++ == 0) first_failure = "after sync " + std::to_string(done) + ": " + why;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long end = StatusField(pid, "VmRSS:");
  const double cpu = CpuSeconds(pid) - cpu0;
  auto wg = net_.Exec("n1", {"wg", "show", "twg0", "peers"});
  std::printf("agent_memory: %ld peers%s, %ld syncs in %.0f s (%.2f s each)\n", peers,
              churn ? " with churn" : "", syncs, secs, secs / syncs);
  std::printf("  RSS KiB: idle %ld, start %ld, peak %ld, end %ld (end - start %+ld)\n", idle, start, peak,
              end, end - start);
  const std::string log = ReadWholeFile(Root("n1") + "/var/log/tavrolin/tavrolin.log");
  const size_t last = log.rfind("sync - complete - ");
  std::printf("  last: %s\n", log.substr(last, log.find('\n', last) - last).c_str());
  std::vector<double> took = SyncSeconds(log);
  if (took.size() > first) took.erase(took.begin(), took.begin() + static_cast<long>(first));
  if (!took.empty()) {
    std::sort(took.begin(), took.end());
    std::printf("  sync as logged: median %.3f s, min %.3f, max %.3f over %zu; agent CPU %.0f ms per sync\n",
                took[took.size() / 2], took.front(), took.back(), took.size(), 1000 * cpu / syncs);
  }
  std::printf("  RSS KiB by kind, idle: %s\n", idle_breakdown.c_str());
  std::printf("  RSS KiB by kind, end: %s\n", MemoryBreakdown(pid).c_str());
  std::printf("  threads %ld -> %ld (max %ld), descriptors %ld -> %ld (max %ld), device peers %zu\n",
              threads0, StatusField(pid, "Threads:"), threads_max, fds0, Descriptors(pid), fds_max,
              Count(wg.out, "\n"));
  {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream f(stat.substr(stat.rfind(')') + 2));
    std::string x;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && f >> x; ++i) {
      if (i == 14) utime = std::stol(x);
      if (i == 15) stime = std::stol(x);
    }
    std::printf("  agent CPU %.1f s (user %.1f, system %.1f) over its whole life\n",
                static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK),
                static_cast<double>(utime) / sysconf(_SC_CLK_TCK),
                static_cast<double>(stime) / sysconf(_SC_CLK_TCK));
  }
  if (endpoints) {
    ++checks;
    if (std::string why = Mismatch(); !why.empty() && failed++ == 0) first_failure = "at the end: " + why;
    std::printf("  device and routes against the saved configuration: %zu checks, %zu differed%s%s\n", checks,
                failed, failed ? "; first " : "", first_failure.c_str());
    EXPECT_EQ(failed, 0u) << first_failure;
  }
}

}  // namespace
}  // namespace tavrolin::testing
