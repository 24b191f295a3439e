// Publishing in test hosts: a client on the mesh side of the edge node reaches real services on
// a LAN host through the nftables forward and through the relays, and nothing else of the LAN.
//
//   client 10.99.1.2 ── wan ── 10.99.1.1 edge 10.99.2.1 ── lan ── 10.99.2.20 lan
//                        (twg0)       10.99.3.1 ── inet ── 10.99.3.2 inet
//
// The edge node's mesh-side veth is named as the tunnel (twg0), 10.99.1.1 standing for its mesh
// address. The LAN host has no route back to the client, so answers only arrive when the edge
// node masquerades. Everything that touches nftables runs inside the edge host's network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "emodels/store.h"
#include "forward/publisher.h"
#include "forward/rules.h"
#include "relay/relay.h"
#include "support/files.h"
#include "support/testhost.h"
#include "sys/nft_context.h"
#include "sys/unique_fd.h"

namespace tavrolin::forward {
namespace {

using testing::ReadWholeFile;
using namespace std::chrono_literals;
using emodels::Forward;
using testing::Eventually;
using testing::TestNet;

constexpr char kEdgeWan[] = "10.99.1.1";
constexpr char kEdgeLan[] = "10.99.2.1";
constexpr char kLan[] = "10.99.2.20";

// Test hosts have no service manager: the nftables service counts as running.
class NoServiceManagerRunner final : public sys::ProcessRunner {
 public:
  using sys::ProcessRunner::Run;
  sys::ProcessResult Run(const sys::Command& cmd) override {
    if (!cmd.argv.empty() && cmd.argv[0] == "systemctl") {
      ADD_FAILURE() << "systemctl called: nftables answers, so its service must be left alone";
      sys::ProcessResult r;
      r.exit_code = 0;
      return r;
    }
    return real_.Run(cmd);
  }

 private:
  sys::RealProcessRunner real_;
};

Forward Fwd(std::string name, int port, std::string proto, std::string method, int source) {
  Forward f;
  f.Name = std::move(name);
  f.IP = kLan;
  f.IPint = emodels::IPv4ToInt(kLan);
  f.PortNum = port;
  f.Protocol = std::move(proto);
  f.Method = std::move(method);
  f.SourcePort = source;
  f.SourceIP = "0.0.0.0";
  f.Enabled = true;
  return f;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_WITHOUT_TESTHOSTS();
    for (const char* h : {"client", "edge", "lan"}) ASSERT_TRUE(net_.AddHost(h));
    ASSERT_TRUE(net_.Link("client", "wan", "10.99.1.2/24"));
    auto wan = net_.Link("edge", "wan", std::string(kEdgeWan) + "/24");
    ASSERT_TRUE(wan);
    ASSERT_TRUE(net_.Run("edge", {"ip", "link", "set", *wan, "down"}));
    ASSERT_TRUE(net_.Run("edge", {"ip", "link", "set", *wan, "name", "twg0"}));
    ASSERT_TRUE(net_.Run("edge", {"ip", "link", "set", "twg0", "up"}));
    auto lan_if = net_.Link("edge", "lan", std::string(kEdgeLan) + "/24");
    ASSERT_TRUE(lan_if);
    lan_if_ = *lan_if;
    ASSERT_TRUE(net_.Link("lan", "lan", std::string(kLan) + "/24"));
    store_dir_ = net_.StateDir("edge") + "/store";
    store_ = std::make_unique<emodels::Store>(store_dir_);
    ASSERT_TRUE(store_->Init());

    // A web server with a page only the LAN host has.
    web_root_ = net_.StateDir("lan") + "/www";
    std::filesystem::create_directories(web_root_);
    std::ofstream(web_root_ + "/token.txt") << "lan-token-6172";
    auto web =
        net_.Spawn("lan", {"python3", "-m", "http.server", "8080", "--bind", kLan, "--directory", web_root_});
    ASSERT_TRUE(web) << web.error().message();
    ASSERT_TRUE(Eventually([&] {
      return net_.Exec("lan", {"ss", "-Htln", "sport = :8080"}).out.size() > 0;
    }));
  }

  void TearDown() override {
    if (pub_) OnEdge([&] { pub_.reset(); });
  }

