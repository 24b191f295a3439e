// Request-level tests of the network settings page: networks added and deleted, the scanner's
// switch and discovery.
#include <mutex>
#include <string>
#include <vector>

#include "site_fixture.h"

namespace tavrolin::web {
namespace {

emodels::Node NodeOn(const std::string& ip, const std::string& network) {
  emodels::Node n;
  n.Name = n.Hostname = "host-" + ip;
  n.IP = ip;
  n.IPint = emodels::IPv4ToInt(ip);
  n.Network = network;
  return n;
}

class NetworkConfigTest : public SiteTest {
 protected:
  void StartPage() {
    SiteDeps d = Deps();
    d.services.scanner_running = [this] { return scanning_.load(); };
    d.services.scanner_start = [this](bool continuous) {
      Note(continuous ? "scan-continuous" : "scan-once");
      scanning_ = true;
    };
    d.services.scanner_stop = [this] {
      Note("scan-stop");
      scanning_ = false;
    };
    d.services.scanner_discover = [this] { Note("discover"); };
    d.network_facts = [] {
      return NetworkFacts{{{"lo", "127.0.0.1/8", "loopback"}, {"eth0", "192.168.1.5/24", "primary"}},
                          "eth0",
                          {{"eth0", "192.168.1.5/24", "primary"}}};
    };
    StartSignedIn(std::move(d));
  }
  httplib::Result Post(const std::string& body) { return PostForm("/network/config", body); }
  std::vector<std::string> NetworkNames() {
    std::vector<std::string> out;
    for (const auto& n : store_->GetNetworks()) out.push_back(n.Name);
    return out;
  }

  std::atomic<bool> scanning_{false};
};

TEST_F(NetworkConfigTest, AddStoresTheNetworkWithHostBitsClearedOnce) {
  StartPage();
  auto r = Post("network-add=+192.168.2.7%2F24+&action=network-add");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/network/config");
  emodels::Network n = store_->FindNetwork("192.168.2.0");
  EXPECT_EQ(n.Name, "192.168.2.0/24");
  EXPECT_EQ(n.NetIPMask, "192.168.2.0/24");
  EXPECT_EQ(n.NetMask, 24);  // class-based
  EXPECT_EQ(n.IPint, emodels::IPv4ToInt("192.168.2.0"));
  EXPECT_EQ(n.Updated, timefmt::Time(std::chrono::seconds(clock_.load())));
  EXPECT_TRUE(n.IFname.empty() && n.HostIP.empty() && n.HostIPMask.empty());

  clock_ += 100;
  ASSERT_TRUE(Post("network-add=192.168.2.0%2F24&action=network-add"));
  EXPECT_EQ(store_->FindNetwork("192.168.2.0"), n) << "adding it again changes nothing";
  EXPECT_EQ(NetworkNames(), std::vector<std::string>{"192.168.2.0/24"});
}

TEST_F(NetworkConfigTest, MalformedAndTooWideNetworksAreRefusedWithAMessage) {
  struct Case {
    std::string value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0%2F8", "too large to scan"},
      {"0.0.0.0%2F0", "too large to scan"},
      {"172.16.0.0%2F15", "too large to scan"},
      {"10.1.2.3", "Please use IPv4 CIDR notation"},
      {"10.1.2.3%2F33", "Please use IPv4 CIDR notation"},
      {"fd00%3A%3A%2F64", "Please use IPv4 CIDR notation"},
      {"lan", "Please use IPv4 CIDR notation"},
      {"", "Please use IPv4 CIDR notation"},
  };
  StartPage();
  for (const auto& c : cases) {
    auto r = Post("action=network-add&network-add=" + c.value);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 303);
    const std::string to = r->get_header_value("Location");
    auto page = GetPage(to);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(c.message), std::string::npos) << c.value << " -> " << to;
  }
  EXPECT_TRUE(NetworkNames().empty());
  // The narrowest refusal boundary: /16 is taken.
  ASSERT_TRUE(Post("action=network-add&network-add=172.16.9.9%2F16"));
  EXPECT_EQ(NetworkNames(), std::vector<std::string>{"172.16.0.0/16"});
}

TEST_F(NetworkConfigTest, DeleteRemovesTheNetworkAndExactlyItsNodes) {
  emodels::Network net;
  net.Name = net.NetIPMask = "192.168.1.0/24";
  net.NetIP = "192.168.1.0";
  store_->SaveNetwork(net);
  store_->SaveNode(NodeOn("192.168.1.20", "192.168.1.0/24"));
  store_->SaveNode(NodeOn("192.168.1.21", "192.168.1.0/24"));
  store_->SaveNode(NodeOn("192.168.1.30", "192.168.1.0/25"));  // another network's text
  StartPage();
  // Not CIDR: nothing deleted.
  ASSERT_TRUE(Post("action=network-del&confirmeditem=192.168.1.0"));
  EXPECT_EQ(store_->GetNodes().size(), 3u);
  EXPECT_EQ(NetworkNames().size(), 1u);

  auto r = Post("action=network-del&confirmeditem=192.168.1.0%2F24");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_TRUE(NetworkNames().empty());
  auto left = store_->GetNodes();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].IP, "192.168.1.30");
}

TEST_F(NetworkConfigTest, ScanFieldThenActionDrivesTheScanner) {
  const std::vector<ActionCase> cases = {
      // The switch alone: on starts continuous scanning.
      {"scan=true", false, {"scan-continuous"}, "/network/config"},
      // Any form without "scan" stops a running scanner before its action.
      {"action=network-add&network-add=10.9.9.0%2F24", true, {"scan-stop"}, "/network/config"},
      {"action=network-discover", false, {"discover"}, "/network/config"},
      {"action=scan-start", false, {"scan-continuous"}, "/network/config"},
      {"action=scan-stop&scan=true", true, {"scan-stop"}, "/network/config"},
      {"action=close", false, {}, "/network"},
      {"action=alias-add&alias-add=x", false, {}, "/network/config"},
      {"action=alias-del&confirmeditem=x", false, {}, "/network/config"},
  };
  StartPage();
  CheckActions("/network/config", cases, [this](bool on) { scanning_ = on; });
}

TEST_F(NetworkConfigTest, PageListsNetworksInterfacesAndTheDeleteConfirmation) {
  emodels::Network net;
  net.Name = net.NetIPMask = "192.168.1.0/24";
  net.NetIP = "192.168.1.0";
  store_->SaveNetwork(net);
  StartPage();
  auto r = GetPage("/network/config");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  for (const char* want : {"Manage Networks", "Networks to Scan", "data-network=\"192.168.1.0/24\"",
                           "Discover Networks", "Other Networks", "Add Network",
                           "Are you sure you want to delete", "192.168.1.5/24", "value=\"network-del\""}) {
    EXPECT_NE(r->body.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace tavrolin::web
