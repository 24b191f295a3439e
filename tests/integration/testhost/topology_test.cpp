// The helpers for larger topologies: a router host with masquerade, and clean-up after a test
// program that died without destroying its hosts.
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
  // An owner that has ended: a child that exits at once.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);

  std::string name = "gc" + std::to_string(::getpid());
  auto run = [](std::vector<std::string> args) {
    std::vector<std::string> argv{"bash", TestHostScript()};
    argv.insert(argv.end(), args.begin(), args.end());
    return sys::DefaultRunner().Run(sys::Command{argv, std::chrono::seconds(60)});
  };
  ASSERT_TRUE(run({"create", name, "--owner", std::to_string(dead)}).ok());
  auto sleeper = run({"spawn", name, "/dev/null", "sleep", "600"});
  ASSERT_TRUE(sleeper.ok()) << sleeper.combined;
  pid_t sleeper_pid = std::stoi(sleeper.out);
  EXPECT_EQ(::kill(sleeper_pid, 0), 0);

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
