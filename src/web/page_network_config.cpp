// The network settings page: which networks the scanner covers, and the scanner's switch.
#include <httplib.h>

#include <cstdio>
#include <optional>

#include "emodels/store.h"
#include "logging/logging.h"
#include "sys/wg_device.h"
#include "util/text.h"
#include "web/form.h"
#include "web/site.h"
#include "web/view.h"

namespace tavrolin::web {

namespace log = logging;

namespace {

// A scan walks every address of a network; wider ones would queue millions of hosts.
constexpr int kWidestScanPrefix = 16;

// An IPv4 network in CIDR notation with its host bits cleared ("192.168.2.7/24" as 192.168.2.0/24).
std::optional<sys::IpPrefix> ParseNetwork(const std::string& text) {
  if (text.find('/') == std::string::npos) return std::nullopt;
  auto p = sys::IpPrefix::Parse(text);
  if (!p || p->family != 2 /*AF_INET*/) return std::nullopt;
  const uint32_t mask = p->bits == 0 ? 0 : ~uint32_t{0} << (32 - p->bits);
  for (int i = 0; i < 4; ++i) p->addr[i] &= static_cast<uint8_t>(mask >> (24 - 8 * i));
  return p;
}

std::string Address(const sys::IpPrefix& p) {
  std::string s = p.ToString();
  return s.substr(0, s.find('/'));
}

mustache::data AddressList(const std::vector<InterfaceAddress>& list) {
  mustache::data out{mustache::data::type::list};
  for (const auto& a : list) {
    mustache::data d;
    d.set("Name", a.Name);
    d.set("CIDR", a.CIDR);
    d.set("Type", a.Type);
    out.push_back(d);
  }
  return out;
}

}  // namespace

void Site::NetworkConfig(const httplib::Request& req, httplib::Response& res) {
  const auto& s = deps_.services;
  if (req.method == "POST") {
    const Form form = Form::Of(req);
    ApplyScanField(form);
    const std::string action = form.Get("action");
    std::string to = "/network/config";
    if (action == "close") {
      to = "/network";
    } else if (action == "scan-start" && s.scanner_start) {
      s.scanner_start(true);
      log::Debugf("Scanner is %v", s.scanner_running && s.scanner_running());
    } else if (action == "scan-stop" && s.scanner_stop) {
      s.scanner_stop();
      log::Debugf("Scanner is %v", s.scanner_running && s.scanner_running());
    } else if (action == "network-add") {
      const std::string text = util::TrimSpace(form.Get("network-add"));
      auto net = ParseNetwork(text);
      if (!net) {
        log::Errorf("network-add: %q is not an IPv4 network in CIDR notation", text);
        to += "?msg=cidr";
      } else if (net->bits < kWidestScanPrefix) {
        log::Errorf("network-add: %s is wider than /%d", net->ToString(), kWidestScanPrefix);
        to += "?msg=wide";
      } else if (deps_.store) {
        const std::string cidr = net->ToString(), netip = Address(*net);
        emodels::Network n = deps_.store->FindNetwork(netip);
        log::Debugf("Adding network %v", n.Name.empty() ? cidr : n.Name);
        if (n.Name.empty()) {
          n.Name = n.NetIPMask = cidr;
          n.NetIP = netip;
          n.NetMask = emodels::ClassMask(netip);
          n.IPint = emodels::IPv4ToInt(netip);
          n.LastScan = n.Updated = deps_.now();
          deps_.store->SaveNetwork(n);
        }
      }
    } else if (action == "network-del") {
      auto net = ParseNetwork(util::TrimSpace(form.Get("confirmeditem")));
      if (net && deps_.store) {
        const std::string cidr = net->ToString();
        // Nodes first: a network gone with its nodes left would hide them from every page.
        for (const auto& node : deps_.store->GetNodesByCIDR(cidr)) deps_.store->DeleteNode(node.IP);
        deps_.store->DeleteNetwork(Address(*net));
      }
    } else if (action == "network-discover" && s.scanner_discover) {
      s.scanner_discover();
    } else if (action == "alias-add") {
      log::Debugf("Adding alias %v", form.Get("alias-add"));
    } else if (action == "alias-del") {
      log::Debugf("Deleting alias %v", form.Get("confirmeditem"));
    }
    Redirect(res, to);
    return;
  }
  if (!ShowsPage(req)) return;
  const NetworkFacts facts = deps_.network_facts ? deps_.network_facts() : NetworkFacts{};
  mustache::data view = PageView(req);
  mustache::data scanner;
  scanner.set("Running", s.scanner_running && s.scanner_running());
  view.set("NetworkScanner", scanner);
  mustache::data networks{mustache::data::type::list};
  if (deps_.store) {
    for (const auto& n : deps_.store->GetNetworks()) {
      mustache::data d;
      d.set("Name", n.Name);
      networks.push_back(d);
    }
  }
  view.set("Networks", networks);
  view.set("AllIfs", AddressList(facts.AllIfs));
  view.set("DefaultInterface", facts.DefaultInterface);
  view.set("LocalIPs", AddressList(facts.LocalIPs));
  view.set("LocalNetworks", AddressList(facts.LocalIPs));
  const std::string msg = req.has_param("msg") ? req.get_param_value("msg") : std::string();
  if (msg == "wide") {
    view.set("Message",
             "Networks wider than /16 are too large to scan; please add them in /16 or smaller parts.");
  } else if (msg == "cidr") {
    view.set("Message", "Please use IPv4 CIDR notation e.g. 192.168.2.0/24");
  }
  RenderPage(res, "network-config.gohtml", std::move(view));
}

}  // namespace tavrolin::web
