// The scanner on a LAN of test hosts: real ping, nmap, resolver and ARP table in the edge host,
// real listeners on the LAN hosts, and stand-in cameras answering WS-Discovery on a second LAN.
#include <filesystem>

#include <gtest/gtest.h>

#include "emodels/store.h"
#include "scanner/lookup.h"
#include "scanner/oui_table.h"
#include "support/build_tree.h"
#include "support/files.h"
#include "support/testhost.h"

namespace tavrolin::scanner {
namespace {

using testing::ReadWholeFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Bin;
using testing::Eventually;
using testing::TestNet;

constexpr char kEdge[] = "10.99.61.1";
constexpr char kWeb[] = "10.99.61.2";    // http on 80
constexpr char kShell[] = "10.99.61.3";  // ssh on 22, something on 8000; a known vendor's MAC
constexpr char kQuiet[] = "10.99.61.4";  // ignores ping, listens on 80
constexpr char kLan[] = "10.99.61.0/28";
constexpr char kCams[] = "10.99.62.0/28";
constexpr char kCam[] = "10.99.62.10";           // answers with two service addresses
constexpr char kCamLinkLocal[] = "10.99.62.11";  // answers with a link-local address
constexpr char kCamBroken[] = "10.99.62.12";     // answers with broken XML
constexpr char kCamForeign[] = "10.99.62.13";    // gives an address on no network of the edge
constexpr char kVendorMac[] = "28:6f:b9:01:02:03";

class ScannerHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = Bin("tests/support/scan_driver/tav-scan-driver");
    camera_ = Bin("tests/support/fake_camera/tav-fake-camera");
    TAV_SKIP_UNLESS_HOST_TEST_READY({"nmap", "ping", "ncat"}, {driver_, camera_});
    // Under the build tree: visible inside the hosts, which have their own /tmp.
    dir_ = fs::path(TAVROLIN_BINARY_DIR) / "test-output" / ("scanner-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_ = std::make_unique<emodels::Store>((dir_ / "data").string());

    auto on28 = [](const char* ip) { return std::string(ip) + "/28"; };
    Status added = net_.AddHostsOn(
        "lan",
        {{"edge", on28(kEdge)}, {"web", on28(kWeb)}, {"shell", on28(kShell)}, {"quiet", on28(kQuiet)}});
    ASSERT_TRUE(added.ok()) << added.error().message();
    ASSERT_TRUE(net_.Link("edge", "cams", "10.99.62.1/28").ok());
    added = net_.AddHostsOn("cams", {{"cam", on28(kCam)},
                                     {"camll", on28(kCamLinkLocal)},
                                     {"cambad", on28(kCamBroken)},
                                     {"camfar", on28(kCamForeign)}});
    ASSERT_TRUE(added.ok()) << added.error().message();
    // Interfaces the scanner must pass over: a WireGuard-named link and a tunnel without a MAC.
    for (std::vector<std::string> cmd :
         {std::vector<std::string>{"ip", "link", "add", "wg0", "type", "veth", "peer", "name", "xv0"},
          {"ip", "addr", "add", "10.99.64.1/28", "dev", "wg0"},
          {"ip", "link", "set", "wg0", "up"},
          {"ip", "link", "set", "xv0", "up"},
          {"ip", "tuntap", "add", "dev", "tun7", "mode", "tun"},
          {"ip", "addr", "add", "10.99.65.1/28", "dev", "tun7"},
          {"ip", "link", "set", "tun7", "up"}}) {
      auto r = net_.Run("edge", cmd);
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    ASSERT_TRUE(net_.HostsEntry("edge", kWeb, "web.localdomain web").ok());
    ASSERT_TRUE(net_.HostsEntry("edge", kShell, "shell.lab.test.").ok());
    // Names for every live host: nmap looks each one up too, and without an answer it waits for
    // a name server that test hosts cannot reach.
    ASSERT_TRUE(net_.HostsEntry("edge", kEdge, "edge").ok());
    ASSERT_TRUE(net_.HostsEntry("edge", kQuiet, "quiet").ok());
    ASSERT_TRUE(net_.HostsEntry("edge", kCam, "gate-cam.localdomain").ok());

    ASSERT_TRUE(net_.Run("shell", {"ip", "link", "set", "eth0", "address", kVendorMac}).ok());
    ASSERT_TRUE(net_.Run("quiet", {"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"}).ok());
    Listen("web", 80);
    Listen("shell", 22);
    Listen("shell", 8000);
    Listen("quiet", 80);
    Listen("cam", 554);
    StartCamera(
        "cam", kCam,
        {"--xaddrs", std::string("http://") + kCam + ":80/onvif/device_service http://[fe80::5]/onvif"});
    StartCamera("camll", kCamLinkLocal, {"--xaddrs", "http://169.254.62.11/onvif/device_service"});
    StartCamera("cambad", kCamBroken, {"--malformed"});
    StartCamera("camfar", kCamForeign, {"--xaddrs", "http://10.99.99.9/onvif/device_service"});
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void Listen(const std::string& host, int port) {
    auto s = net_.Spawn(host, {"ncat", "-lk", "0.0.0.0", std::to_string(port)});
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(Eventually([&] {
      return net_.Exec(host, {"ncat", "-z", "127.0.0.1", std::to_string(port)}).ok();
    }));
  }
  void StartCamera(const std::string& host, const std::string& ip, std::vector<std::string> args) {
    std::vector<std::string> argv = {camera_, "--join", ip};
    argv.insert(argv.end(), args.begin(), args.end());
    auto s = net_.Spawn(host, argv);
    ASSERT_TRUE(s.ok()) << s.error().message();
    camera_logs_.push_back(s->log);
    ASSERT_TRUE(Eventually([&] { return ReadWholeFile(s->log).find("listening") != std::string::npos; }))
        << ReadWholeFile(s->log);
  }
  sys::ProcessResult Driver(std::vector<std::string> args) {
    std::vector<std::string> argv = {driver_, "--store", (dir_ / "data").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return net_.Exec("edge", argv, 120s);
  }
  sys::ProcessResult Pass() { return Driver({"--workers", "14", "--onvif", "once"}); }

  TestNet net_;
  fs::path dir_;
  std::string driver_, camera_;
  std::vector<std::string> camera_logs_;
  std::unique_ptr<emodels::Store> store_;
};

std::set<std::string> IPs(const std::vector<emodels::Node>& nodes) {
  std::set<std::string> out;
  for (const auto& n : nodes) out.insert(n.IP);
  return out;
}

std::vector<std::pair<int, std::string>> PortNames(const emodels::Node& n) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& p : n.Ports) out.emplace_back(p.PortNum, p.Name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ScannerHostTest, PassesOverALanStoreLiveHostsCamerasAndKeepTheOperatorsNames) {
  // Discovery finds both LANs, and neither the WireGuard-named link nor the tunnel.
  sys::ProcessResult found = Driver({"discover"});
  ASSERT_TRUE(found.ok()) << found.combined;
  EXPECT_NE(found.out.find(std::string("network ") + kLan + "\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find(std::string("network ") + kCams + "\n"), std::string::npos) << found.out;
  EXPECT_EQ(found.out.find("10.99.64."), std::string::npos) << found.out;
  EXPECT_EQ(found.out.find("10.99.65."), std::string::npos) << found.out;
  EXPECT_EQ(store_->FindNetwork("10.99.61.0").IFname, "eth0");
  EXPECT_EQ(store_->FindNetwork("10.99.62.0").IFname, "eth1");
  // The camera LAN is forgotten again: its hosts are reached only through camera discovery.
  store_->DeleteNetwork("10.99.62.0");

  sys::ProcessResult first = Pass();
  ASSERT_TRUE(first.ok()) << first.combined;
  const std::string log1 = first.combined;
  EXPECT_NE(log1.find("Scan completed in"), std::string::npos) << log1;
  EXPECT_NE(log1.find(std::string("Adding onvif IP to scan: ") + kCam + " " + kCams), std::string::npos)
      << log1;
  EXPECT_NE(log1.find("running false"), std::string::npos);

  std::vector<emodels::Node> nodes = store_->GetNodes();
  EXPECT_EQ(IPs(nodes), (std::set<std::string>{kEdge, kWeb, kShell, kCam})) << log1;

  const emodels::Node web = store_->GetNode(kWeb);
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.Hostname, "web");
  EXPECT_EQ(web.Network, kLan);
  EXPECT_EQ(web.MAC.size(), 17u) << web.MAC;
  EXPECT_EQ(PortNames(web), (std::vector<std::pair<int, std::string>>{{80, "http"}}));
  ASSERT_EQ(web.Forwards.size(), 1u);
  EXPECT_EQ(web.Forwards[0].Name, "http");
  EXPECT_FALSE(web.Forwards[0].Enabled);
  EXPECT_EQ(web.Forwards[0].SourceIP, "0.0.0.0");

  const emodels::Node shell = store_->GetNode(kShell);
  EXPECT_EQ(shell.Hostname, "shell.lab.test");
  EXPECT_EQ(shell.MAC, kVendorMac);
  EXPECT_EQ(shell.Vendor, LookupVendor(kVendorMac));
  // Without node_modules/oui-data (scripts/setup.sh) the table is empty and every vendor unknown.
  if (kOuiTableSize > 0) EXPECT_EQ(shell.Vendor, "Nokia Shanghai Bell Co., Ltd.");
  EXPECT_EQ(PortNames(shell), (std::vector<std::pair<int, std::string>>{{22, "ssh"}, {8000, "unknown"}}));
  EXPECT_EQ(shell.Forwards.size(), 2u);

  const emodels::Node cam = store_->GetNode(kCam);
  EXPECT_EQ(cam.Network, kCams);
  EXPECT_EQ(cam.Name, "gate-cam");
  EXPECT_EQ(PortNames(cam), (std::vector<std::pair<int, std::string>>{{554, "rtsp"}}));

  const emodels::Node self = store_->GetNode(kEdge);
  EXPECT_EQ(self.MAC.size(), 17u) << "the node's own address has its interface's MAC";
  EXPECT_TRUE(self.Ports.empty());

  // Every camera heard the probe; the link-local and the broken one were skipped.
  for (const auto& log : camera_logs_)
    EXPECT_NE(ReadWholeFile(log).find("probe from 10.99.62.1"), std::string::npos);
  EXPECT_EQ(log1.find("169.254.62.11 "), std::string::npos) << log1;
  EXPECT_NE(log1.find(std::string("reply from ") + kCamBroken), std::string::npos) << log1;
  EXPECT_NE(log1.find("Error: no suitable CIDR found for IP: 10.99.99.9"), std::string::npos) << log1;
  EXPECT_NE(log1.find("Error parsing URL: parse \"http://[fe80::5]/onvif\""), std::string::npos) << log1;
  EXPECT_TRUE(store_->GetNode(kCamLinkLocal).IP.empty());
  EXPECT_TRUE(store_->GetNode(kQuiet).IP.empty()) << "never answered ping: not stored";

  // The operator renames a host; the second pass keeps that and only moves times.
  store_->UpdateNode(kWeb, [](emodels::Node& n) {
    n.Name = "Intranet";
    return true;
  });
  const std::vector<emodels::Node> before = store_->GetNodes();
  sys::ProcessResult second = Pass();
  ASSERT_TRUE(second.ok()) << second.combined;
  std::vector<emodels::Node> after = store_->GetNodes();
  ASSERT_EQ(IPs(after), IPs(before)) << second.combined;
  for (size_t i = 0; i < after.size(); ++i) {
    emodels::Node a = after[i];
    const emodels::Node& b = before[i];
    EXPECT_GT(a.Updated, b.Updated) << a.IP;
    a.Updated = b.Updated;
    for (size_t k = 0; k < a.Ports.size() && k < b.Ports.size(); ++k) {
      EXPECT_GT(a.Ports[k].Updated, b.Ports[k].Updated) << a.IP;
      a.Ports[k].Updated = b.Ports[k].Updated;
    }
    for (size_t k = 0; k < a.Forwards.size() && k < b.Forwards.size(); ++k) {
      a.Forwards[k].Updated = b.Forwards[k].Updated;
    }
    EXPECT_EQ(a, b) << a.IP << ": a second pass changes nothing but times";
  }
  EXPECT_EQ(store_->GetNode(kWeb).Name, "Intranet");
}

}  // namespace
}  // namespace tavrolin::scanner
