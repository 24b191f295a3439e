// "tavrolin status" and "tavrolin wg" against the real agent in a test host holding N made-up
// peers (hostile_config_server mode "peers"), each timed over several runs beside "tavrolin
// version" (process start and the test host's exec, no call) in the same run: median wall time
// and median CPU of the command's process tree. Run by hand as root on a build with test
// overrides:
//   STATUS_BENCH_PEERS=1000 STATUS_BENCH_RUNS=9 build/demo/bench/status_bench
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "bench_env.h"
#include "support/agent_mesh.h"

namespace tavrolin::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

double ChildrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto secs = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class StatusCommands : public AgentMeshTest {};

TEST_F(StatusCommands, WallAndCpuWithManyPeers) {
  const long peers = EnvOr("STATUS_BENCH_PEERS", 1000), runs = std::max(1L, EnvOr("STATUS_BENCH_RUNS", 9));
  StartServer(true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(net_.AddHost("n1", {.hostname = "n1"}).ok());
  ASSERT_TRUE(net_.Link("n1", "lan", "10.83.0.21/24").ok());
  // One sync at the login and none while the commands run.
  std::ofstream(Root("n1") + "/etc/tavrolin/config.json")
      << json{{"ConfigServer", config_url_}, {"SyncInterval", 3600}, {"AutoStart", true}}.dump(2);
  RunAgent("n1");
  ASSERT_FALSE(HasFatalFailure());
  SetHostile({{"mode", "peers"},
              {"count", peers},
              {"endpoints", true},
              {"silent_ip", "10.83.0.250"},
              {"endpoint_ip", kServerIp},
              {"refusing_ip", kServerIp}});
  Login("n1");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually(
      [&] {
        json c = AgentConfig("n1");
        return c.is_object() && c["Wireguard"]["Peers"].is_array() &&
               static_cast<long>(c["Wireguard"]["Peers"].size()) >= peers &&
               AgentLog("n1").find("sync - complete - ") != std::string::npos;
      },
      120s, 200ms))
      << Tail(agents_["n1"].log);

  struct Command {
    const char* name;
    std::vector<std::string> args;
    std::vector<double> wall, cpu;
    size_t lines = 0;
  };
  std::vector<Command> commands = {{"version", {"version"}}, {"status", {"status"}}, {"wg", {"wg"}}};
  for (long run = 0; run < runs; ++run) {
    for (auto& c : commands) {
      std::vector<std::string> argv{agent_};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const double cpu0 = ChildrenCpu();
      const auto t0 = std::chrono::steady_clock::now();
      auto r = net_.Exec("n1", argv);
      const auto t1 = std::chrono::steady_clock::now();
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.combined;
      c.wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      c.cpu.push_back((ChildrenCpu() - cpu0) * 1000);
      c.lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    }
  }
  std::printf("status_bench: %ld peers, %ld runs, medians (wall ms / CPU ms of the command's processes)\n",
              peers, runs);
  const double ref_wall = Median(commands[0].wall), ref_cpu = Median(commands[0].cpu);
  for (const auto& c : commands) {
    const double wall = Median(c.wall), cpu = Median(c.cpu);
    std::printf("  %-8s %8.1f / %6.1f   less version: %8.1f / %6.1f   (%zu lines)\n", c.name, wall, cpu,
                wall - ref_wall, cpu - ref_cpu, c.lines);
  }
  // Both screens list every peer: a run that did not reach the agent shows in the line counts.
  EXPECT_GE(commands[1].lines, static_cast<size_t>(peers));
  EXPECT_GE(commands[2].lines, static_cast<size_t>(peers));
}

}  // namespace
}  // namespace tavrolin::testing
