#include <unistd.h>

#include <limits>
#include <mutex>

#include "core/identity.h"
#include "core/timefmt.h"
#include "daemon/agent.h"
#include "daemon/download_check.h"
#include "daemon/server_api.h"
#include "logging/logging.h"
#include "netwk/http_client.h"

namespace tavrolin::daemon {

namespace log = tavrolin::logging;
using nlohmann::json;

namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

std::string HostName() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

models::Peer ToPeer(const ServerPeer& s) {
  models::Peer p;
  p.Name = s.name();
  p.Description = s.description();
  p.NodeID = s.node_id();
  p.GUID = s.guid();
  p.PrivateDNS = s.private_dns();
  p.MACs = s.macs();
  p.PublicKey = s.public_key();
  p.SecureIP = s.secure_ip();
  p.LocalIP = s.local_ip();
  p.LocalEndpoint = s.local_endpoint();
  p.PublicEndpoint = s.public_endpoint();
  p.Endpoint = s.endpoint();
  p.AllowedIPs = s.allowed_ips();
  p.NodeType = s.node_type();
  p.RelayHost = s.relay_host;
  p.PersistentKeepalive = s.keepalive();
  return p;
}

void ApplyProbe(std::vector<models::Peer>& peers, const ReachResult& r, Time now) {
  for (auto& p : peers) {
    auto reach = r.reachable.find(p.PublicKey);
    auto local = r.local.find(p.PublicKey);
    p.IsOnline = reach != r.reachable.end() && reach->second;
    p.IsLocal = local != r.local.end() && local->second;
    if (p.IsOnline) p.LastContact = now;
    if (p.IsLocal) p.Endpoint = LocalPeerEndpoint(p.LocalEndpoint, p.LocalIP, p.PublicEndpoint, p.Endpoint);
  }
}

}  // namespace

