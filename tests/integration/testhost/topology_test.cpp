// The helpers for larger topologies: a router host with masquerade, and clean-up after a test
// program that died without destroying its hosts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/testhost.h"

namespace tavrolin::testing {
namespace {

using ::testing::HasSubstr;

TEST(TestHostTopology, RouterForwardsAndMasquerades) {
  TAV_SKIP_WITHOUT_TESTHOSTS();
  TestNet net;
  for (const char* h : {"inside", "router", "outside"}) ASSERT_TRUE(net.AddHost(h));
  ASSERT_TRUE(net.Link("inside", "home", "10.99.3.2/24"));
  ASSERT_TRUE(net.Link("router", "home", "10.99.3.1/24"));
  auto out_dev = net.Link("router", "isp", "10.99.4.1/24");
  ASSERT_TRUE(out_dev) << out_dev.error().message();
  ASSERT_TRUE(net.Link("outside", "isp", "10.99.4.2/24"));
  ASSERT_TRUE(net.Route("inside", "default", "10.99.3.1"));
  ASSERT_TRUE(net.Router("router", *out_dev));
  // The outside host has no route back to 10.99.3.0/24: only a masqueraded ping is answered.
  auto ping = net.Run("inside", {"ping", "-c", "2", "-W", "5", "10.99.4.2"});
  EXPECT_TRUE(ping) << ping.error().message();
  auto table = net.Run("router", {"nft", "list", "table", "ip", "testhost_router"});
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_THAT(*table, HasSubstr("oifname \"" + *out_dev + "\" masquerade"));
}

TEST(TestHostTopology, GcRemovesHostsOfEndedOwners) {
  TAV_SKIP_WITHOUT_TESTHOSTS();
  // The owner is a child that lives until the host is set up and then ends. Tests running
  // beside this one gc too, so a host whose owner has already ended may vanish mid-create.
  pid_t owner = ::fork();
  if (owner == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(owner, 0);
  auto end_owner = [owner] {
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
  };

  std::string name = "gc" + std::to_string(::getpid());
  auto run = [](std::vector<std::string> args) {
    std::vector<std::string> argv{"bash", TestHostScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    return sys::DefaultRunner().Run(sys::Command{argv, std::chrono::seconds(60)});
  };
  auto created = run({"create", name, "--owner", std::to_string(owner)});
  auto sleeper = run({"spawn", name, "/dev/null", "sleep", "600"});
  bool sleeper_started = sleeper.ok() && ::kill(std::stoi(sleeper.out), 0) == 0;
  end_owner();
  ASSERT_TRUE(created.ok()) << created.combined;
  ASSERT_TRUE(sleeper_started) << sleeper.combined;
  pid_t sleeper_pid = std::stoi(sleeper.out);

  // A TestNet of a live process keeps its hosts through the same gc.
  TestNet live;
  ASSERT_TRUE(live.AddHost("keep"));
  auto gc = run({"gc"});
  ASSERT_TRUE(gc.ok()) << gc.combined;
  EXPECT_FALSE(run({"pid", name}).ok());
  EXPECT_TRUE(Eventually([&] { return ::kill(sleeper_pid, 0) != 0; }));
  EXPECT_TRUE(live.Run("keep", {"true"}));
}

}  // namespace
}  // namespace tavrolin::testing
