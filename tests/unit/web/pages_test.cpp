// Request-level tests of the status, network and host pages against a store in a temporary
// directory.
#include <string>
#include <vector>

#include "site_fixture.h"
#include "web/view.h"

namespace tavrolin::web {
namespace {

emodels::Node ScannedNode(const std::string& ip, const std::string& name) {
  emodels::Node n;
  n.Name = name;
  n.Hostname = name;
  n.IP = ip;
  n.IPint = emodels::IPv4ToInt(ip);
  n.Network = "192.168.1.0/24";
  n.MAC = "02:00:00:00:00:20";
  n.Vendor = "Example Networks Incorporated International";
  for (int port : {22, 80}) {
    emodels::Forward f;
    f.Name = port == 22 ? "ssh" : "http";
    f.IP = ip;
    f.PortNum = port;
    f.Protocol = "tcp";
    n.Forwards.push_back(f);
  }
  return n;
}

void AddNetwork(emodels::Store& store) {
  emodels::Network net;
  net.Name = "192.168.1.0/24";
  net.NetIPMask = "192.168.1.0/24";
  net.NetIP = "192.168.1.0";
  store.SaveNetwork(net);
}

class PagesTest : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    AddNetwork(*store_);
  }
};

TEST_F(PagesTest, MarkupInNamesFromTheLanShowsAsText) {
  auto n = ScannedNode("192.168.1.20", "<script>alert(1)</script>");
  n.Vendor = "\"><img src=x onerror=alert(2)>";
  n.Forwards[1].Enabled = true;
  n.Forwards[1].SourcePort = 10001;
  n.Forwards[1].Name = "<b>web</b>";
  store_->SaveNode(n);
  Start();
  cookie_ = SignIn();
  for (const char* page : {"/status", "/network", "/forward/192.168.1.20"}) {
    auto r = GetPage(page);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << page;
    EXPECT_EQ(r->body.find("<script>alert(1)"), std::string::npos) << page;
    EXPECT_EQ(r->body.find("<img src=x"), std::string::npos) << page;
    EXPECT_EQ(r->body.find("<b>web</b>"), std::string::npos) << page;
    EXPECT_NE(r->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << page;
  }
}

TEST_F(PagesTest, StatusPageShowsAddressesActiveForwardsAndTheSender) {
  auto n = ScannedNode("192.168.1.20", "camera");
  n.Forwards[0].Enabled = true;
  n.Forwards[0].SourcePort = 10022;
  n.Forwards[0].OpenAs = "ssh";
  n.Forwards[0].Command = "ssh -p 10022 username@100.64.0.7";
  n.Forwards[1].Enabled = true;
  n.Forwards[1].SourcePort = 10080;
  n.Forwards[1].OpenAs = "https";
  n.Forwards[1].Command = "https://edge7.mesh:10080";
  store_->SaveNode(n);
  store_->SaveNode(ScannedNode("192.168.1.21", "printer"));  // nothing enabled
  Start();
  cookie_ = SignIn();
  auto r = GetPage("/status");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::string& b = r->body;
  for (const char* want : {"Device: Edge Box", "Local IP", "Secure IP", "Public IP", "100.64.0.7",
                           "edge7.mesh", "Local Network Devices", "href=\"/network\">Manage Devices",
                           "100.64.0.7:10022 <i class=\"bi bi-arrow-right\"></i> 192.168.1.20:22",
                           "<code>ssh -p 10022 username@100.64.0.7</code>",
                           "<a href=\"https://edge7.mesh:10080\" target=\"_blank\"",
                           "data-copy=\"https://edge7.mesh:10080\"", "You are connecting from 127.0.0.1"}) {
    EXPECT_NE(b.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(b.find("printer"), std::string::npos);
  EXPECT_EQ(b.find("No port forwards configured yet."), std::string::npos);
}

TEST_F(PagesTest, StatusActionsSwitchTheServices) {
  SiteDeps d = Deps();
  std::vector<std::string> calls;
  std::mutex mu;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  };
  d.services.scanner_running = [] { return false; };
  d.services.scanner_start = [&](bool continuous) { note(continuous ? "scan-continuous" : "scan-once"); };
  d.services.scanner_stop = [&] { note("scan-stop"); };
  d.services.socks_start = [&] { note("socks-start"); };
  d.services.socks_stop = [&] { note("socks-stop"); };
  d.services.monitor_manage = [&](bool on) { note(on ? "monitor-on" : "monitor-off"); };
  Start(std::move(d));
  cookie_ = SignIn();
  auto empty = GetPage("/status");
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->body.find("No port forwards configured yet."), std::string::npos);
  for (const char* action : {"scan-once", "scan-start", "scan-stop", "socks-start", "socks-stop",
                             "monitor-start", "monitor-stop", "unknown"}) {
    auto r = PostForm("/status", std::string("action=") + action);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/status");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"scan-once", "scan-continuous", "scan-stop", "socks-start",
                                             "socks-stop", "monitor-on", "monitor-off"}));
}