Status Agent::ConfigDownload() {
  log::Debugf("sync - downloading peers");
  std::string mac = ops_.primary_mac ? ops_.primary_mac() : "";
  auto macs = ops_.macs ? ops_.macs() : Result<std::vector<std::string>>(std::vector<std::string>{});
  if (!macs) {
    log::Warnf("error getting MAC addresses: %v", macs.error());
    return Errorf("error getting MAC addresses: %v", macs.error());
  }

  std::string iface = config::WgInterface();
  std::string local_ip = ops_.outbound_ip ? ops_.outbound_ip() : "";
  std::string endpoint;
  if (ops_.local_endpoint) {
    if (auto e = ops_.local_endpoint(iface)) endpoint = *e;
  }
  std::string hostname = ops_.hostname ? ops_.hostname() : HostName();
  {
    std::unique_lock lock(config_.ConfigLock);
    models::Config* c = config_.GetConfigInstance();
    c->Wireguard.Macaddress = mac;
    c->Wireguard.MACs = Join(*macs);
    c->Wireguard.LocalIP = local_ip;
    c->Version = config::Version();
    c->Build = config::Build();
    if (!endpoint.empty()) c->Wireguard.LocalEndpoint = endpoint;
    (void)config_.SaveWhileLocked();
  }

  json request;
  std::string server, guid;
  {
    std::shared_lock lock(config_.ConfigLock);
    const models::Config* c = config_.GetConfigInstance();
    server = c->ConfigServer;
    request = {{"Username", c->Username},
               {"AuthToken", c->AuthToken},
               {"GUID", c->GUID},
               {"MACs", c->Wireguard.MACs},
               {"Hostname", hostname},
               {"Platform", "linux amd64"},
               {"LocalIP", c->Wireguard.LocalIP},
               {"LocalEndpoint", c->Wireguard.LocalEndpoint},
               {"PublicKey", c->Wireguard.PublicKey},
               {"Version", config::Version()},
               {"Build", config::Build()},
               {"NodeType", config::NodeType()}};
    guid = c->GUID;
  }
  if (config::IsEdgeNode()) request["LocalHTTPPort"] = ops_.edge_http_port ? ops_.edge_http_port() : "";
  request["Error"] = "";

  log::Debugf("sync - contacting server");
  netwk::HttpRequest post;
  post.method = "POST";
  post.url = server + "/api/client/get/config/" + guid;
  post.body = EncodeSorted(request);
  post.headers = {{"Content-Type", kJsonContentType}, {"User-Agent", kDownloadUserAgent}};
  post.timeout = kDownloadTimeout;
  post.body_cap = kDownloadBodyCap;
  post.stop = StopToken();
  auto answer = netwk::HttpFetch(post);
  if (!answer) {
    log::Warnf("sync - failed to contact the server: %s", server);
    return Errorf("sync - failed to contact the server %s: %w", server, answer.error());
  }
  if (answer->status != 200)
    return Errorf("sync - server %s returned status code %d", server, answer->status);

  auto decoded = DecodeDownloadAnswer(request, answer->body);
  if (!decoded) {
    // The sync logs the returned error: one line per refused answer.
    return Errorf("sync - failed to decode JSON response: %w", decoded.error());
  }
  const DownloadAnswer& a = *decoded;
  // Checked whole before anything is applied: one bad value leaves everything as it was.
  size_t max_peers = ops_.max_peers ? ops_.max_peers() : std::numeric_limits<size_t>::max();
  if (Status s = CheckDownload(a, max_peers); !s)
    return Errorf("sync - configuration refused: %v", s.error());
  std::stop_token stop = StopToken();
  if (stop.stop_requested()) return Error("sync - agent stopping - download not applied");

  log::Debugf("sync - processing response");
  (void)config_.Load();
  std::vector<models::Relay> relays;
  std::string network;
  {
    std::unique_lock lock(config_.ConfigLock);
    models::Config* c = config_.GetConfigInstance();
    relays = c->Wireguard.Relays;
    if (!a.error.empty()) {
      log::Warnf("sync - server returned an error: %s", a.error);
      c->Authenticated = false;
      if (c->NodeName.empty()) c->NodeName = hostname;
      (void)config_.SaveWhileLocked();
      return Error(a.error);
    }
    c->AccountID = a.account_id;
    c->AuthToken = a.auth_token;
    c->Plan = a.plan;
    if (!a.node_id.empty()) {
      c->NodeID = a.node_id;
      c->NodeName = a.node_name;
      c->Wireguard.Name = a.node_id;
      c->Wireguard.SecureIP = a.secure_ip;
      c->Wireguard.DNS = a.dns;
      c->Wireguard.PrivateDNS = a.private_dns;
      c->Wireguard.PublicDNS = a.public_dns;
      c->Wireguard.PublicIP = a.public_ip;
      c->Wireguard.AllowedIPs = a.allowed_ips;
      c->Wireguard.Network = a.network;
      c->Wireguard.RelayHost = a.relay_host;
      c->Wireguard.RemoteGateway = a.remote_gateway;
    }
    network = c->Wireguard.Network;
  }

  Time now = timefmt::Now();
  auto cached = [&](const std::string& key) -> std::optional<Time> {
    if (!ops_.wg_handshake) return std::nullopt;
    const Time at = ops_.wg_handshake(key);
    if (timefmt::IsZero(at)) return std::nullopt;
    return at;
  };

  std::vector<models::Peer> servers;
  servers.reserve(a.servers.size());
  for (const auto& s : a.servers) {
    log::Tracef("sync - adding server %s", s.name());
    models::Peer p = ToPeer(s);
    if (auto h = cached(p.PublicKey)) {
      p.LastHandshake = *h;
      p.IsAliveWG = IsRecent(h, now);
    }
    servers.push_back(std::move(p));
  }

  std::vector<RelayAssignment> assignments;
  for (const auto& r : relays) assignments.push_back({r.Node, r.Subnet, r.Active});
  std::vector<models::Peer> peers;
  peers.reserve(a.peers.size());
  for (const auto& s : a.peers) {
    log::Tracef("sync - adding peer %s", s.name());
    models::Peer p = ToPeer(s);
    if (auto text = s.last_handshake_text()) {
      auto t = timefmt::ParseDefault(*text);
      if (!t) {
        log::Warnf("Error parsing time: %s", t.error().message());
      } else {
        p.LastHandshakeHub = *t;
      }
    }
    if (auto h = cached(p.PublicKey)) {
      p.LastHandshake = *h;
      p.IsAliveWG = IsRecent(h, now);
    }
    p.IsAliveWGHub =
        IsRecent(timefmt::IsZero(p.LastHandshakeHub) ? std::nullopt : std::optional(p.LastHandshakeHub), now);
    p.AllowedIPs = PeerAllowedIPs(s, assignments, network, p.IsAliveWG, p.IsAliveWGHub);
    if (p.RelayHost) log::Tracef("sync -   %s allowedips: %s", p.NodeID, p.AllowedIPs);
    peers.push_back(std::move(p));
  }

  if (ops_.probe) {
    models::Config snapshot = config_.GetConfigCopy();
    Time probed = timefmt::Now();
    ApplyProbe(servers, ops_.probe(servers, snapshot, stop), probed);
    ApplyProbe(peers, ops_.probe(peers, snapshot, stop), probed);
  }
  if (stop.stop_requested()) return Error("sync - agent stopping - download not applied");
  log::Debugf("sync - downloaded %v peers", peers.size());

  std::unique_lock lock(config_.ConfigLock);
  models::Config* c = config_.GetConfigInstance();
  c->Wireguard.Servers = std::move(servers);
  c->Wireguard.Peers = std::move(peers);
  c->Updated = timefmt::FormatDateTime(timefmt::Now());
  if (Status s = config_.SaveWhileLocked(); !s) {
    // A full disk must not keep the mesh from the download: it applies from memory.
    log::Errorf("error saving config: %v", s.error());
    config_.PublishUnsavedWhileLocked();
  }
  return Ok();
}

}  // namespace tavrolin::daemon
