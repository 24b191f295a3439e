// The relay host's enable and disable sequences, its nftables batch, routes and reports,
// against a fake runner and a fake nftables handle.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fileutil.h"
#include "nftables/nftables.h"
#include "relay/relay.h"
#include "support/fake_nft.h"
#include "support/fake_process_runner.h"
#include "support/temp_dir.h"

namespace tavrolin::relay {
namespace {

using ::testing::ElementsAre;
using testing::FakeNft;
using testing::FakeProcessRunner;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

sys::ProcessResult Exit(int code, std::string out = "") {
  sys::ProcessResult r;
  r.exit_code = code;
  r.out = out;
  r.combined = out;
  return r;
}

// A host with nftables installed and running, forwarding off until sysctl -w turns it on.
struct Host {
  Host() {
    runner.Otherwise([this](const sys::Command& c) {
      std::string line = FakeProcessRunner::Join(c.argv);
      if (line == "sysctl net.ipv4.ip_forward") {
        return Exit(0, std::string("net.ipv4.ip_forward = ") + (forwarding ? "1" : "0") + "\n");
      }
      if (line == "sysctl -w net.ipv4.ip_forward=1") forwarding = true;
      if (line == "sysctl -w net.ipv4.ip_forward=0") forwarding = false;
      if (line == "systemctl is-active nftables")
        return Exit(running ? 0 : 3, running ? "active\n" : "inactive\n");
      if (line == "systemctl start nftables") {
        running = start_ok;
        return Exit(start_ok ? 0 : 1);
      }
      if (line == "nft --version") return Exit(installed ? 0 : 127, "nftables v1.0.6\n");
      if (line == "nft -c -f /etc/nftables.conf") return Exit(config_valid ? 0 : 1);
      return Exit(0);
    });
  }
  RelayHost Make() {
    RelayHost host(runner, nft, out, [this]() -> Result<std::string> {
      if (default_iface.empty()) return Error("interface name not found in command output");
      return default_iface;
    });
    host.set_state_dir(state.path() + "/run");
    return host;
  }
  std::vector<std::string> Calls() { return runner.calls(); }