TEST_F(PagesTest, NetworkPageListsHostsPerNetworkAndAddsDevices) {
  store_->SaveNode(ScannedNode("192.168.1.20", "camera"));
  SiteDeps d = Deps();
  std::atomic<bool> scanning{true};
  std::vector<std::string> calls;
  d.services.scanner_running = [&] { return scanning.load(); };
  d.services.scanner_start = [&](bool c) { calls.push_back(c ? "start-continuous" : "start-once"); };
  d.services.scanner_stop = [&] {
    calls.push_back("stop");
    scanning = false;
  };
  Start(std::move(d));
  cookie_ = SignIn();
  auto r = GetPage("/network");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  for (const char* want :
       {"Port Forwarding", "Active Forwards", "href=\"/network/config\">Manage Networks",
        "Network Scan Results for 192.168.1.0/24", "name=\"newdevice\" maxlength=\"15\"",
        "placeholder=\"Add device\"", "value=\"scan-stop\">Scanning", "<b class=\"node-name\">camera</b>",
        "Example Networks Incor...", "<b>192.168.1.20</b>", ">22</span>", ">80</span>"}) {
    EXPECT_NE(r->body.find(want), std::string::npos) << want;
  }

  // Invalid addresses store nothing; the form has no "scan" value, so the scanner stops first.
  for (const char* bad : {"300.1.1.1", "192.168.1", "1.2.3.4/24", "../../etc"}) {
    auto p = PostForm("/network", std::string("action=add&network=192.168.1.0%2F24&newdevice=") + bad);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 303);
    EXPECT_EQ(p->get_header_value("Location"), "/network");
  }
  EXPECT_EQ(store_->GetNodes().size(), 1u);
  EXPECT_EQ(calls, std::vector<std::string>{"stop"});

  auto add = PostForm("/network", "action=add&network=192.168.1.0%2F24&newdevice=+192.168.1.30+");
  ASSERT_TRUE(add);
  emodels::Node added = store_->GetNode("192.168.1.30");
  EXPECT_EQ(added.IP, "192.168.1.30");
  EXPECT_EQ(added.Name, "unknown");
  EXPECT_EQ(added.Hostname, "unknown");
  EXPECT_EQ(added.Vendor, "unknown");
  EXPECT_EQ(added.Network, "192.168.1.0/24");
  EXPECT_EQ(added.IPint, emodels::IPv4ToInt("192.168.1.30"));

  auto once = PostForm("/network", "action=scan-once");
  ASSERT_TRUE(once);
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "start-once"}));
  auto page = GetPage("/network");
  EXPECT_NE(page->body.find("value=\"scan-once\">Scan Now"), std::string::npos);
}