  // Runs fn inside the edge host's network (nftables, sysctl and relay sockets act there).
  void OnEdge(const std::function<void()>& fn) {
    Status s = net_.InNetwork("edge", fn);
    ASSERT_TRUE(s) << s.error().message();
  }

  // A publisher as an agent start makes it, on the edge host.
  void StartPublisher(RelayOptions relay = {}) {
    OnEdge([&] {
      Publisher::Deps d;
      d.store = store_.get();
      d.ports = [] { return PortPolicy{10000, 1000, {{10022, "SSH"}}}; };
      d.firewall = std::make_shared<KernelNatFirewall>();
      d.runner = &runner_;
      d.nft_installed = [] { return true; };
      d.relay = relay;
      d.listen_ip = [] { return std::string(kEdgeWan); };
      d.targets = [] {
        TargetPolicy p;
        p.lan = {*Prefix4::Parse("10.99.2.0/24"), *Prefix4::Parse("10.99.3.0/24")};
        p.own = {Prefix4::Parse(kEdgeLan)->net, Prefix4::Parse("10.99.3.1")->net,
                 Prefix4::Parse(kEdgeWan)->net};
        p.mesh = {*Prefix4::Parse("10.99.1.0/24")};
        return CheckAgainst(p);
      };
      d.tunnel = "twg0";
      pub_ = std::make_unique<Publisher>(std::move(d));
      pub_->CheckNFTSetup();
      pub_->SetupForwards();
    });
  }

  std::string Curl(const std::string& host, const std::string& url) {
    auto r = net_.Exec(host, {"curl", "-sS", "--max-time", "5", url});
    return r.ok() ? r.out : "curl failed: " + r.combined;
  }

  std::string Listing() {
    auto out = net_.Run("edge", {"nft", "list", "table", "ip", "nat"});
    return out ? *out : out.error().message();
  }

  size_t Established(int port) {
    auto r = net_.Exec("lan", {"ss", "-Htn", "state", "established", "sport = :" + std::to_string(port)});
    return Count(r.out, "\n");
  }

  size_t RelaySessions(const std::string& key) {
    for (const auto& r : pub_->ListRelays()) {
      if (r.key == key) return r.sessions;
    }
    return 999;
  }

  // A TCP connection from the client host to the edge node.
  sys::UniqueFd ClientConnect(int port) {
    sys::UniqueFd fd;
    EXPECT_TRUE(net_.InNetwork("client", [&] {
      fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, kEdgeWan, &sa.sin_addr);
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.reset();
      timeval tv{10, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }));
    return fd;
  }

