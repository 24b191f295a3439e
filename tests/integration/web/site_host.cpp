// The real edge site on a loopback port for the browser tests and the load benchmark, with a
// store in the directory given and a stand-in for the agent's sign-in (user "tech", password
// "tech-pass"). "--nodes N" adds N more hosts with a published port each. The settings pages
// keep the edge settings in memory and the monitor files and hosts file in the store directory;
// the service switches only flip flags, and the tools run for loopback destinations only.
// Prints "PORT n" once serving and runs until its standard input closes.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "diag/diag.h"
#include "emodels/monitor_files.h"
#include "emodels/store.h"
#include "web/server.h"
#include "web/site.h"

using namespace tavrolin;

namespace {

// Hosts 10.20.B.C, each with ssh found and http published on its own mesh port.
void AddHosts(emodels::Store& store, int count) {
  emodels::Network net;
  net.Name = net.NetIPMask = "10.20.0.0/16";
  net.NetIP = "10.20.0.0";
  store.SaveNetwork(net);
  for (int i = 0; i < count; ++i) {
    emodels::Node n;
    n.IP = "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    n.Name = n.Hostname = "host-" + std::to_string(i);
    n.IPint = emodels::IPv4ToInt(n.IP);
    n.Network = net.NetIPMask;
    n.Vendor = "Example Networks";
    n.Updated = timefmt::Now();
    for (int port : {22, 80}) {
      emodels::Forward f;
      f.Name = port == 22 ? "ssh" : "http";
      f.IP = n.IP;
      f.PortNum = port;
      f.Protocol = "tcp";
      f.Method = "proxy";
      f.Enabled = port == 80;
      f.SourcePort = port == 80 ? 10000 + i : 0;
      f.OpenAs = f.Enabled ? "http" : "";
      f.Command = f.Enabled ? "http://edge7.mesh:" + std::to_string(f.SourcePort) : "";
      n.Forwards.push_back(f);
    }
    store.SaveNode(n);
  }
}

// The edge settings the pages edit and the service switches, in memory.
struct EdgeState {
  std::mutex mu;
  emodels::EdgeConfig cfg;
  std::atomic<bool> scanner{false}, socks{false}, monitor{false};
};

// What the settings and tools pages need besides the store.
void AddSettingsDeps(web::SiteDeps& d, const std::string& dir, EdgeState& edge,
                     emodels::MonitorFiles& monitor, diag::Diagnostics& diags) {
  d.edge_config = [&edge] {
    std::lock_guard lock(edge.mu);
    return edge.cfg;
  };
  d.edge_update = [&edge](const std::function<void(emodels::EdgeConfig&)>& change) -> Status {
    std::lock_guard lock(edge.mu);
    change(edge.cfg);
    return {};
  };
  d.monitor_files = &monitor;
  d.local_net = [] { return web::LocalNetInfo{"192.168.1.5/24", "192.168.1.1", "192.168.1.1"}; };
  d.network_facts = [] {
    web::NetworkFacts f;
    f.AllIfs = {{"lo", "127.0.0.1/8", "ipv4"}, {"eth0", "192.168.1.5/24", "ipv4"}};
    f.DefaultInterface = "eth0";
    f.LocalIPs = {{"eth0", "192.168.1.5/24", "ipv4"}};
    return f;
  };
  d.hosts_file = dir + "/hosts";
  std::ofstream(d.hosts_file) << "127.0.0.1\tlocalhost\n127.0.1.1\tedge-lab\n";

  auto& s = d.services;
  s.scanner_running = [&edge] { return edge.scanner.load(); };
  s.scanner_start = [&edge](bool) { edge.scanner = true; };
  s.scanner_stop = [&edge] { edge.scanner = false; };
  s.socks_running = [&edge] { return edge.socks.load(); };
  s.socks_start = [&edge] { edge.socks = true; };
  s.socks_stop = [&edge] { edge.socks = false; };
  s.monitor_running = [&edge] { return edge.monitor.load(); };
  s.monitor_manage = [&edge](bool on) { edge.monitor = on; };
  s.plug_okay = [] { return true; };
  s.plug_program = [] { return true; };
  s.plug_reboot = [] {};
  s.tool_stream = [&diags](const std::string& action,
                           const std::string& dest) -> Result<std::unique_ptr<diag::LineStream>> {
    // Nothing from a test may leave the machine.
    if (dest.rfind("127.", 0) != 0) return Error("this test site runs tools against loopback only");
    if (action == "ping") return diags.PingStream(dest);
    if (action == "trace") return diags.TraceStream(dest);
    return Error("no speed test on this test site");
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--nodes")) {
    std::fprintf(stderr, "usage: %s STORE_DIR [--nodes N]\n", argv[0]);
    return 2;
  }
  auto store = std::make_unique<emodels::Store>(argv[1]);
  if (!store->Init().ok()) return 1;
  emodels::Network net;
  net.Name = net.NetIPMask = "192.168.1.0/24";
  net.NetIP = "192.168.1.0";
  store->SaveNetwork(net);
  emodels::Node cam;
  cam.Name = "<script>alert(1)</script>";
  cam.Hostname = "cam.lan";
  cam.IP = "192.168.1.20";
  cam.IPint = emodels::IPv4ToInt(cam.IP);
  cam.Network = net.NetIPMask;
  cam.MAC = "02:00:00:00:00:20";
  cam.Vendor = "Example Cameras";
  cam.Updated = timefmt::Now();
  emodels::Forward web;
  web.Name = "http";
  web.IP = cam.IP;
  web.PortNum = 80;
  web.Protocol = "tcp";
  web.Method = "forward";
  web.Enabled = true;
  web.SourcePort = 10080;
  web.OpenAs = "http";
  web.Command = "http://edge7.mesh:10080";
  cam.Forwards.push_back(web);
  store->SaveNode(cam);
  if (argc == 4) AddHosts(*store, std::atoi(argv[3]));

  web::SiteDeps d;
  d.login = [](const std::string& u, const std::string& p) -> Result<bool> {
    if (u == "tech" && p == "tech-pass") return true;
    return Error("user lacks the role Tech");
  };
  d.agent_config = [] {
    models::Config c;
    c.AccountID = "acct-lab";  // enrolled: sign-in is open
    c.ConfigServer = "http://127.0.0.1:9/";
    c.Wireguard.SecureIP = "100.64.0.7";
    c.Wireguard.PrivateDNS = "edge7.mesh";
    c.Wireguard.LocalIP = "192.168.1.5";
    c.Wireguard.PublicIP = "198.51.100.7";
    return c;
  };
  EdgeState edge;
  emodels::MonitorFiles monitor(std::string(argv[1]) + "/monitor-cfg.json",
                                std::string(argv[1]) + "/monitor-log.json");
  monitor.ChangeLog([](emodels::MonitorLog& l) {
    l.Status = "Active";
    l.Log = {"2026-01-05 10:00:00 internet down, power cycled SmartPlug",
             "2026-01-05 10:06:00 internet back"};
  });
  diag::Diagnostics diags(sys::DefaultRunner());
  AddSettingsDeps(d, argv[1], edge, monitor, diags);
  d.store = store.get();
  d.hostname = [] { return "edge-lab"; };
  d.host = [] { return web::HostInfo{"eth0", "192.168.1.5", "02:00:00:00:00:05"}; };
  d.session_key = std::string(32, 's');
  d.login_burst = 50;  // every browser test signs in from 127.0.0.1
  auto site = std::make_shared<web::Site>(std::move(d));
  site->BuildTemplates();
  web::WebServerInst server(site, "127.0.0.1", "0");
  server.ManageServer(true);
  if (!server.Running()) return 1;
  std::cout << "PORT " << server.BoundPort() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.ManageServer(false);
  return 0;
}
