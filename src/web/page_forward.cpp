// The host page: a LAN host's name and notes, and the publishing rule of each of its ports.
#include <httplib.h>

#include <charconv>
#include <cstdio>

#include "forward/targets.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "scanner/lookup.h"
#include "util/text.h"
#include "web/form.h"
#include "web/site.h"
#include "web/view.h"

namespace tavrolin::web {

namespace log = logging;

namespace {

constexpr size_t kMaxNotes = 4096;

std::optional<long> ParseInt(const std::string& text) {
  long v = 0;
  const char* b = text.data();
  const char* e = text.data() + text.size();
  auto [end, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || end != e || text.empty()) return std::nullopt;
  return v;
}

bool OneOf(const std::string& v, std::initializer_list<const char*> list) {
  for (const char* s : list) {
    if (v == s) return true;
  }
  return false;
}

void BadRequest(httplib::Response& res, const std::string& why) {
  res.status = 400;
  res.set_content("Bad Request: " + why + "\n", "text/plain; charset=utf-8");
}

mustache::data Options(const std::vector<std::pair<std::string, std::string>>& opts,
                       const std::string& selected) {
  mustache::data list{mustache::data::type::list};
  for (const auto& [value, label] : opts) {
    mustache::data o;
    o.set("Value", value);
    o.set("Label", label);
    o.set("Selected", value == selected);
    list.push_back(o);
  }
  return list;
}

// The facts a published target is judged against, as the site knows them: the store's networks,
// the node's interface addresses and the agent's mesh.
forward::TargetPolicy PublishTargets(const SiteDeps& deps, const models::Config& cfg) {
  std::vector<std::string> own;
  if (deps.network_facts) {
    for (const auto& a : deps.network_facts().AllIfs) own.push_back(a.CIDR);
  }
  if (deps.host) own.push_back(deps.host().IP);
  if (!cfg.Wireguard.LocalIP.empty()) own.push_back(cfg.Wireguard.LocalIP);
  const auto networks = deps.store ? deps.store->GetNetworks() : std::vector<emodels::Network>{};
  return forward::MakeTargetPolicy(networks, own, cfg);
}

}  // namespace

void Site::Forward(const httplib::Request& req, httplib::Response& res) {
  const std::string ip = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
  if (!emodels::IsIPv4Key(ip) || !deps_.store) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  emodels::Store& store = *deps_.store;
  const std::string self = "/forward/" + ip;
  const models::Config cfg = AgentConfig();

  if (req.method == "POST") {
    const Form form = Form::Of(req);
    std::string action = form.Get("action");
    if (action.rfind("add-", 0) == 0) action = "add";
    if (action == "delete") {
      store.DeleteNode(ip);
      log::Debugf("Deleted: %v\n", ip);
      if (deps_.services.setup_forwards) deps_.services.setup_forwards();
      Redirect(res, "/");
      return;
    }
    if (action != "add" && action != "update" && action != "save") {
      Redirect(res, self);
      return;
    }
    std::optional<int> new_port;
    if (action == "add") {
      auto p = ParseInt(util::TrimSpace(form.Get("newport")));
      if (!p) {
        std::printf("Error: Port number must be a valid integer.\n");
      } else if (*p < 1 || *p > 65535) {
        std::printf("Error: Port number must be between 1 and 65535.\n");
      } else {
        new_port = static_cast<int>(*p);
      }
      if (!new_port) {
        Redirect(res, self);
        return;
      }
    }
    const std::string name = form.Get("name");
    const std::string notes = form.Get("notes");
    const auto index = form.Values("index");
    const auto fwdname = form.Values("fwdname");
    const auto openas = form.Values("openas");
    const auto protocol = form.Values("protocol");
    const auto method = form.Values("method");
    const auto srcport = form.Values("srcport");
    const auto enable = form.Values("enable");
    const size_t rows = index.size();
    if (fwdname.size() < rows || openas.size() < rows || protocol.size() < rows || method.size() < rows ||
        srcport.size() < rows) {
      return BadRequest(res, "the form's lists are shorter than its rows");
    }
    if (!ValidName(name) || notes.size() > kMaxNotes) return BadRequest(res, "invalid device name or notes");
    bool publishes = false;
    for (size_t i = 0; i < rows; ++i) publishes = publishes || util::IsInSlice(std::to_string(i), enable);
    // Only hosts of the node's own LAN networks are published: never the node, the mesh, or an
    // address standing for many hosts.
    if (publishes) {
      if (tavrolin::Status ok = forward::CheckPublishTarget(ip, PublishTargets(deps_, cfg)); !ok) {
        log::Warnf("Publishing refused: %v", ok.error());
        return BadRequest(res, ok.error().message());
      }
    }
    for (size_t i = 0; i < rows; ++i) {
      if (!ValidName(fwdname[i])) return BadRequest(res, "invalid application name");
      if (!OneOf(protocol[i], {"tcp", "udp", "both"})) return BadRequest(res, "invalid protocol");
      if (!OneOf(method[i], {"forward", "proxy"})) return BadRequest(res, "invalid action");
      if (!openas[i].empty() && !util::IsInSlice(openas[i], kAsServices))
        return BadRequest(res, "invalid handle-as");
      // An enabled row's mesh-side port must be one the node may publish on.
      auto port = ParseInt(util::TrimSpace(srcport[i]));
      if (util::IsInSlice(std::to_string(i), enable) && port && *port > 0 &&
          deps_.services.check_source_port) {
        if (tavrolin::Status ok = deps_.services.check_source_port(static_cast<int>(*port)); !ok) {
          return BadRequest(res, ok.error().message());
        }
      }
    }
    bool too_many = false;
    bool saved = false;
    store.UpdateNode(ip, [&](emodels::Node& n) {
      if (n.IP.empty()) return false;  // no such host: nothing to store
      if (new_port) {
        bool have = false;
        for (const auto& f : n.Forwards) have = have || f.PortNum == *new_port;
        if (!have) {
          emodels::Forward f;
          f.Name = scanner::LookupServiceName(*new_port);
          f.Service = f.Name;
          f.Nodename = n.Name;
          f.IP = n.IP;
          f.IPint = n.IPint;
          f.PortNum = *new_port;
          f.Protocol = "tcp";
          f.SourceIP = "0.0.0.0";
          f.Updated = deps_.now();
          n.Forwards.push_back(std::move(f));
        }
      }
      if (rows > n.Forwards.size()) {
        too_many = true;
        return false;
      }
      n.Name = name;
      n.Notes = notes;
      for (size_t i = 0; i < rows; ++i) {
        emodels::Forward& f = n.Forwards[i];
        f.Name = fwdname[i];
        f.OpenAs = openas[i];
        f.Enabled = util::IsInSlice(std::to_string(i), enable);
        f.Protocol = protocol[i];
        f.Method = method[i];
        auto port = ParseInt(util::TrimSpace(srcport[i]));
        f.SourcePort = (f.Enabled && port && *port > 0 && *port <= 65535) ? static_cast<int>(*port) : 0;
        f.Command = CalcCommand(f, cfg.Wireguard);
      }
      saved = true;
      return true;
    });
    if (too_many) return BadRequest(res, "the form has more rows than the device has ports");
    if (saved && deps_.services.setup_forwards) deps_.services.setup_forwards();
    Redirect(res, action == "save" ? std::string("/network") : self);
    return;
  }
  if (!ShowsPage(req)) return;

  const emodels::Node node = store.GetNode(ip);
  const auto now = deps_.now();
  std::vector<int> free_ports;
  if (deps_.edge_config) {
    auto ec = deps_.edge_config();
    free_ports = store.GetAvailablePorts(ec.Proxy.PortStart, ec.Proxy.PortRange);
  }
  mustache::data view = PageView(req);
  mustache::data nd;
  nd.set("Name", node.Name);
  nd.set("Hostname", node.Hostname);
  nd.set("HasHostname", !node.Hostname.empty());
  nd.set("Vendor", node.Vendor);
  nd.set("IP", node.IP.empty() ? ip : node.IP);
  nd.set("MAC", node.MAC);
  nd.set("Notes", node.Notes);
  nd.set("Updated", TimeText(node.Updated));
  view.set("Node", nd);
  std::vector<emodels::Forward> enabled;
  for (auto f : node.Forwards) {
    if (!f.Enabled) continue;
    f.Nodename = node.Name;
    enabled.push_back(std::move(f));
  }
  view.set("Forwards", ForwardRows(enabled, cfg.Wireguard, now));
  view.set("HasForwards", !enabled.empty());
  mustache::data rows{mustache::data::type::list};
  for (size_t i = 0; i < node.Forwards.size(); ++i) {
    const auto& f = node.Forwards[i];
    mustache::data r;
    r.set("Index", std::to_string(i));
    r.set("PortNum", std::to_string(f.PortNum));
    r.set("Active", std::find(kHighlightedPorts.begin(), kHighlightedPorts.end(), f.PortNum) !=
                        kHighlightedPorts.end());
    r.set("Name", f.Name);
    int suggest = f.SourcePort;
    if (suggest == 0 && i < free_ports.size()) suggest = free_ports[i];
    r.set("SourcePort", suggest == 0 ? std::string() : std::to_string(suggest));
    r.set("Protocols", Options({{"tcp", "TCP"}, {"udp", "UDP"}, {"both", "Both"}}, f.Protocol));
    std::string method = (f.Method == "forward" || f.Method == "proxy") ? f.Method : "forward";
    r.set("Methods", Options({{"forward", "Forward"}, {"proxy", "Proxy"}}, method));
    std::vector<std::pair<std::string, std::string>> as = {{"", "-"}};
    for (const auto& s : kAsServices) as.emplace_back(s, s);
    r.set("OpenAs", Options(as, f.OpenAs.empty() ? f.Name : f.OpenAs));
    r.set("Enabled", f.Enabled);
    rows.push_back(r);
  }
  view.set("Rows", rows);
  RenderPage(res, "forward.gohtml", std::move(view));
}

}  // namespace tavrolin::web
