// The device store: record text, numeric order, the CIDR filter, free proxy ports, key checks
// and read-change-write of one node from several tasks.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "emodels/monitor_files.h"
#include "emodels/store.h"
#include "support/files.h"

namespace tavrolin::emodels {
namespace {

using testing::ReadWholeFile;

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("store-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    store_ = std::make_unique<Store>((dir_ / "data").string());
    ASSERT_TRUE(store_->Init().ok());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Node NodeAt(const std::string& ip, const std::string& net = "192.168.1.0/24") {
    Node n;
    n.IP = ip;
    n.Name = "host-" + ip;
    n.IPint = IPv4ToInt(ip);
    n.Network = net;
    return n;
  }
  std::vector<std::string> Files(const std::string& sub) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / sub)) out.push_back(e.path().string());
    return out;
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, NodeRecordIsTabIndentedWithoutTrailingNewlineAndReadsBack) {
  Node n = NodeAt("192.168.1.20");
  n.MAC = "28:6f:b9:01:02:03";
  n.Ports.push_back(
      {"ssh", 22, "tcp", false, "", 0, "ssh", "", "", timefmt::Time(std::chrono::seconds(1700000000))});
  store_->SaveNode(n);
  const std::string text = ReadWholeFile((dir_ / "data/nodes/192.168.1.20.json").string());
  EXPECT_EQ(text.rfind("{\n\t\"Name\": \"host-192.168.1.20\",\n\t\"Hostname\": \"\",", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\t\"Forwards\": null,"), std::string::npos);
  EXPECT_NE(text.find("\t\"ProxyMap\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"Created\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(text.find("\t\t\t\"PortNum\": 22,"), std::string::npos);
  EXPECT_EQ(store_->GetNode("192.168.1.20"), n);
}

TEST_F(StoreTest, ListsAreInNumericAddressOrder) {
  for (const char* ip : {"192.168.1.10", "192.168.1.9", "192.168.0.1", "10.0.0.1"})
    store_->SaveNode(NodeAt(ip));
  std::vector<std::string> got;
  for (const auto& n : store_->GetNodes()) got.push_back(n.IP);
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1", "192.168.0.1", "192.168.1.9", "192.168.1.10"}));

  for (const char* ip : {"192.168.10.0", "192.168.9.0", "10.1.0.0"}) {
    Network net;
    net.NetIP = ip;
    net.IPint = IPv4ToInt(ip);
    store_->SaveNetwork(net);
  }
  std::vector<std::string> nets;
  for (const auto& n : store_->GetNetworks()) nets.push_back(n.NetIP);
  EXPECT_EQ(nets, (std::vector<std::string>{"10.1.0.0", "192.168.9.0", "192.168.10.0"}));
  EXPECT_EQ(store_->FindNetwork("192.168.9.0").NetIP, "192.168.9.0");
  EXPECT_EQ(store_->FindNetwork("192.168.99.0").NetIP, "");
}

TEST_F(StoreTest, CidrFilterMatchesTheNetworkTextExactly) {
  store_->SaveNode(NodeAt("192.168.1.5", "192.168.1.0/24"));
  store_->SaveNode(NodeAt("192.168.1.6", "192.168.1.0/25"));
  store_->SaveNode(NodeAt("192.168.1.4", "192.168.1.0/24"));
  std::vector<std::string> got;
  for (const auto& n : store_->GetNodesByCIDR("192.168.1.0/24")) got.push_back(n.IP);
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.4", "192.168.1.5"}));
}

TEST_F(StoreTest, FreeProxyPortsLeaveOutOnlyEnabledPortsInUse) {
  struct Case {
    const char* name;
    std::vector<Forward> forwards;
    std::vector<Port> ports;
    size_t count;
    int first;
    bool has_10000;
  };
  auto fwd = [](bool enabled, int source) {
    Forward f;
    f.Enabled = enabled;
    f.SourcePort = source;
    return f;
  };
  auto port = [](bool enabled, int source) {
    Port p;
    p.Enabled = enabled;
    p.SourcePort = source;
    return p;
  };
  const std::vector<Case> cases = {
      {"nothing published", {}, {}, 1001, 10000, true},
      {"enabled forward on 10000", {fwd(true, 10000)}, {}, 1000, 10001, false},
      {"disabled forward with a port", {fwd(false, 10000)}, {}, 1001, 10000, true},
      {"enabled forward without a port", {fwd(true, 0)}, {}, 1001, 10000, true},
      {"enabled port on 10500", {}, {port(true, 10500)}, 1000, 10000, true},
      {"the same port twice", {fwd(true, 10000)}, {port(true, 10000)}, 1000, 10001, false},
  };
  for (const auto& c : cases) {
    Node n = NodeAt("192.168.1.30");
    n.Forwards = c.forwards;
    n.Ports = c.ports;
    store_->SaveNode(n);
    auto free = store_->GetAvailablePorts(10000, 1000);
    EXPECT_EQ(free.size(), c.count) << c.name;
    ASSERT_FALSE(free.empty()) << c.name;
    EXPECT_EQ(free.front(), c.first) << c.name;
    EXPECT_EQ(free.back(), 11000) << c.name;
    EXPECT_EQ(std::find(free.begin(), free.end(), 10000) != free.end(), c.has_10000) << c.name;
    EXPECT_TRUE(std::is_sorted(free.begin(), free.end())) << c.name;
  }
  EXPECT_EQ(store_->GetAvailablePorts(65530, 1000).back(), 65535) << "never past the last port";
}

TEST_F(StoreTest, KeysThatAreNotAddressesNeverBecomePaths) {
  std::ofstream(dir_ / "victim.json") << "keep";
  for (const std::string key : {"", "../victim", "../../victim", "1.2.3", "01.2.3.4", "1.2.3.4 ",
                                "1.2.3.4/../x", "nodes", "256.1.1.1"}) {
    store_->SaveNode(NodeAt(key));
    store_->DeleteNode(key);
    store_->DeleteNetwork(key);
    EXPECT_EQ(store_->GetNode(key).IP, "") << key;
  }
  EXPECT_TRUE(Files("data/nodes").empty());
  EXPECT_EQ(ReadWholeFile((dir_ / "victim.json").string()), "keep");
  EXPECT_TRUE(fs::is_directory(dir_ / "data/nodes"));

  // A missing record reads as an empty one; saving it unchanged writes nothing.
  Node missing = store_->GetNode("192.168.1.77");
  EXPECT_EQ(missing.IP, "");
  store_->SaveNode(missing);
  EXPECT_TRUE(Files("data/nodes").empty());
  store_->DeleteNode("192.168.1.77");  // only logged

  store_->SaveNode(NodeAt("192.168.1.78"));
  store_->DeleteNode("192.168.1.78");
  EXPECT_TRUE(Files("data/nodes").empty());
}

TEST_F(StoreTest, BrokenRecordStillListsItsDecodedPart) {
  store_->SaveNode(NodeAt("192.168.1.2"));
  std::ofstream(dir_ / "data/nodes/192.168.1.3.json")
      << R"({"IP": "192.168.1.3", "IPint": 3232235779, "Ports": 5})";
  std::ofstream(dir_ / "data/nodes/192.168.1.4.json") << "not json";
  auto nodes = store_->GetNodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].IP, "") << "undecodable record sorts first with IPint 0";
  EXPECT_EQ(nodes[1].IP, "192.168.1.2");
  EXPECT_EQ(nodes[2].IP, "192.168.1.3");
}

