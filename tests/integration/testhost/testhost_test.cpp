// Test hosts keep their identities apart, reach each other over a switch and carry a
// wireguard-go tunnel.
#include "support/testhost.h"
#include "support/files.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrolin::testing {
namespace {

using ::testing::HasSubstr;

class TestHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_WITHOUT_TESTHOSTS();
    ASSERT_TRUE(net_.AddHost("a", {.hostname = "alpha", .guid = "guid-of-alpha"}));
    ASSERT_TRUE(net_.AddHost("b", {.hostname = "beta"}));
    auto da = net_.Link("a", "sw", "10.99.1.1/24");
    ASSERT_TRUE(da) << da.error().message();
    EXPECT_EQ(*da, "eth0");
    auto db = net_.Link("b", "sw", "10.99.1.2/24");
    ASSERT_TRUE(db) << db.error().message();
  }

  std::string Out(const std::string& host, std::vector<std::string> argv) {
    auto r = net_.Run(host, std::move(argv));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : "";
  }

  TestNet net_;
};

TEST_F(TestHostTest, HostsHaveTheirOwnNamesAndIdentities) {
  EXPECT_EQ(Out("a", {"hostname"}), "alpha\n");
  EXPECT_EQ(Out("b", {"hostname"}), "beta\n");
  EXPECT_EQ(Out("a", {"cat", "/etc/system.guid"}), "guid-of-alpha");
  std::string guid_b = Out("b", {"cat", "/etc/system.guid"});
  EXPECT_EQ(guid_b.size(), 36u) << guid_b;
  // The file behind the host's /etc/system.guid is its state file, both ways.
  EXPECT_EQ(ReadWholeFile(net_.StateDir("b") + "/system.guid"), guid_b);
  Out("b", {"sh", "-c", "printf new-id > /etc/system.guid"});
  EXPECT_EQ(ReadWholeFile(net_.StateDir("b") + "/system.guid"), "new-id");
  EXPECT_THAT(Out("a", {"cat", "/etc/hosts"}), HasSubstr("alpha"));
  ASSERT_TRUE(net_.HostsEntry("a", "10.99.1.2", "beta"));
  EXPECT_THAT(Out("a", {"getent", "hosts", "beta"}), HasSubstr("10.99.1.2"));
  // Only this host's interfaces are visible, in ip and in sysfs.
  EXPECT_EQ(Out("a", {"ls", "/sys/class/net"}), "eth0\nlo\n");
}

TEST_F(TestHostTest, PrivatePathsStayInsideTheHost) {
  struct stat before {};
  bool existed = ::stat("/etc/tavrolin", &before) == 0;
  for (const char* dir : {"/etc/tavrolin", "/var/log/tavrolin", "/tmp", "/run/wireguard"}) {
    std::string file = std::string(dir) + "/written-by-test-host-a";
    Out("a", {"sh", "-c", "echo a > " + file});
    EXPECT_EQ(Out("a", {"cat", file}), "a\n");
    EXPECT_NE(::access(file.c_str(), F_OK), 0) << file << " leaked out of the test host";
    EXPECT_NE(net_.Exec("b", {"test", "-e", file}).exit_code, 0) << file << " leaked to host b";
  }
  // Creating the mount points did not create anything on the machine itself.
  EXPECT_EQ(::stat("/etc/tavrolin", &before) == 0, existed);
  EXPECT_EQ(Out("a", {"stat", "-c", "%a", "/etc/tavrolin"}), "755\n");
  EXPECT_EQ(Out("a", {"stat", "-c", "%a", "/tmp"}), "1777\n");
}

TEST_F(TestHostTest, HostsPingEachOther) {
  EXPECT_TRUE(net_.Run("a", {"ping", "-c", "1", "-W", "5", "10.99.1.2"}));
  EXPECT_TRUE(net_.Run("b", {"ping", "-c", "1", "-W", "5", "10.99.1.1"}));
  // Nothing outside the test hosts is reachable: there is no default route.
  EXPECT_EQ(Out("a", {"ip", "route", "show", "default"}), "");
}

TEST_F(TestHostTest, SpawnedProcessesEndWithTheirHost) {
  auto sp = net_.Spawn("a", {"sh", "-c", "hostname; exec sleep 600"});
  ASSERT_TRUE(sp) << sp.error().message();
  EXPECT_TRUE(Eventually([&] { return ReadWholeFile(sp->log) == "alpha\n"; }));
  EXPECT_EQ(::kill(sp->pid, 0), 0);
  EXPECT_TRUE(TestNet::Stop(sp->pid));
  EXPECT_NE(::kill(sp->pid, 0), 0);
}

TEST_F(TestHostTest, WireguardGoTunnelCarriesPings) {
  if (sys::LookPath("wireguard-go").empty() || sys::LookPath("wg").empty()) {
    GTEST_SKIP() << "wireguard-go and wg are needed";
  }
  std::string key_a = Out("a", {"wg", "genkey"});
  std::string key_b = Out("b", {"wg", "genkey"});
  auto pub = [&](const std::string& host, const std::string& key) {
    sys::Command cmd{{"nsenter", "--target", std::to_string(net_.HolderPid(host)), "--net", "wg", "pubkey"}};
    cmd.input = key;
    auto r = sys::DefaultRunner().Run(cmd);
    EXPECT_TRUE(r.ok()) << r.combined;
    return r.out.substr(0, r.out.find('\n'));
  };
  std::string pub_a = pub("a", key_a), pub_b = pub("b", key_b);
  struct Side {
    std::string host, key, peer, endpoint, addr, peer_addr;
  };
  for (const Side& s : {Side{"a", key_a, pub_b, "10.99.1.2:51820", "10.200.0.1/24", "10.200.0.2/32"},
                        Side{"b", key_b, pub_a, "10.99.1.1:51820", "10.200.0.2/24", "10.200.0.1/32"}}) {
    // Both hosts use the same interface name: their control sockets must not meet.
    Out(s.host, {"wireguard-go", "wg0"});
    Out(s.host, {"sh", "-c", "umask 077; printf '%s' \"$1\" > /tmp/key", "sh", s.key});
    Out(s.host, {"wg", "set", "wg0", "private-key", "/tmp/key", "listen-port", "51820", "peer", s.peer,
                 "endpoint", s.endpoint, "allowed-ips", s.peer_addr});
    Out(s.host, {"ip", "addr", "add", s.addr, "dev", "wg0"});
    Out(s.host, {"ip", "link", "set", "wg0", "up"});
  }
  EXPECT_THAT(Out("a", {"ls", "/run/wireguard"}), HasSubstr("wg0.sock"));
  EXPECT_NE(::access("/run/wireguard/wg0.sock", F_OK), 0);
  auto ping = net_.Run("a", {"ping", "-c", "3", "-W", "5", "10.200.0.2"});
  EXPECT_TRUE(ping) << ping.error().message();
  EXPECT_THAT(Out("b", {"wg", "show", "wg0", "latest-handshakes"}), HasSubstr(pub_a));
}

}  // namespace
}  // namespace tavrolin::testing
