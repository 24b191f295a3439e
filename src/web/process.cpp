// The process's site: the real agent, store and edge services behind the site's dependencies.
#include <unistd.h>

#include <openssl/rand.h>

#include "client/client.h"
#include "core/identity.h"
#include "diag/diag.h"
#include "emodels/edge_config.h"
#include "emodels/store.h"
#include "forward/publisher.h"
#include "logging/logging.h"
#include "models/config.h"
#include "monitor/monitor.h"
#include "netwk/netwk.h"
#include "scanner/scanner.h"
#include "socks/server.h"
#include "web/host_check.h"
#include "web/server.h"
#include "web/tls_cert.h"

namespace tavrolin::web {

namespace log = logging;

namespace {

std::string MachineHostname() {
  char buf[256] = {};
  return gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
}

HostInfo DefaultHost() {
  HostInfo h;
  auto d = netwk::GetDefaultInterface();
  h.Interface = d.Name;
  if (d.Addr) {
    std::string cidr = d.Addr->ToString();
    h.IP = cidr.substr(0, cidr.find('/'));
  }
  char buf[4];
  for (size_t i = 0; i < d.HardwareAddr.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d.HardwareAddr[i]);
    h.MAC += (i ? ":" : "") + std::string(buf);
  }
  return h;
}

LocalNetInfo DefaultLocalNet() {
  LocalNetInfo n;
  auto d = netwk::GetDefaultInterface();
  if (d.Addr) n.CIDR = d.Addr->ToString();
  n.Gateway = netwk::GetDefaultGateway();
  n.DNS = netwk::GetDNS();
  return n;
}

std::vector<InterfaceAddress> Addresses(const std::string& iface) {
  std::vector<InterfaceAddress> out;
  for (const auto& a : netwk::IPAddrShow(iface)) out.push_back({a.Name, a.CIDR, a.Type});
  return out;
}

NetworkFacts HostNetworks() {
  NetworkFacts f;
  f.AllIfs = Addresses("");
  f.DefaultInterface = netwk::IPRouteShowDefaultInterface();
  if (!f.DefaultInterface.empty()) f.LocalIPs = Addresses(f.DefaultInterface);
  return f;
}

std::string SessionKey() {
  auto key = LoadOrCreateKey(kSessionKeyFile);
  if (key.ok()) return *key;
  // Visitors are signed out at the next start, which beats a key anyone could know.
  log::Errorf("web session key: %v; using a key for this run only", key.error());
  std::string k(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), static_cast<int>(k.size()));
  return k;
}

// HTTPS when the settings ask for it: the certificate is made at the first such start. Without a
// certificate the site is not served at all rather than served in the clear.
TlsFiles SiteTls(const emodels::EdgeConfig& cfg) {
  if (!cfg.Server.TLS) return {};
  if (Status st = EnsureSiteCertificate(kTlsCertFile, kTlsKeyFile, MachineHostname()); !st.ok()) {
    log::Errorf("web site certificate: %v", st.error());
  } else if (auto fp = CertificateFingerprint(kTlsCertFile); fp.ok()) {
    log::Infof("web site certificate %s, SHA-256 fingerprint %s", kTlsCertFile, *fp);
  }
  return {kTlsCertFile, kTlsKeyFile};
}

SiteDeps RealDeps(bool tls) {
  SiteDeps d;
  d.login = [](const std::string& u, const std::string& p) { return client::Default().LoginEdgeUI(u, p); };
  d.agent_config = [] { return models::GetConfigCopy(); };
  d.edge_config = [] { return emodels::GetEdgeConfigManager().Copy(); };
  d.edge_update = [](const std::function<void(emodels::EdgeConfig&)>& change) {
    return emodels::GetEdgeConfigManager().Update(change);
  };
  d.monitor_files = &emodels::GetMonitorFiles();
  d.local_net = DefaultLocalNet;
  d.network_facts = HostNetworks;
  d.store = &emodels::GetStore();
  d.hostname = MachineHostname;
  d.host = DefaultHost;
  d.local_addresses = LocalAddresses;
  d.services.scanner_running = [] { return scanner::GetScannerInstance().Running(); };
  d.services.scanner_start = [](bool continuous) { scanner::GetScannerInstance().Start(continuous); };
  d.services.scanner_stop = [] { scanner::GetScannerInstance().Stop(); };
  d.services.socks_running = [] { return socks::GetSocksServer().IsRunning(); };
  d.services.socks_start = [] { (void)socks::GetSocksServer().Start(); };
  d.services.socks_stop = [] { (void)socks::GetSocksServer().Stop(); };
  d.services.get_forwards = [] { return forward::GetPublisher().GetForwards(); };
  d.services.setup_forwards = [] { forward::GetPublisher().SetupForwards(); };
  d.services.check_source_port = [](int port) { return forward::GetPublisher().CheckSourcePort(port); };
  d.services.monitor_running = [] { return monitor::GetMonitorInst().Running(); };
  d.services.monitor_manage = [](bool on) { monitor::GetMonitorInst().ManageMonitor(on); };
  d.services.scanner_discover = [] { (void)scanner::GetScannerInstance().DiscoverNetworks(); };
  d.services.plug_okay = [] { return monitor::GetMonitorInst().SmartPlugOkay(); };
  d.services.plug_program = [] { return monitor::GetMonitorInst().SmartPlugProgram(); };
  d.services.plug_reboot = [] { monitor::GetMonitorInst().RebootSmartPlug(); };
  d.services.tool_stream = [](const std::string& action,
                              const std::string& dest) -> Result<std::unique_ptr<diag::LineStream>> {
    auto& diags = diag::GetDiagnostics();
    if (action == "ping") return diags.PingStream(dest);
    if (action == "trace") return diags.TraceStream(dest);
    if (action == "speed") return diags.SpeedTestStream();
    return Error("unknown tool");
  };
  d.session_key = SessionKey();
  d.session_file = kSessionBookFile;
  d.secure_cookie = tls;
  d.render.dev_mode = config::DevMode();
  return d;
}

struct Process {
  std::shared_ptr<Site> site;
  std::unique_ptr<WebServerInst> server;
};

Process& TheProcess() {
  static Process* p = [] {
    auto* proc = new Process;
    auto cfg = emodels::GetEdgeConfigManager().Copy();
    TlsFiles tls = SiteTls(cfg);
    proc->site = std::make_shared<Site>(RealDeps(tls.enabled()));
    proc->server =
        std::make_unique<WebServerInst>(proc->site, cfg.Server.IP, cfg.Server.Port, ServerLimits{}, tls);
    return proc;
  }();
  return *p;
}

}  // namespace

WebServerInst& GetWebServer() {
  return *TheProcess().server;
}

void BuildTemplatesHTML() {
  TheProcess().site->BuildTemplates();
}

}  // namespace tavrolin::web
