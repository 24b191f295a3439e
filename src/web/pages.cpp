// The status and network pages.
#include <httplib.h>

#include <cstdio>

#include "logging/logging.h"
#include "netwk/netwk.h"
#include "util/text.h"
#include "web/form.h"
#include "web/site.h"
#include "web/view.h"

namespace tavrolin::web {

namespace log = logging;

std::vector<emodels::Forward> Site::Forwards() const {
  if (deps_.services.get_forwards) return deps_.services.get_forwards();
  std::vector<emodels::Forward> out;
  if (!deps_.store) return out;
  for (const auto& n : deps_.store->GetNodes()) {
    for (auto f : n.Forwards) {
      if (!f.Enabled || f.SourcePort <= 0) continue;
      f.Nodename = n.Name;
      out.push_back(std::move(f));
    }
  }
  return out;
}

namespace {

bool Running(const std::function<bool()>& f) {
  return f && f();
}

void ScannerStart(const EdgeServices& s, bool continuous) {
  if (!s.scanner_start) return;
  s.scanner_start(continuous);
  log::Debugf("Scanner is %v", Running(s.scanner_running));
}

void ScannerStop(const EdgeServices& s) {
  if (!s.scanner_stop) return;
  s.scanner_stop();
  log::Debugf("Scanner is %v", Running(s.scanner_running));
}

mustache::data ServiceView(const EdgeServices& s) {
  mustache::data d;
  d.set("ScannerRunning", Running(s.scanner_running));
  d.set("SocksRunning", Running(s.socks_running));
  d.set("MonitorRunning", Running(s.monitor_running));
  d.set("HasScanner", static_cast<bool>(s.scanner_start));
  d.set("HasSocks", static_cast<bool>(s.socks_start));
  d.set("HasMonitor", static_cast<bool>(s.monitor_manage));
  return d;
}

}  // namespace

void Site::ApplyScanField(const Form& form) {
  const auto& s = deps_.services;
  const bool want = form.Get("scan") == "true";
  const bool running = Running(s.scanner_running);
  if (want && !running) {
    ScannerStart(s, true);
  } else if (!want && running) {
    ScannerStop(s);
  }
}

void Site::Status(const httplib::Request& req, httplib::Response& res) {
  const auto& s = deps_.services;
  if (req.method == "POST") {
    const std::string action = Form::Of(req).Get("action");
    if (action == "scan-once") {
      ScannerStart(s, false);
    } else if (action == "scan-start") {
      ScannerStart(s, true);
    } else if (action == "scan-stop") {
      ScannerStop(s);
    } else if (action == "socks-start" && s.socks_start) {
      log::Debugf("Starting Socks");
      s.socks_start();
    } else if (action == "socks-stop" && s.socks_stop) {
      log::Debugf("Stopping Socks");
      s.socks_stop();
    } else if (action == "monitor-start" && s.monitor_manage) {
      std::printf("Starting Network Monitor\n");
      s.monitor_manage(true);
    } else if (action == "monitor-stop" && s.monitor_manage) {
      std::printf("Stopping Network Monitor\n");
      s.monitor_manage(false);
    }
    Redirect(res, "/status");
    return;
  }
  if (!ShowsPage(req)) return;
  const models::Config cfg = AgentConfig();
  const HostInfo host = Host();
  const auto now = deps_.now();
  mustache::data view = PageView(req);
  view.set("remoteip", SenderIP(req));
  view.set("Interface", host.Interface);
  view.set("LocalIP", host.IP);
  view.set("Macaddress", host.MAC);
  mustache::data wg;
  wg.set("LocalIP", cfg.Wireguard.LocalIP);
  wg.set("Macaddress", cfg.Wireguard.Macaddress.empty() ? host.MAC : cfg.Wireguard.Macaddress);
  wg.set("SecureIP", cfg.Wireguard.SecureIP);
  wg.set("PrivateDNS", cfg.Wireguard.PrivateDNS);
  wg.set("PublicIP", cfg.Wireguard.PublicIP);
  wg.set("PublicDNS", cfg.Wireguard.PublicDNS);
  view.set("Wireguard", wg);
  view.set("SecureIP", cfg.Wireguard.SecureIP);
  view.set("PrivateDNS", cfg.Wireguard.PrivateDNS);
  auto fwds = Forwards();
  view.set("Forwards", ForwardRows(fwds, cfg.Wireguard, now));
  view.set("HasForwards", !fwds.empty());
  view.set("Services", ServiceView(s));
  view.set("RemoteStatus", "TBD");
  view.set("RemoteActive", "TBD");
  RenderPage(res, "status.gohtml", std::move(view));
}

void Site::Network(const httplib::Request& req, httplib::Response& res) {
  const auto& s = deps_.services;
  if (req.method == "POST") {
    const Form form = Form::Of(req);
    ApplyScanField(form);
    const std::string action = form.Get("action");
    if (action == "add") {
      const std::string ip = util::TrimSpace(form.Get("newdevice"));
      const std::string network = util::TrimSpace(form.Get("network"));
      if (!emodels::IsIPv4Key(ip)) {
        std::printf("Error: newdevice must be a valid IPv4 address.\n");
      } else if (network.size() > kMaxNameLength || !ValidName(network)) {
        log::Debugf("network name refused: %q", network);
      } else if (deps_.store) {
        deps_.store->UpdateNode(ip, [&](emodels::Node& n) {
          if (n.Name.empty()) n.Name = "unknown";
          if (n.Hostname.empty()) n.Hostname = "unknown";
          if (n.Vendor.empty()) n.Vendor = "unknown";
          n.IP = ip;
          n.IPint = netwk::IPtoInt(ip);
          n.Network = network;
          return true;
        });
      }
    } else if (action == "scan-once") {
      ScannerStart(s, false);
    } else if (action == "scan-stop") {
      ScannerStop(s);
    }
    Redirect(res, "/network");
    return;
  }
  if (!ShowsPage(req)) return;
  const models::Config cfg = AgentConfig();
  const HostInfo host = Host();
  const auto now = deps_.now();
  mustache::data view = PageView(req);
  view.set("Tab", req.has_param("tab") ? req.get_param_value("tab") : std::string("0"));
  view.set("DefaultIP", host.IP);
  view.set("SecureIP", cfg.Wireguard.SecureIP);
  view.set("PrivateDNS", cfg.Wireguard.PrivateDNS);
  view.set("Services", ServiceView(s));
  auto fwds = Forwards();
  view.set("Forwards", ForwardRows(fwds, cfg.Wireguard, now));
  view.set("HasForwards", !fwds.empty());
  mustache::data networks{mustache::data::type::list};
  if (deps_.store) {
    for (const auto& net : deps_.store->GetNetworks()) {
      mustache::data nd;
      nd.set("Name", net.Name);
      mustache::data nodes{mustache::data::type::list};
      auto list = deps_.store->GetNodesByCIDR(net.NetIPMask);
      for (const auto& n : list) {
        mustache::data row;
        row.set("Name", n.Name);
        row.set("IP", n.IP);
        row.set("MAC", n.MAC);
        row.set("Vendor", n.Vendor);
        row.set("Updated", TimeText(n.Updated));
        row.set("Recent", util::Recent(n.Updated, now));
        mustache::data ports{mustache::data::type::list};
        for (const auto& f : n.Forwards) {
          mustache::data p;
          p.set("PortNum", std::to_string(f.PortNum));
          p.set("Active", std::find(kHighlightedPorts.begin(), kHighlightedPorts.end(), f.PortNum) !=
                              kHighlightedPorts.end());
          ports.push_back(p);
        }
        row.set("Ports", ports);
        nodes.push_back(row);
      }
      nd.set("Nodes", nodes);
      nd.set("HasNodes", !list.empty());
      networks.push_back(nd);
    }
  }
  view.set("Networks", networks);
  RenderPage(res, "network.gohtml", std::move(view));
}

}  // namespace tavrolin::web
