// The hub in a test host: nodes that can only reach the hub talk to each other through it when
// they belong to one account and never across accounts, nothing passes between the mesh and the
// hub host's other network, and the hub records when it heard the nodes.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <map>

#include "server/crypto.h"
#include "server/hub.h"
#include "server/hub_filter.h"
#include "store_fixture.h"
#include "support/files.h"
#include "support/testhost.h"

namespace tavrolin::server::testing {
namespace {

using tavrolin::testing::Eventually;
using tavrolin::testing::TestNet;
using namespace std::chrono_literals;

struct TestNode {
  std::string host, account, iface, priv, pub, secure_ip, wan_ip;
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_UNLESS_HOST_TEST_READY({"wireguard-go", "wg", "nft", "socat"});
    ::setenv("TAVROLIN_SERVER_FAST_HASH", "1", 1);
    std::string url, why;
    store_ = FreshStore("sqlite", &url, &why);
    ASSERT_TRUE(store_) << why;
    for (auto [account, user, password] : {std::array<const char*, 3>{"acme", "alice", kAlicePassword},
                                           std::array<const char*, 3>{"rival", "bob", kBobPassword}}) {
      ASSERT_TRUE(store_->CreateAccount(account, "personal").ok());
      ASSERT_TRUE(store_->CreateUser(account, user, "Admin", password).ok());
      auto u = store_->CheckPassword(user, password).value().value();
      tokens_[account] = store_->ResolveToken(store_->IssueToken(u).value()).value().value();
    }
    hub_key_ = NewPrivateKey();
    hub_pub_ = PublicKeyOf(hub_key_).value();
    ASSERT_TRUE(net_.AddHost("hub").ok());
    ASSERT_TRUE(net_.Link("hub", "wan", "10.77.0.1/24").ok());
    // The hub host's own network, which the mesh must not reach.
    ASSERT_TRUE(net_.AddHost("lanhost").ok());
    ASSERT_TRUE(net_.Link("hub", "back", "10.78.0.1/24").ok());
    ASSERT_TRUE(net_.Link("lanhost", "back", "10.78.0.2/24").ok());
    ASSERT_TRUE(net_.Route("lanhost", "100.127.128.0/18", "10.78.0.1").ok());

    hc_.interface = "tvhub" + std::to_string(::getpid() % 100000);  // the control socket is ours
    hc_.private_key = hub_key_;
    hc_.address = "100.127.128.1/18";
    hc_.interval = 200ms;
  }

  void TearDown() override {
    if (hub_) (void)net_.InNetwork("hub", [&] { hub_.reset(); });
  }

  // Registers the node in its account and gives it a host that knows only the hub, which covers
  // the whole mesh and, for extra, more destinations.
  void AddNode(TestNode& n, const std::string& extra_route = "") {
    n.priv = NewPrivateKey();
    n.pub = PublicKeyOf(n.priv).value();
    NodeReport rep;
    rep.guid = "guid-" + n.host;
    rep.hostname = n.host;
    rep.public_key = n.pub;
    rep.remote_ip = n.wan_ip.substr(0, n.wan_ip.find('/'));
    RegisterOptions reg{ParseMeshNet("100.127.128.0/18").value(), "tavrolin.internal"};
    auto node = store_->SyncNode(tokens_[n.account], rep, reg);
    ASSERT_TRUE(node.ok()) << node.error().message();
    n.secure_ip = node->secure_ip;
    ASSERT_TRUE(net_.AddHost(n.host).ok());
    ASSERT_TRUE(net_.Link(n.host, "wan", n.wan_ip).ok());
    std::string keyfile = net_.StateDir(n.host) + "/wg.key";
    std::ofstream(keyfile) << n.priv << "\n";
    std::string allowed = "100.127.128.0/18" + (extra_route.empty() ? "" : "," + extra_route);
    std::vector<std::vector<std::string>> steps = {
        {"wireguard-go", n.iface},
        {"wg", "set", n.iface, "private-key", keyfile, "peer", hub_pub_, "endpoint", "10.77.0.1:51820",
         "allowed-ips", allowed, "persistent-keepalive", "1"},
        {"ip", "address", "add", n.secure_ip + "/32", "dev", n.iface},
        {"ip", "link", "set", n.iface, "up"},
        {"ip", "route", "add", "100.127.128.0/18", "dev", n.iface}};
    if (!extra_route.empty()) steps.push_back({"ip", "route", "add", extra_route, "dev", n.iface});
    for (const auto& argv : steps) {
      auto r = net_.Run(n.host, argv);
      ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.error().message();
    }
  }