TEST_F(PagesTest, HostPageAddsPortsAndSavesRows) {
  store_->SaveNode(ScannedNode("192.168.1.20", "camera"));
  Start();
  cookie_ = SignIn();
  auto page = GetPage("/forward/192.168.1.20");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  for (const char* want :
       {"Node: camera", "Device Name (friendly)", "name=\"notes\"", "Discovered Ports",
        "name=\"newport\" maxlength=\"5\"", "<input type=\"hidden\" name=\"index\" value=\"1\">",
        "name=\"srcport\" value=\"10000\"", "name=\"srcport\" value=\"10001\"",
        "<option value=\"ssh\" selected>ssh</option>", "Are you sure you want to delete this Device?"}) {
    EXPECT_NE(page->body.find(want), std::string::npos) << want;
  }

  // Bad port numbers change nothing.
  for (const char* bad : {"abc", "0", "65536", "-5"}) {
    auto r = PostForm("/forward/192.168.1.20", std::string("action=add&newport=") + bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/forward/192.168.1.20");
  }
  EXPECT_EQ(store_->GetNode("192.168.1.20").Forwards.size(), 2u);

  const std::string rows =
      "&name=Front+camera&notes=door"
      "&index=0&fwdname=ssh&srcport=10022&protocol=tcp&method=forward&openas=ssh"
      "&index=1&fwdname=web&srcport=10005&protocol=both&method=proxy&openas=https&enable=1";
  auto add = PostForm("/forward/192.168.1.20", "action=add-port&newport=8000" + rows);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->status, 303);
  EXPECT_EQ(add->get_header_value("Location"), "/forward/192.168.1.20");
  emodels::Node n = store_->GetNode("192.168.1.20");
  ASSERT_EQ(n.Forwards.size(), 3u);
  EXPECT_EQ(n.Name, "Front camera");
  EXPECT_EQ(n.Notes, "door");
  EXPECT_FALSE(n.Forwards[0].Enabled);
  EXPECT_EQ(n.Forwards[0].SourcePort, 0);  // not enabled: no mesh port
  EXPECT_TRUE(n.Forwards[1].Enabled);
  EXPECT_EQ(n.Forwards[1].SourcePort, 10005);
  EXPECT_EQ(n.Forwards[1].Protocol, "both");
  EXPECT_EQ(n.Forwards[1].Method, "proxy");
  EXPECT_EQ(n.Forwards[1].Command, "https://edge7.mesh:10005");
  EXPECT_EQ(n.Forwards[2].PortNum, 8000);
  EXPECT_FALSE(n.Forwards[2].Enabled);
  EXPECT_EQ(n.Forwards[2].Protocol, "tcp");
  EXPECT_EQ(n.Forwards[2].SourceIP, "0.0.0.0");
  EXPECT_EQ(setups_.load(), 1);

  // Adding the same port again adds nothing but still applies the rows.
  auto again = PostForm("/forward/192.168.1.20",
                        "action=add&newport=8000" + rows +
                            "&index=2&fwdname=alt&srcport=1&protocol=tcp&method=forward&openas=");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 303) << again->body;
  EXPECT_EQ(store_->GetNode("192.168.1.20").Forwards.size(), 3u);
  EXPECT_EQ(store_->GetNode("192.168.1.20").Forwards[2].Name, "alt");

  // Save goes back to the network page; the status page now shows the active forward.
  auto save = PostForm("/forward/192.168.1.20", "action=save" + rows);
  ASSERT_TRUE(save);
  EXPECT_EQ(save->get_header_value("Location"), "/network");
  auto status = GetPage("/status");
  EXPECT_NE(status->body.find("100.64.0.7:10005"), std::string::npos);
}