  TestNet net_;
  NoServiceManagerRunner runner_;
  std::string store_dir_, web_root_;
  std::string lan_if_;  // the edge node's LAN interface
  std::unique_ptr<emodels::Store> store_;
  std::unique_ptr<Publisher> pub_;
};

TEST_F(PublishTest, NftForwardReachesTheLanOnceAfterRestartsAndLeavesOtherTablesAlone) {
  // Tables of other programs, present before the agent starts.
  ASSERT_TRUE(net_.Run("edge", {"nft",
                                "add table inet keepme; add chain inet keepme input { type filter hook input "
                                "priority 0; }; add rule inet keepme input tcp dport 9999 counter"}));
  const std::string other = *net_.Run("edge", {"nft", "list", "table", "inet", "keepme"});

  emodels::Node node;
  node.IP = kLan;
  node.IPint = emodels::IPv4ToInt(kLan);
  node.Name = "lanbox";
  node.Forwards = {Fwd("web", 8080, "both", "forward", 10080), Fwd("far", 8080, "tcp", "forward", 12000)};
  store_->SaveNode(node);

  StartPublisher();
  OnEdge([&] { pub_.reset(); });
  StartPublisher();  // a second agent start on the same kernel state
  OnEdge([&] { pub_->SetupForwards(); });

  const std::string nat = Listing();
  // nft lists a one-element port set as a plain match.
  EXPECT_EQ(Count(nat, "tcp dport 10080 log prefix \"[nft] port-forward web \" dnat to 10.99.2.20:8080"), 1u)
      << nat;
  EXPECT_EQ(Count(nat, "udp dport 10080 log prefix \"[nft] port-forward web \" dnat to 10.99.2.20:8080"), 1u)
      << nat;
  EXPECT_EQ(Count(nat, "dport 12000"), 0u) << "a port outside the edge range was published\n" << nat;
  EXPECT_EQ(Count(nat, "oif != \"lo\" masquerade"), 1u) << nat;
  EXPECT_EQ(Count(nat, "jump tavrolin_rules"), 2u) << nat;
  EXPECT_EQ(Count(nat, "type nat hook"), 3u) << nat;
  EXPECT_EQ(*net_.Run("edge", {"nft", "list", "table", "inet", "keepme"}), other);
  std::string listed;
  OnEdge([&] {
    auto r = pub_->ListRules();
    listed = r.ok() ? r.value() : r.error().message();
  });
  EXPECT_EQ(Count(listed, "port-forward web"), 2u) << listed;

  // The client reaches the LAN service through the edge node.
  EXPECT_EQ(Curl("client", "http://10.99.1.1:10080/token.txt"), "lan-token-6172");
  // The node's own connection to its own address is forwarded too; its connections to other
  // hosts on the same port go where they were meant to.
  EXPECT_EQ(Curl("edge", "http://10.99.1.1:10080/token.txt"), "lan-token-6172");
  std::string client_root = net_.StateDir("client") + "/www";
  std::filesystem::create_directories(client_root);
  std::ofstream(client_root + "/token.txt") << "client-token";
  auto web = net_.Spawn(
      "client", {"python3", "-m", "http.server", "10080", "--bind", "10.99.1.2", "--directory", client_root});
  ASSERT_TRUE(web);
  ASSERT_TRUE(Eventually([&] {
    return net_.Exec("client", {"ss", "-Htln", "sport = :10080"}).out.size() > 0;
  }));
  EXPECT_EQ(Curl("edge", "http://10.99.1.2:10080/token.txt"), "client-token");

  // The way into the rules chain is the tunnel's traffic for the node's own addresses.
  EXPECT_EQ(Count(nat, "iifname \"twg0\" fib daddr type local jump tavrolin_rules"), 1u) << nat;

  // A publish to a forbidden target is refused and nftables is not touched.
  emodels::Node self;
  self.IP = kEdgeLan;
  self.Name = "myself";
  store_->SaveNode(self);
  const std::string before = Listing();
  OnEdge([&] {
    Status refused = pub_->Publish(kEdgeLan, Fwd("self", 22, "tcp", "forward", 10090));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "cannot publish 10.99.2.1: an address of this node");
  });
  EXPECT_EQ(Listing(), before);

  // From the tunnel, the LAN is reached only through what is published: the LAN host's service
  // straight by its address is not, though the LAN host would answer through the edge node.
  ASSERT_TRUE(net_.Route("lan", "default", kEdgeLan));
  ASSERT_TRUE(net_.Route("client", "10.99.2.0/24", kEdgeWan));
  EXPECT_NE(Curl("client", "http://10.99.2.20:8080/token.txt"), "lan-token-6172");
  // The relay host masquerades what it forwards for the mesh: its traffic passes while it is set
  // up, and only then.
  std::ostringstream relay_out;
  OnEdge([&] {
    sys::NftContext nft;
    relay::RelayHost relay_host(runner_, nft, relay_out, [this] { return Result<std::string>(lan_if_); });
    ASSERT_TRUE(relay_host.SetupNatMasqForward("10.99.1.0/24")) << relay_out.str();
  });
  EXPECT_EQ(Curl("client", "http://10.99.2.20:8080/token.txt"), "lan-token-6172");
  OnEdge([&] {
    sys::NftContext nft;
    relay::RelayHost relay_host(runner_, nft, relay_out, [this] { return Result<std::string>(lan_if_); });
    ASSERT_TRUE(relay_host.TeardownNatForward());
  });
  EXPECT_NE(Curl("client", "http://10.99.2.20:8080/token.txt"), "lan-token-6172");

