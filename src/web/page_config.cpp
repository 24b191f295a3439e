// The local network settings page: static address or DHCP, stored for the next start.
#include <httplib.h>

#include <map>

#include "forward/etc_hosts.h"
#include "logging/logging.h"
#include "sys/wg_device.h"
#include "util/text.h"
#include "web/form.h"
#include "web/site.h"
#include "web/view.h"

namespace tavrolin::web {

namespace log = logging;

namespace {

using Errors = std::map<std::string, std::string>;

bool IsIP(const std::string& text) {
  return !text.empty() && text.find('/') == std::string::npos && sys::IpPrefix::Parse(text).has_value();
}

bool IsCIDR(const std::string& text) {
  return text.find('/') != std::string::npos && sys::IpPrefix::Parse(text).has_value();
}

Errors Validate(const emodels::LocalNetSettings& n) {
  Errors e;
  if (!IsCIDR(n.LocalIPn)) e["localipn"] = "That Static IP/Prefix is not valid";
  if (!IsIP(n.Gateway)) e["gateway"] = "That Gateway IP is not valid";
  if (!IsIP(n.DNS)) e["dns"] = "That DNS IP is not valid";
  return e;
}

mustache::data LocalNetView(const emodels::LocalNetSettings& n) {
  mustache::data d;
  d.set("Hostname", n.Hostname);
  d.set("IsStatic", n.IsStatic);
  d.set("LocalIPn", n.LocalIPn);
  d.set("Gateway", n.Gateway);
  d.set("DNS", n.DNS);
  return d;
}

mustache::data ErrorsView(const Errors& errors) {
  mustache::data d;
  mustache::data list{mustache::data::type::list};
  for (const auto& [key, msg] : errors) {
    d.set(key, msg);
    list.push_back(mustache::data(msg));
  }
  d.set("List", list);
  return d;
}

}  // namespace

void Site::LocalConfig(const httplib::Request& req, httplib::Response& res) {
  const LocalNetInfo net = deps_.local_net ? deps_.local_net() : LocalNetInfo{};
  const HostInfo host = Host();
  const std::string hostname = Hostname();
  emodels::EdgeConfig cfg = EdgeSettings();
  // What the page shows is also what a save starts from: the machine's name and, under DHCP,
  // the address it has now.
  cfg.LocalNet.Hostname = hostname;
  if (!cfg.LocalNet.IsStatic && cfg.LocalNet.LocalIPn.empty()) cfg.LocalNet.LocalIPn = net.CIDR;

  mustache::data view = PageView(req);
  view.set("Macaddress", host.MAC);
  view.set("Gateway", net.Gateway);
  view.set("DNS", net.DNS);
  view.set("LocalNet", LocalNetView(cfg.LocalNet));
  view.set("Config", LocalNetView(cfg.LocalNet));

  if (req.method == "POST") {
    const Form form = Form::Of(req);
    if (form.Get("action") != "save") {
      Redirect(res, "/status");
      return;
    }
    emodels::LocalNetSettings n = cfg.LocalNet;
    n.IsStatic = !util::TrimSpace(form.Get("isstatic")).empty();
    // The page has no name field; the machine's name stands when none is posted.
    if (form.Has("hostname")) n.Hostname = util::TrimSpace(form.Get("hostname"));
    if (n.IsStatic) {
      n.LocalIPn = util::TrimSpace(form.Get("localipn"));
      n.Gateway = util::TrimSpace(form.Get("gateway"));
      n.DNS = util::TrimSpace(form.Get("dns"));
    }
    const Errors errors = Validate(n);
    if (!errors.empty()) {
      view.set("LocalIP", n.LocalIPn);
      view.set("LocalNet", LocalNetView(n));
      view.set("Config", LocalNetView(n));
      view.set("Errors", ErrorsView(errors));
      view.set("HasErrors", true);
      RenderPage(res, "config.gohtml", std::move(view));
      return;
    }
    (void)forward::UpdateEtcHosts(hostname, deps_.hosts_file);  // logs its own failures
    if (deps_.edge_update) {
      auto st = deps_.edge_update([&](emodels::EdgeConfig& c) { c.LocalNet = n; });
      if (!st.ok()) log::Errorf("saving the local network settings: %v", st.error());
    }
    Redirect(res, "/status");
    return;
  }
  if (!ShowsPage(req)) return;
  log::Debugf("wasstatic=%v", cfg.LocalNet.IsStatic);
  view.set("LocalIP", net.CIDR);
  RenderPage(res, "config.gohtml", std::move(view));
}

}  // namespace tavrolin::web