TEST_F(PagesTest, HostPageRefusesMalformedFormsAndAddresses) {
  store_->SaveNode(ScannedNode("192.168.1.20", "camera"));
  Start();
  cookie_ = SignIn();
  const emodels::Node before = store_->GetNode("192.168.1.20");
  struct Bad {
    std::string body;
    int status;
  };
  const std::string row0 = "&index=0&fwdname=a&srcport=1&protocol=tcp&method=forward&openas=";
  const std::string row1 = "&index=1&fwdname=b&srcport=2&protocol=tcp&method=forward&openas=";
  const std::vector<Bad> bad = {
      {"action=update&name=x" + row0 + row1 +
           "&index=2&fwdname=c&srcport=3&protocol=tcp&method=forward&openas=",
       400},
      {"action=update&name=x&index=0&index=1&fwdname=a&srcport=1&protocol=tcp&method=forward&openas=", 400},
      {"action=update&name=x&index=0&fwdname=a&srcport=1&protocol=icmp&method=forward&openas=", 400},
      {"action=update&name=x&index=0&fwdname=a&srcport=1&protocol=tcp&method=exec&openas=", 400},
      {"action=update&name=x&index=0&fwdname=a&srcport=1&protocol=tcp&method=forward&openas=javascript", 400},
      {"action=update&name=" + std::string(100, 'n') + row0, 400},
      {"action=update&name=a%0Db" + row0, 400},
  };
  for (const auto& b : bad) {
    auto r = PostForm("/forward/192.168.1.20", b.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, b.status) << b.body;
  }
  EXPECT_EQ(store_->GetNode("192.168.1.20"), before);
  EXPECT_EQ(setups_.load(), 0);

  for (const char* path : {"/forward/300.1.1.1", "/forward/abc", "/forward/192.168.1.020"}) {
    auto r = GetPage(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  // A host with no record: the page is empty and saving stores nothing.
  auto empty = GetPage("/forward/192.168.1.99");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  auto save = PostForm("/forward/192.168.1.99", "action=update&name=ghost");
  ASSERT_TRUE(save);
  EXPECT_EQ(store_->GetNode("192.168.1.99").IP, "");
}

TEST_F(PagesTest, EnabledRowsNeedAPortTheNodeMayPublishOn) {
  store_->SaveNode(ScannedNode("192.168.1.20", "camera"));
  SiteDeps d = Deps();
  d.services.check_source_port = [](int port) -> Status {
    if (port == 22) return Error("port 22 is used by the node (ssh)");
    return Ok();
  };
  Start(std::move(d));
  cookie_ = SignIn();
  const emodels::Node before = store_->GetNode("192.168.1.20");
  auto refused =
      PostForm("/forward/192.168.1.20",
               "action=update&name=camera&index=0&fwdname=ssh&srcport=22&protocol=tcp&method=forward"
               "&openas=ssh&enable=0");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_NE(refused->body.find("port 22 is used by the node (ssh)"), std::string::npos);
  EXPECT_EQ(store_->GetNode("192.168.1.20"), before);
  // The same port on a row that is not enabled is not published, so it passes.
  auto kept = PostForm(
      "/forward/192.168.1.20",
      "action=update&name=camera&index=0&fwdname=ssh&srcport=22&protocol=tcp&method=forward&openas=ssh");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 303);
  EXPECT_EQ(store_->GetNode("192.168.1.20").Forwards[0].SourcePort, 0);
}

TEST_F(PagesTest, DeletingAHostRemovesItAndReappliesTheRules) {
  store_->SaveNode(ScannedNode("192.168.1.20", "camera"));
  Start();
  cookie_ = SignIn();
  auto r = PostForm("/forward/192.168.1.20", "action=delete");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/");
  EXPECT_EQ(store_->GetNode("192.168.1.20").IP, "");
  EXPECT_EQ(setups_.load(), 1);
}

TEST(Commands, EachHandleAsGivesItsLinkOrCommand) {
  models::Wireguard wg;
  wg.SecureIP = "100.64.0.7";
  wg.PrivateDNS = "edge7.mesh";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp", "ftp://edge7.mesh:10005"},
      {"ssh", "ssh -p 10005 username@100.64.0.7"},
      {"http", "http://edge7.mesh:10005"},
      {"https", "https://edge7.mesh:10005"},
      {"rtsp", "rtsp://user:pass@edge7.mesh:10005/profile"},
      {"rtsps", "rtsps://user:pass@edge7.mesh:10005/profile"},
      {"ffplay", "ffplay -rtsp_transport tcp -i rtsp://admin:4321@100.64.0.7:10005/StdCh1"},
      {"rdp", ""},
      {"", ""},
      {"gopher", ""},
  };
  for (const auto& [as, want] : cases) {
    emodels::Forward f;
    f.OpenAs = as;
    f.SourcePort = 10005;
    EXPECT_EQ(CalcCommand(f, wg), want) << as;
  }
}

}  // namespace
}  // namespace tavrolin::web