  void StartHub() {
    hub_ = std::make_unique<Hub>(*store_, hc_, sys::DefaultRunner());
    Status started;
    ASSERT_TRUE(net_.InNetwork("hub", [&] { started = hub_->Start(); }).ok());
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  void StopHub() {
    ASSERT_TRUE(net_.InNetwork("hub", [&] { hub_.reset(); }).ok());
  }

  bool Pings(const std::string& from, const std::string& ip) {
    return net_.Exec(from, {"ping", "-c", "1", "-W", "1", ip}).ok();
  }
  // The addresses in one account's set, as the kernel lists them.
  std::string MembersOf(const std::string& account) {
    auto id = store_->FindAccount(account).value().value().id;
    return net_.Exec("hub", {"nft", "list", "set", "inet", "tavrolin_hub", "members_" + HubAccountName(id)})
        .out;
  }

  TestNet net_;
  std::unique_ptr<Store> store_;
  std::map<std::string, TokenInfo> tokens_;
  std::string hub_key_, hub_pub_;
  HubConfig hc_;
  std::unique_ptr<Hub> hub_;
};

TEST_F(HubTest, ForwardsWithinAnAccountOnlyAndRecordsHandshakes) {
  std::vector<TestNode> nodes = {{"a1", "acme", "wga1", "", "", "", "10.77.0.2/24"},
                                 {"a2", "acme", "wga2", "", "", "", "10.77.0.3/24"},
                                 {"r1", "rival", "wgr1", "", "", "", "10.77.0.4/24"}};
  // a1 also sends the hub host's other network into its tunnel.
  for (auto& n : nodes) {
    AddNode(n, n.host == "a1" ? "10.78.0.0/24" : "");
    ASSERT_FALSE(HasFatalFailure());
  }
  const TestNode &a1 = nodes[0], &a2 = nodes[1], &r1 = nodes[2];
  StartHub();
  ASSERT_FALSE(HasFatalFailure());
  auto forward = net_.Run("hub", {"sysctl", "-n", "net.ipv4.ip_forward"});
  ASSERT_TRUE(forward.ok());
  EXPECT_EQ(*forward, "1\n");

  // One account talks through the hub.
  EXPECT_TRUE(Eventually([&] { return Pings("a1", a2.secure_ip); }, 20s, 200ms))
      << "a1 cannot reach a2 through the hub";
  EXPECT_TRUE(Pings("a2", a1.secure_ip));
  EXPECT_TRUE(Eventually([&] { return Pings("r1", "100.127.128.1"); }, 20s, 200ms))
      << "r1 cannot reach the hub's own address";
  EXPECT_TRUE(Pings("a1", "100.127.128.1"));

  // Across accounts nothing passes, in either direction, while both keep working.
  EXPECT_FALSE(Pings("r1", a1.secure_ip));
  EXPECT_FALSE(Pings("a1", r1.secure_ip));
  EXPECT_FALSE(Pings("r1", a2.secure_ip));
  EXPECT_TRUE(Pings("a1", a2.secure_ip));
  EXPECT_TRUE(Pings("r1", "100.127.128.1"));

  // The source address names the sender: r1 posing as a2 gets nothing to a1 (the hub's WireGuard
  // takes from r1 only r1's own address), while a2 itself gets through.
  auto udp = net_.Spawn("a1", {"socat", "-u", "UDP-RECV:7101", "OPEN:/tmp/udp.log,creat,append"});
  ASSERT_TRUE(udp.ok());
  ASSERT_TRUE(net_.Run("r1", {"ip", "address", "add", a2.secure_ip + "/32", "dev", r1.iface}).ok());
  auto send = [&](const std::string& from, const std::string& word, const std::string& bind) {
    net_.Exec(from, {"bash", "-c",
                     "echo " + word + " | socat -u - UDP-SENDTO:" + a1.secure_ip + ":7101" +
                         (bind.empty() ? "" : ",bind=" + bind)});
  };
  for (int i = 0; i < 3; ++i) send("r1", "posing", a2.secure_ip);
  std::string udp_log = "/proc/" + std::to_string(net_.HolderPid("a1")) + "/root/tmp/udp.log";
  EXPECT_TRUE(Eventually(
      [&] {
        send("a2", "genuine", "");
        return tavrolin::testing::ReadWholeFile(udp_log).find("genuine") != std::string::npos;
      },
      10s));
  EXPECT_EQ(tavrolin::testing::ReadWholeFile(udp_log).find("posing"), std::string::npos);
  ASSERT_TRUE(net_.Run("r1", {"ip", "address", "del", a2.secure_ip + "/32", "dev", r1.iface}).ok());

  // Nothing between the mesh and the hub host's other network: neither forwarded nor delivered
  // to the hub's address there.
  EXPECT_FALSE(Pings("a1", "10.78.0.2"));
  EXPECT_FALSE(Pings("a1", "10.78.0.1"));
  EXPECT_FALSE(Pings("lanhost", a1.secure_ip));
  EXPECT_TRUE(Pings("lanhost", "10.78.0.1"));

  std::string acme = MembersOf("acme"), rival = MembersOf("rival");
  EXPECT_NE(acme.find(a1.secure_ip), std::string::npos) << acme;
  EXPECT_NE(acme.find(a2.secure_ip), std::string::npos) << acme;
  EXPECT_EQ(acme.find(r1.secure_ip), std::string::npos) << acme;
  EXPECT_NE(rival.find(r1.secure_ip), std::string::npos) << rival;

  bool recorded = Eventually(
      [&] {
        auto list = store_->ListNodes();
        if (!list.ok()) return false;
        for (const auto& n : *list) {
          if (n.hub_handshake <= 0) return false;
        }
        return true;
      },
      10s);
  EXPECT_TRUE(recorded) << "hub handshakes not stored";

  // A node joining an account gets its forwarding with the hub's next refresh.
  TestNode r2{"r2", "rival", "wgr2", "", "", "", "10.77.0.5/24"};
  AddNode(r2);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(Eventually([&] { return Pings("r2", r1.secure_ip); }, 20s, 200ms)) << MembersOf("rival");
  EXPECT_FALSE(Pings("r2", a1.secure_ip));

  // A removed node loses its forwarding as soon as it is forgotten, before any refresh; the
  // refresh then drops its peer too.
  Node a2node = store_->FindNode(a2.secure_ip).value().value();
  ASSERT_TRUE(store_->RemoveNode(a2node.id).ok());
  Status forgot;
  ASSERT_TRUE(net_.InNetwork("hub", [&] { forgot = ForgetHubNode({a2.secure_ip, a2node.account_id}); }).ok());
  EXPECT_TRUE(forgot.ok()) << forgot.error().message();
  EXPECT_EQ(MembersOf("acme").find(a2.secure_ip), std::string::npos) << MembersOf("acme");
  EXPECT_FALSE(Pings("a1", a2.secure_ip));
  bool gone = Eventually(
      [&] {
        // The userspace control socket is in this process's /run/wireguard, not the host's.
        auto out = sys::DefaultRunner().Run({"wg", "show", hc_.interface, "peers"});
        return out.ok() && out.out.find(a2.pub) == std::string::npos &&
               out.out.find(a1.pub) != std::string::npos;
      },
      10s);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(Pings("r1", r2.secure_ip)) << "the refresh after a removal keeps the others";

  // Stopping removes the interface, then the table; a new hub builds the table from the store.
  StopHub();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(net_.Exec("hub", {"ip", "link", "show", hc_.interface}).ok());
  EXPECT_FALSE(net_.Exec("hub", {"nft", "list", "table", "inet", "tavrolin_hub"}).ok());
  Status forgot_again;
  ASSERT_TRUE(net_.InNetwork("hub", [&] { forgot_again = ForgetHubNode({r1.secure_ip, "any"}); }).ok());
  EXPECT_FALSE(forgot_again.ok()) << "no table, nothing to forget";
  StartHub();
  ASSERT_FALSE(HasFatalFailure());
  std::string rebuilt = MembersOf("rival");
  EXPECT_NE(rebuilt.find(r1.secure_ip), std::string::npos) << rebuilt;
  EXPECT_NE(rebuilt.find(r2.secure_ip), std::string::npos) << rebuilt;
  EXPECT_EQ(MembersOf("acme").find(a2.secure_ip), std::string::npos);
}

}  // namespace
}  // namespace tavrolin::server::testing