  TempDir state{"tav-relay"};
  FakeProcessRunner runner;
  FakeNft nft;
  std::ostringstream out;
  bool forwarding = false, running = true, installed = true, config_valid = true, start_ok = true;
  std::string default_iface = "eth1";
};

TEST(RelayHostBatch, TablesChainsAndRulesInOneTransaction) {
  Host h;
  auto cmds = h.Make().NatMasqForwardCommands("100.127.130.5/18");
  ASSERT_TRUE(cmds.ok()) << cmds.error().message();
  EXPECT_EQ(
      cmds.value(),
      "add table ip tavrolin_nat\n"
      "add chain ip tavrolin_nat postrouting { type nat hook postrouting priority 100; }\n"
      "add rule ip tavrolin_nat postrouting ip saddr & 255.255.192.0 == 100.127.128.0 masquerade\n"
      "add table ip tavrolin_forward\n"
      "add chain ip tavrolin_forward forward { type filter hook forward priority -300; policy accept; }\n"
      "add rule ip tavrolin_forward forward ip saddr & 255.255.192.0 == 100.127.128.0 oifname \"eth1\" "
      "accept\n"
      "add rule ip tavrolin_forward forward iifname \"twg0\" oifname \"eth1\" accept\n"
      "add rule ip tavrolin_forward forward iifname \"eth1\" oifname \"twg0\" accept\n");
}

TEST(RelayHostBatch, OtherMeshKeepsTheFixedAddressOfRuleTwo) {
  Host h;
  auto cmds = h.Make().NatMasqForwardCommands("10.20.0.0/16");
  ASSERT_TRUE(cmds.ok());
  EXPECT_THAT(cmds.value(), HasSubstr("postrouting ip saddr & 255.255.0.0 == 10.20.0.0 masquerade"));
  EXPECT_THAT(cmds.value(), HasSubstr("forward ip saddr & 255.255.0.0 == 100.127.128.0 oifname"));
}

TEST(RelayHostBatch, NoOrUnsafeDefaultInterfaceMatchesNothing) {
  for (std::string iface : {"", "eth\"0 accept; drop", "a/b"}) {
    Host h;
    h.default_iface = iface;
    auto cmds = h.Make().NatMasqForwardCommands("100.127.128.0/18");
    ASSERT_TRUE(cmds.ok());
    EXPECT_THAT(cmds.value(), HasSubstr("iifname \"twg0\" oifname \"/\" accept")) << iface;
    EXPECT_THAT(cmds.value(), HasSubstr("iifname \"/\" oifname \"twg0\" accept")) << iface;
    EXPECT_THAT(cmds.value(), Not(HasSubstr("drop"))) << iface;
  }
}

TEST(RelayHostBatch, BadMeshCreatesNothing) {
  for (std::string mesh : {"", "100.127.128.0", "fd00::/64", "100.127.128.0/40", "garbage/18"}) {
    Host h;
    Status s = h.Make().SetupNatMasqForward(mesh);
    ASSERT_FALSE(s.ok()) << mesh;
    EXPECT_EQ(s.error().message(), "invalid CIDR address: " + mesh);
    EXPECT_EQ(h.out.str(), "Error: invalid CIDR address: " + mesh + "\n");
    EXPECT_TRUE(h.nft.batches.empty());
  }
}

TEST(RelayEnable, FullSequenceThenSecondEnableStopsAtOnce) {
  Host h;
  RelayHost r = h.Make();
  r.RelayEnableLinux("100.127.128.0/18");
  EXPECT_TRUE(h.forwarding);
  EXPECT_EQ(h.nft.tables, (std::set<std::string>{"ip tavrolin_forward", "ip tavrolin_nat"}));
  std::vector<std::string> expected = {"sysctl net.ipv4.ip_forward", "sysctl -w net.ipv4.ip_forward=1",
                                       "sysctl net.ipv4.ip_forward", "nft --version",
                                       "systemctl is-active nftables"};
  EXPECT_EQ(h.Calls(), expected);
  ASSERT_EQ(h.nft.batches.size(), 3u);  // list, list again, the set-up
  EXPECT_THAT(h.nft.batches[2], HasSubstr("masquerade"));

  h.runner.ClearCalls();
  r.RelayEnableLinux("100.127.128.0/18");
  EXPECT_TRUE(h.Calls().empty());
  EXPECT_EQ(h.nft.batches.size(), 4u);  // one listing only
}

TEST(RelayEnable, StoppedServiceWithValidConfigIsStarted) {
  Host h;
  h.running = false;
  h.Make().RelayEnableLinux("100.127.128.0/18");
  auto calls = h.Calls();
  EXPECT_THAT(calls, ::testing::IsSupersetOf({"nft -c -f /etc/nftables.conf", "systemctl start nftables"}));
  EXPECT_EQ(h.nft.tables.size(), 2u);
}

struct StopCase {
  std::string name;
  std::function<void(Host&)> arrange;
  bool forwarding_after;
};

TEST(RelayEnable, FailedPreconditionsChangeNothingInNftables) {
  const std::vector<StopCase> cases = {
      {"NotInstalled", [](Host& h) { h.installed = false; }, true},
      {"StoppedWithInvalidConfig",
       [](Host& h) {
         h.running = false;
         h.config_valid = false;
       },
       true},
      {"StartFails",
       [](Host& h) {
         h.running = false;
         h.start_ok = false;
       },
       true},
      {"ForwardingUnreadable",
       [](Host& h) { h.runner.On("sysctl net.ipv4.ip_forward", Exit(255, "sysctl: cannot stat\n")); }, false},
  };
  for (const auto& tc : cases) {
    Host h;
    tc.arrange(h);
    h.Make().RelayEnableLinux("100.127.128.0/18");
    EXPECT_TRUE(h.nft.tables.empty()) << tc.name;
    EXPECT_EQ(h.forwarding, tc.forwarding_after) << tc.name;
  }
  Host invalid;
  invalid.running = false;
  invalid.config_valid = false;
  invalid.Make().RelayEnableLinux("100.127.128.0/18");
  EXPECT_EQ(invalid.out.str(), "Error checking nftables config: exit status 1\n");
}

TEST(RelayEnable, FailedBatchLeavesNothingAndNextEnableRetries) {
  Host h;
  // Fail the set-up batch only: listings succeed.
  struct FailSetup final : sys::Nft {
    FakeNft& inner;
    bool failed = false;
    explicit FailSetup(FakeNft& n) : inner(n) {}
    Result<std::string> Run(const std::string& c, bool json) override {
      if (c != "list tables" && !failed) {
        failed = true;
        return Error("Error: Could not process rule: No such file or directory");
      }
      return inner.Run(c, json);
    }
  } failing(h.nft);
  RelayHost rf(h.runner, failing, h.out, [] { return Result<std::string>(std::string("eth1")); });
  rf.RelayEnableLinux("100.127.128.0/18");
  EXPECT_TRUE(h.nft.tables.empty());
  rf.RelayEnableLinux("100.127.128.0/18");
  EXPECT_EQ(h.nft.tables.size(), 2u);
}

TEST(RelayDisable, RemovesBothTablesAndTurnsForwardingOff) {
  Host h;
  RelayHost r = h.Make();
  r.RelayEnableLinux("100.127.128.0/18");
  h.nft.tables.insert("inet filter");  // someone else's table stays
  h.runner.ClearCalls();
  r.RelayDisableLinux();
  EXPECT_FALSE(h.forwarding);
  EXPECT_EQ(h.nft.tables, (std::set<std::string>{"inet filter"}));
  EXPECT_EQ(h.nft.batches.back(), "delete table ip tavrolin_nat\ndelete table ip tavrolin_forward\n");
  EXPECT_EQ(h.Calls(),
            (std::vector<std::string>{"sysctl net.ipv4.ip_forward", "sysctl -w net.ipv4.ip_forward=0",
                                      "sysctl net.ipv4.ip_forward"}));
  // Nothing to undo: the listing only.
  h.runner.ClearCalls();
  r.RelayDisableLinux();
  EXPECT_TRUE(h.Calls().empty());
}

// The command line enables and disables in processes of its own, and the agent's sync enables
// too: what the enable found must reach a later disable through another object.
TEST(RelayDisable, ForwardingGoesBackToWhatTheEnableFound) {
  struct Case {
    const char* name;
    bool on_before;
    bool stale_note;  // a note left from an earlier enable
    bool nat_after;   // the edge node's publishing made its "ip nat" table meanwhile
    bool on_after;
  };
  const Case cases[] = {
      {"off before: off again", false, false, false, false},
      {"on before (publishing switched it on at start): left on", true, false, false, true},
      {"on before, with a note from an earlier enable: left on", true, true, false, true},
      {"off before, but publishing now needs it: left on", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.forwarding = c.on_before;
    {
      RelayHost stale = h.Make();
      if (c.stale_note) {
        ASSERT_TRUE(fileutil::MkdirAll(h.state.path() + "/run", 0755));
        ASSERT_TRUE(fileutil::WriteFileAtomic(stale.ForwardingNotePath(), "1\n", 0644));
      }
    }
    h.Make().RelayEnableLinux("100.127.128.0/18");
    EXPECT_TRUE(h.forwarding);
    if (c.nat_after) h.nft.tables.insert("ip nat");
    RelayHost later = h.Make();
    later.RelayDisableLinux();
    EXPECT_EQ(h.forwarding, c.on_after);
    EXPECT_FALSE(h.nft.tables.count("ip tavrolin_nat"));
    // The note is gone, so a host whose forwarding someone else switches on later keeps it.
    EXPECT_FALSE(fileutil::Exists(later.ForwardingNotePath()));
  }
}

TEST(RelayDisable, NoNoteWrittenMeansForwardingIsLeftOn) {
  Host h;
  RelayHost r = h.Make();
  // A state folder that cannot be made (a file in its way): the note cannot be written.
  ASSERT_TRUE(fileutil::WriteFileAtomic(h.state.path() + "/run", "x", 0600));
  r.RelayEnableLinux("100.127.128.0/18");
  EXPECT_TRUE(h.forwarding);
  r.RelayDisableLinux();
  EXPECT_TRUE(h.forwarding);
  EXPECT_TRUE(h.nft.tables.empty());
}

TEST(SetupRelay, StoresFlagTellsAgentThenSwitchesTheHost) {
  Host h;
  RelayHost r = h.Make();
  models::Config c;
  c.Wireguard.AllowedIPs = "100.127.128.0/18";
  std::vector<bool> sent;
  auto send = [&](bool on) {
    sent.push_back(on);
    return Status(Error("agent not running"));  // only logged: the host is still switched
  };
  SetupRelay(c, true, send, r);
  EXPECT_TRUE(c.Wireguard.RelayHost);
  EXPECT_EQ(h.nft.tables.size(), 2u);
  EXPECT_TRUE(h.forwarding);
  SetupRelay(c, false, send, r);
  EXPECT_FALSE(c.Wireguard.RelayHost);
  EXPECT_TRUE(h.nft.tables.empty());
  EXPECT_FALSE(h.forwarding);
  EXPECT_EQ(sent, (std::vector<bool>{true, false}));
}

TEST(RelayHostChecks, ConfiguredMeansTheNatTableOfFamilyIp) {
  Host h;
  RelayHost r = h.Make();
  h.nft.tables = {"inet tavrolin_nat", "ip tavrolin_forward"};
  EXPECT_FALSE(r.IsNatMasqConfigured());
  h.nft.tables.insert("ip tavrolin_nat");
  EXPECT_TRUE(r.IsNatMasqConfigured());
  h.nft.fail_next = true;
  EXPECT_FALSE(r.IsNatMasqConfigured());
  EXPECT_EQ(h.out.str(), "Error: Error: Could not process rule: Operation not permitted\n");
}

TEST(RelayHostChecks, StatusReport) {
  Host h;
  h.forwarding = true;
  h.Make().ShowRelayStatus();
  EXPECT_EQ(h.out.str(),
            "Relay Enabled:  true\nIP Forwarding Enabled:  true\nNftables Installed:  true\nNftables "
            "Running:  true\n");

  Host stopped;
  stopped.forwarding = true;
  stopped.running = false;
  stopped.Make().ShowRelayStatus();
  EXPECT_EQ(stopped.out.str(),
            "Relay Enabled:  false\nIP Forwarding Enabled:  true\nNftables Installed:  true\nNftables "
            "Running:  false\n");

  Host broken;
  broken.runner.On("sysctl net.ipv4.ip_forward", Exit(1));
  EXPECT_FALSE(broken.Make().IsRelayEnabled());
  EXPECT_EQ(broken.out.str(), "Error checking IP forwarding:  exit status 1\n");
}

TEST(RelayHostChecks, RunningMeansExactlyActive) {
  Host h;
  h.runner.On("systemctl is-active nftables", Exit(0, "  active \n"));
  EXPECT_TRUE(h.Make().IsNftablesRunning());
  Host r2;
  r2.runner.On("systemctl is-active nftables", Exit(0, "activating\n"));
  EXPECT_FALSE(r2.Make().IsNftablesRunning());
}

TEST(Routes, AllowedIPsOfHubAndPeers) {
  models::Config c;
  EXPECT_TRUE(GetAllAllowedIPs(c).empty());
  models::Peer p;
  p.AllowedIPs = "100.127.128.0/18, 10.1.0.0/16";
  c.Wireguard.Peers = {p};
  EXPECT_TRUE(GetAllAllowedIPs(c).empty());  // no hub: nothing
  models::Peer hub;
  hub.AllowedIPs = "100.127.128.0/18,10.9.0.0/16";
  models::Peer empty;
  models::Peer two;
  two.AllowedIPs = "100.127.128.7/32,192.168.5.0/24";
  c.Wireguard.Servers = {hub, two};
  c.Wireguard.Peers = {p, empty, two};
  EXPECT_THAT(GetAllAllowedIPs(c), ElementsAre("100.127.128.0/18,10.9.0.0/16", "100.127.128.0/18",
                                               " 10.1.0.0/16", "", "100.127.128.7/32", "192.168.5.0/24"));
}

TEST(Routes, LastAssignmentOfASubnetDecides) {
  auto c = PlanRelayRoutes({{"gw1", "a", "10.1.0.0/16", true},
                            {"gw1", "b", "10.2.0.0/16", false},
                            {"gw1", "c", "10.3.0.0/16", true},
                            {"gw1", "a", "10.1.0.0/16", false},
                            {"gw1", "c", "10.3.0.0/16", true}});
  EXPECT_THAT(c.ensure, ElementsAre("10.3.0.0/16"));
  EXPECT_THAT(c.remove, ElementsAre("10.1.0.0/16", "10.2.0.0/16"));
}

TEST(NftablesCommands, RulesChainsAndTables) {
  FakeProcessRunner runner;
  runner.OnOutput(
      "nft list chain ip nat tavrolin_rules",
      "table ip nat {\n\tchain tavrolin_rules {\n\t\ttcp dport 8080 dnat to 192.168.1.5:80\n\t}\n}\n");
  EXPECT_TRUE(nftables::RuleExists("nat", "tavrolin_rules", "tcp dport 8080 dnat to 192.168.1.5:80", runner));
  nftables::CreateRule("nat", "tavrolin_rules", "tcp dport 8080 dnat to 192.168.1.5:80", runner);
  nftables::CreateRule("nat", "tavrolin_rules", "udp dport 53 dnat to 192.168.1.6:53", runner);
  EXPECT_THAT(runner.calls(),
              ElementsAre("nft list chain ip nat tavrolin_rules", "nft list chain ip nat tavrolin_rules",
                          "nft list chain ip nat tavrolin_rules",
                          "nft add rule ip nat tavrolin_rules udp dport 53 dnat to 192.168.1.6:53"));
  // A failing listing's output still counts.
  FakeProcessRunner failing;
  failing.On("nft list chain ip nat x", Exit(1, "Error: No such file or directory; rule-text here\n"));
  EXPECT_TRUE(nftables::RuleExists("nat", "x", "rule-text", failing));

  FakeProcessRunner tables;
  tables.On("nft list table ip nat", Exit(1));
  nftables::CreateTable("nat", tables);
  nftables::CreateChain("nat", "prerouting { type nat hook prerouting priority -100; }", tables);
  EXPECT_THAT(tables.calls(),
              ElementsAre("nft list table ip nat", "nft create table ip nat",
                          "nft list chain ip nat prerouting { type nat hook prerouting priority -100; }",
                          "nft add chain ip nat prerouting { type nat hook prerouting priority -100; }"));
  // The chain argument reached nft as one word.
  ASSERT_EQ(tables.calls().size(), 4u);
}

TEST(NftablesCommands, KernelModulesNeedAllFour) {
  const std::string cmd = "bash -c lsmod | awk '{print $1}' | grep nft_";
  FakeProcessRunner three;
  three.OnOutput(cmd, "nft_nat\nnft_masq\nnft_chain_nat\n");
  EXPECT_FALSE(nftables::HasKernelNFTables(three));
  FakeProcessRunner all;
  all.OnOutput(cmd, "nft_log\nnft_nat\nnft_masq\nnft_chain_nat\nnft_ct\n");
  EXPECT_TRUE(nftables::HasKernelNFTables(all));
  FakeProcessRunner prefix;  // whole lines only
  prefix.OnOutput(cmd, "nft_nat\nnft_masq\nnft_chain_nat\nnft_log_extra\n");
  EXPECT_FALSE(nftables::HasKernelNFTables(prefix));
  FakeProcessRunner none;
  none.On(cmd, Exit(1));
  EXPECT_FALSE(nftables::HasKernelNFTables(none));
}

TEST(NftablesCommands, ServiceChecks) {
  FakeProcessRunner up;
  EXPECT_TRUE(nftables::IsNftablesRunning(up));
  EXPECT_TRUE(nftables::EnableAndStartNftables(up).ok());
  EXPECT_THAT(up.calls(),
              ElementsAre("systemctl is-active --quiet nftables", "systemctl enable --now nftables"));
  FakeProcessRunner down;
  down.On("systemctl is-active --quiet nftables", Exit(3));
  down.On("systemctl enable --now nftables", Exit(1));
  EXPECT_FALSE(nftables::IsNftablesRunning(down));
  Status s = nftables::EnableAndStartNftables(down);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "exit status 1");
}

}  // namespace
}  // namespace tavrolin::relay