  // Nor does the LAN open connections into the tunnel.
  auto seen = net_.Spawn("client", {"ncat", "-v", "-l", "10.99.1.2", "9000"});
  ASSERT_TRUE(seen);
  ASSERT_TRUE(Eventually([&] {
    return net_.Exec("client", {"ss", "-Htln", "sport = :9000"}).out.size() > 0;
  }));
  EXPECT_FALSE(net_.Exec("lan", {"ncat", "-w", "3", "--send-only", "10.99.1.2", "9000"}).ok());
  EXPECT_EQ(ReadWholeFile(seen->log).find("Connection from"), std::string::npos) << ReadWholeFile(seen->log);

  // Traffic the node merely routes between its other networks is neither translated, though it
  // goes to the published port, nor masqueraded.
  ASSERT_TRUE(net_.AddHost("inet"));
  ASSERT_TRUE(net_.Link("edge", "inet", "10.99.3.1/24"));
  ASSERT_TRUE(net_.Link("inet", "inet", "10.99.3.2/24"));
  ASSERT_TRUE(net_.Route("inet", "default", "10.99.3.1"));
  std::string inet_root = net_.StateDir("inet") + "/www";
  std::filesystem::create_directories(inet_root);
  std::ofstream(inet_root + "/token.txt") << "inet-token";
  auto inet_web = net_.Spawn(
      "inet", {"python3", "-m", "http.server", "10080", "--bind", "10.99.3.2", "--directory", inet_root});
  ASSERT_TRUE(inet_web);
  ASSERT_TRUE(Eventually([&] {
    return net_.Exec("inet", {"ss", "-Htln", "sport = :10080"}).out.size() > 0;
  }));
  EXPECT_EQ(Curl("lan", "http://10.99.3.2:10080/token.txt"), "inet-token");
  EXPECT_TRUE(Eventually([&] {
    return ReadWholeFile(inet_web->log).find("10.99.2.20 - - ") != std::string::npos;
  })) << ReadWholeFile(inet_web->log);

  // Disabling the forward empties the chain again.
  OnEdge([&] { ASSERT_TRUE(pub_->Unpublish(kLan, 8080)); });
  EXPECT_EQ(Count(Listing(), "port-forward"), 0u) << Listing();
  EXPECT_EQ(Count(Listing(), "jump tavrolin_rules"), 2u);
}