TEST_F(StoreTest, ChangesToOneNodeFromSeveralTasksAreAllKept) {
  store_->SaveNode(NodeAt("192.168.1.50"));
  auto add = [&](int base) {
    for (int i = 0; i < 50; ++i) {
      store_->UpdateNode("192.168.1.50", [&](Node& n) {
        Port p;
        p.PortNum = base + i;
        n.Ports.push_back(p);
        return true;
      });
    }
  };
  { std::jthread a(add, 1000), b(add, 2000); }
  EXPECT_EQ(store_->GetNode("192.168.1.50").Ports.size(), 100u);
}

TEST(MonitorFiles, MissingFilesAreCreatedWithDefaultsAndBrokenOnesReadAsDefaults) {
  fs::path dir = fs::path(::testing::TempDir()) / ("monfiles-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  MonitorFiles files((dir / "monitor-cfg.json").string(), (dir / "monitor-log.json").string());
  MonitorConfig c = files.GetMonitor();
  EXPECT_EQ(c.Name, "SmartPlug");
  EXPECT_EQ(c.TargetIP, "8.8.8.8");
  EXPECT_EQ(c.ErrorLimit, 3);
  EXPECT_EQ(c.PollTime, 30);
  EXPECT_EQ(c.OffTime, 10);
  EXPECT_EQ(c.BootTime, 300);
  EXPECT_TRUE(fs::exists(dir / "monitor-cfg.json"));
  MonitorLog l = files.GetMonitorLog();
  EXPECT_EQ(l.Status, "Inactive");
  EXPECT_EQ(l.ErrorCount, 0);
  EXPECT_NE(ReadWholeFile((dir / "monitor-log.json").string()).find("\"Log\": null"), std::string::npos);

  std::ofstream(dir / "monitor-cfg.json") << R"({"PlugIP": "10.0.0.9", "PollTime": 2})";
  c = files.GetMonitor();
  EXPECT_EQ(c.PlugIP, "10.0.0.9");
  EXPECT_EQ(c.PollTime, 2);
  EXPECT_EQ(c.BootTime, 300);

  std::ofstream(dir / "monitor-log.json") << "{broken";
  l = files.GetMonitorLog();
  EXPECT_EQ(l.Status, "Inactive");
  files.ChangeLog([](MonitorLog& x) { x.Log.push_back("a"); });
  EXPECT_EQ(files.GetMonitorLog().Log, std::vector<std::string>{"a"});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrolin::emodels