TEST_F(PublishTest, RelaysCarryTcpAndUdpAndCloseWithTheirForward) {
  // A TCP echo service, a UDP echo service that reports each datagram's size, and a port that
  // swallows connection attempts.
  auto echo = net_.Spawn("lan", {"ncat", "-l", "-k", kLan, "7000", "-e", "/bin/cat"});
  ASSERT_TRUE(echo);
  auto udp = net_.Spawn("lan", {"python3", "-u", "-c",
                                "import socket\n"
                                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                "s.bind(('10.99.2.20', 5300))\n"
                                "while True:\n"
                                "    d, a = s.recvfrom(65535)\n"
                                "    print('got', len(d), flush=True)\n"
                                "    s.sendto(d, a)\n"});
  ASSERT_TRUE(udp);
  ASSERT_TRUE(
      net_.Run("lan", {"nft",
                       "add table inet swallow; add chain inet swallow input { type filter hook input "
                       "priority 0; }; add rule inet swallow input tcp dport 7001 drop"}));
  ASSERT_TRUE(Eventually([&] { return net_.Exec("lan", {"ss", "-Htln", "sport = :7000"}).out.size() > 0; }));
  ASSERT_TRUE(Eventually([&] {
    return net_.Exec("lan", {"ss", "-Huln", "sport = :5300"}).out.size() > 0;
  })) << ReadWholeFile(udp->log);

  emodels::Node node;
  node.IP = kLan;
  node.IPint = emodels::IPv4ToInt(kLan);
  node.Name = "lanbox";
  node.Forwards = {Fwd("web", 8080, "tcp", "proxy", 10081), Fwd("echo", 7000, "TCP", "Proxy", 10070),
                   Fwd("dns", 5300, "both", "proxy", 10053), Fwd("black hole", 7001, "tcp", "proxy", 10071),
                   Fwd("ssh", 22, "tcp", "proxy", 10022)};
  store_->SaveNode(node);
  StartPublisher();

  std::map<std::string, RelayInfo> relays;
  OnEdge([&] {
    for (const auto& r : pub_->ListRelays()) relays[r.key] = r;
  });
  EXPECT_EQ(relays.size(), 5u);  // the reserved port is refused, "both" gives two
  for (const char* key : {"10.99.1.1:10081,tcp", "10.99.1.1:10070,tcp", "10.99.1.1:10053,tcp",
                          "10.99.1.1:10053,udp", "10.99.1.1:10071,tcp"}) {
    EXPECT_TRUE(relays.count(key) && relays[key].active) << key;
  }
  EXPECT_EQ(Count(Listing(), "port-forward"), 0u);

  // The relays listen on the mesh address only: the LAN side, at the node's LAN address, finds
  // nothing there.
  EXPECT_EQ(net_.Exec("lan", {"ncat", "-z", "-w", "2", kEdgeLan, "10081"}).exit_code, 1);
  EXPECT_EQ(net_.Exec("client", {"ncat", "-z", "-w", "2", kEdgeWan, "10081"}).exit_code, 0);

  // TCP: a web page through the relay.
  EXPECT_EQ(Curl("client", "http://10.99.1.1:10081/token.txt"), "lan-token-6172");

  // UDP: a 3000-byte datagram reaches the service as its first 2048 bytes, and the echo comes
  // back from the published port.
  std::string sent(3000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::string reply;
  uint16_t reply_port = 0;
  ASSERT_TRUE(net_.InNetwork("client", [&] {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(10053);
    inet_pton(AF_INET, kEdgeWan, &to.sin_addr);
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::sendto(fd.get(), sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) reply.assign(buf, static_cast<size_t>(n));
    reply_port = ntohs(from.sin_port);
  }));
  EXPECT_EQ(reply.size(), 2048u);
  EXPECT_TRUE(reply == sent.substr(0, 2048));
  EXPECT_EQ(reply_port, 10053);
  EXPECT_NE(ReadWholeFile(udp->log).find("got 2048"), std::string::npos) << ReadWholeFile(udp->log);

  // TCP: the client's close reaches the LAN service, which ends its side too.
  {
    sys::UniqueFd c = ClientConnect(10070);
    ASSERT_TRUE(c);
    ASSERT_EQ(::send(c.get(), "hi", 2, MSG_NOSIGNAL), 2);
    char buf[8] = {};
    ASSERT_EQ(::recv(c.get(), buf, sizeof buf, 0), 2);
    EXPECT_EQ(Established(7000), 1u);
  }
  EXPECT_TRUE(Eventually([&] { return Established(7000) == 0; })) << "the upstream connection stayed open";
  OnEdge([&] { EXPECT_TRUE(Eventually([&] { return RelaySessions("10.99.1.1:10070,tcp") == 0; })); });

  // A target that never answers: the client is closed after the dial time-out.
  {
    sys::UniqueFd c = ClientConnect(10071);
    ASSERT_TRUE(c);
    char buf[8];
    EXPECT_EQ(::recv(c.get(), buf, sizeof buf, MSG_DONTWAIT), -1) << "closed before the dial gave up";
    EXPECT_EQ(::recv(c.get(), buf, sizeof buf, 0), 0) << "not closed after the dial time-out";
  }

  // Unpublishing closes the relay's open connections at both ends.
  sys::UniqueFd kept = ClientConnect(10070);
  ASSERT_TRUE(kept);
  ASSERT_EQ(::send(kept.get(), "x", 1, MSG_NOSIGNAL), 1);
  char one[1];
  ASSERT_EQ(::recv(kept.get(), one, 1, 0), 1);
  OnEdge([&] { ASSERT_TRUE(pub_->Unpublish(kLan, 7000)); });
  EXPECT_EQ(::recv(kept.get(), one, 1, 0), 0) << "the client connection stayed open";
  EXPECT_TRUE(Eventually([&] { return Established(7000) == 0; })) << "the upstream connection stayed open";
  EXPECT_EQ(net_.Exec("client", {"ncat", "-z", "-w", "2", kEdgeWan, "10070"}).exit_code, 1)
      << "the relay still listens";
  OnEdge([&] { EXPECT_EQ(pub_->ListRelays().size(), 4u); });
}

}  // namespace
}  // namespace tavrolin::forward
