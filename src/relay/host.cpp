// The relay host: IP forwarding through sysctl, masquerading and forwarding through nftables.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/fileutil.h"
#include "core/paths.h"
#include "core/text.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "relay/relay.h"

namespace tavrolin::relay {
namespace log = tavrolin::logging;

namespace {

// A name the kernel could give an interface, safe inside nft's double quotes.
bool PlainInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    if (c <= ' ' || c > '~' || c == '"' || c == '\\' || c == '/' || c == ':') return false;
  }
  return true;
}

// "address/prefix" as dotted network address and dotted mask (IPv4 only).
Result<std::pair<std::string, std::string>> MeshNetwork(const std::string& cidr) {
  auto slash = cidr.find('/');
  std::string bits = slash == std::string::npos ? "" : cidr.substr(slash + 1);
  bool digits = !bits.empty() && bits.size() <= 3;
  for (char c : bits) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  in_addr a{};
  if (!digits || inet_pton(AF_INET, cidr.substr(0, slash).c_str(), &a) != 1 || std::stoi(bits) > 32) {
    return Errorf("invalid CIDR address: %s", cidr);
  }
  int n = std::stoi(bits);
  uint32_t mask = n == 0 ? 0 : 0xffffffffu << (32 - n);
  in_addr m{htonl(mask)};
  in_addr net{a.s_addr & m.s_addr};
  char nb[INET_ADDRSTRLEN], mb[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &net, nb, sizeof nb);
  inet_ntop(AF_INET, &m, mb, sizeof mb);
  return std::make_pair(std::string(nb), std::string(mb));
}

}  // namespace

RelayHost::RelayHost(sys::ProcessRunner& runner, sys::Nft& nft, std::ostream& out,
                     DefaultInterface default_iface)
    : runner_(runner), nft_(nft), out_(out), default_iface_(std::move(default_iface)) {
  if (!default_iface_) {
    default_iface_ = [&runner] { return netwk::GetDefaultInterfaceName(runner); };
  }
}

bool RelayHost::IsNftablesInstalled() {
  return runner_.Run({"nft", "--version"}).ok();
}

bool RelayHost::IsNftablesRunning() {
  sys::ProcessResult r = runner_.Run({"systemctl", "is-active", "nftables"});
  return r.ok() && text::TrimSpace(r.out) == "active";
}

bool RelayHost::IsNftablesConfigValid(const std::string& path) {
  sys::ProcessResult r = runner_.Run({"nft", "-c", "-f", path});
  if (r.ok()) return true;
  out_ << Sprintf("Error checking nftables config: %v\n", r.error());
  return false;
}

Status RelayHost::StartNftables() {
  sys::ProcessResult r = runner_.Run({"systemctl", "start", "nftables"});
  if (!r.ok()) return r.error();
  return Ok();
}

Result<bool> RelayHost::IsIPForwardingEnabled() {
  sys::ProcessResult r = runner_.Run({"sysctl", "net.ipv4.ip_forward"});
  if (!r.ok()) return r.error();
  return r.out.find("= 1") != std::string::npos;
}

Status RelayHost::SetupIPForwarding(bool on) {
  sys::ProcessResult r = runner_.Run({"sysctl", "-w", Sprintf("net.ipv4.ip_forward=%s", on ? "1" : "0")});
  if (!r.ok()) return r.error();
  return Ok();
}

Result<std::vector<std::pair<std::string, std::string>>> RelayHost::ListTables() {
  auto listed = nft_.Run("list tables", true);
  if (!listed.ok()) return listed.error();
  std::vector<std::pair<std::string, std::string>> tables;
  auto doc = nlohmann::json::parse(listed.value(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("nftables: unreadable table listing");
  auto items = doc.find("nftables");
  if (items == doc.end() || !items->is_array()) return tables;
  for (const auto& item : *items) {
    auto t = item.find("table");
    if (t == item.end() || !t->is_object()) continue;
    tables.emplace_back(t->value("family", ""), t->value("name", ""));
  }
  return tables;
}

bool RelayHost::IsNatMasqConfigured() {
  auto tables = ListTables();
  if (!tables.ok()) {
    out_ << "Error: " << tables.error().message() << '\n';
    return false;
  }
  for (const auto& [family, name] : tables.value()) {
    if (family == "ip" && name == RelayNatTable) return true;
  }
  return false;
}

Result<std::string> RelayHost::NatMasqForwardCommands(const std::string& mesh) {
  auto net = MeshNetwork(mesh);
  if (!net.ok()) return net.error();
  const auto& [addr, mask] = net.value();
  std::string dev;
  if (auto d = default_iface_(); d.ok()) {
    if (PlainInterfaceName(d.value())) {
      dev = d.value();
    } else {
      log::Debugf("relay: unusable default interface name %q", d.value());
    }
  }
  // Without a default interface rules 2 to 4 must match nothing; no interface name can hold a
  // "/", and nft refuses an empty name.
  std::string out_if = "\"" + (dev.empty() ? std::string("/") : dev) + "\"";
  const std::string wg = Sprintf("\"%s\"", config::DefaultWgInterface);
  std::string masked = Sprintf("ip saddr & %s == ", mask);
  std::string c;
  c += Sprintf("add table ip %s\n", RelayNatTable);
  c += Sprintf("add chain ip %s postrouting { type nat hook postrouting priority 100; }\n", RelayNatTable);
  c += Sprintf("add rule ip %s postrouting %s%s masquerade\n", RelayNatTable, masked, addr);
  c += Sprintf("add table ip %s\n", RelayForwardTable);
  c += Sprintf("add chain ip %s forward { type filter hook forward priority -300; policy accept; }\n",
               RelayForwardTable);
  c += Sprintf("add rule ip %s forward %s100.127.128.0 oifname %s accept\n", RelayForwardTable, masked,
               out_if);
  c += Sprintf("add rule ip %s forward iifname %s oifname %s accept\n", RelayForwardTable, wg, out_if);
  c += Sprintf("add rule ip %s forward iifname %s oifname %s accept\n", RelayForwardTable, out_if, wg);
  return c;
}

Status RelayHost::SetupNatMasqForward(const std::string& mesh) {
  auto commands = NatMasqForwardCommands(mesh);
  if (!commands.ok()) {
    out_ << "Error: " << commands.error().message() << '\n';
    return commands.error();
  }
  auto r = nft_.Run(commands.value());
  if (!r.ok()) return r.error();
  return Ok();
}

Status RelayHost::TeardownNatForward() {
  auto tables = ListTables();
  if (!tables.ok()) return tables.error();
  std::string c;
  for (const char* table : {RelayNatTable, RelayForwardTable}) {
    for (const auto& [family, name] : tables.value()) {
      if (family == "ip" && name == table) c += Sprintf("delete table ip %s\n", name);
    }
  }
  if (c.empty()) return Ok();
  auto r = nft_.Run(c);
  if (!r.ok()) return r.error();
  return Ok();
}

void RelayHost::RelayEnableLinux(const std::string& mesh) {
  if (IsNatMasqConfigured()) return;
  log::Debugf("Starting NAT masquerading");
  auto fwd = IsIPForwardingEnabled();
  if (!fwd.ok()) {
    log::Debugf("Failed to determine if IP forwarding is enabled");
    return;
  }
  const bool was_on = fwd.value();
  if (!was_on) {
    (void)SetupIPForwarding(true);
    fwd = IsIPForwardingEnabled();
    if (!fwd.ok()) {
      log::Debugf("Failed to determine if IP forwarding is enabled");
      return;
    }
  }
  // Only what the relay switched on is switched off again when it is disabled.
  NoteForwardingSwitchedOn(!was_on && fwd.value());
  log::Debugf("IP forwarding is enabled: %v\n", fwd.value());
  if (!IsNftablesInstalled()) {
    log::Debugf("nftables is not installed");
    return;
  }
  log::Debugf("nftables is installed: %v\n", true);
  bool running = IsNftablesRunning();
  if (!running) {
    if (!IsNftablesConfigValid(NftablesConfigFile)) {
      log::Debugf("nftables exisitng configuration is not valid");
      return;
    }
    log::Debugf("Starting nftables...");
    if (!StartNftables()) {
      log::Debugf("Failed to start nftables");
      return;
    }
  }
  log::Debugf("nftables is running: %v\n", running);
  if (IsNatMasqConfigured()) {
    // Starting the service loaded its own ruleset, which may hold a stale set-up: clear it,
    // and let the next sync build a fresh one.
    log::Debugf("Tavrolin NAT is already configured.");
    if (!TeardownNatForward()) log::Debugf("Failed to teardown Wireguard NAT");
    return;
  }
  log::Debugf("Tavrolin NAT is not configured.");
  if (!SetupNatMasqForward(mesh)) log::Debugf("Failed to setup Wireguard NAT");
}

void RelayHost::RelayDisableLinux() {
  if (!IsNatMasqConfigured()) return;
  log::Debugf("Stopping NAT masquerading");
  auto fwd = IsIPForwardingEnabled();
  if (!fwd.ok()) {
    log::Debugf("Failed to determine if IP forwarding is enabled");
    return;
  }
  bool value = false;
  if (fwd.value()) {
    log::Debugf("IP forwarding is enabled");
    const bool ours = fileutil::Exists(ForwardingNotePath());
    if (!ours) {
      log::Debugf("IP forwarding was on before the relay was enabled: left on");
      value = true;
    } else if (OtherNatNeedsForwarding()) {
      log::Debugf("IP forwarding is still needed by another NAT table: left on");
      value = true;
    } else {
      (void)SetupIPForwarding(false);
      fwd = IsIPForwardingEnabled();
      if (!fwd.ok()) {
        log::Debugf("Failed to determine if IP forwarding is enabled");
        return;
      }
      value = fwd.value();
    }
  }
  NoteForwardingSwitchedOn(false);
  log::Debugf("IP forwarding is enabled: %v\n", value);
  if (IsNatMasqConfigured()) {
    log::Debugf("Wireguard NAT is configured.");
    if (!TeardownNatForward()) log::Debugf("Failed to teardown Wireguard NAT");
  }
}

std::string RelayHost::ForwardingNotePath() const {
  // The setting belongs to the network namespace of the calling thread.
  struct stat st {};
  std::string ns = ::stat("/proc/thread-self/ns/net", &st) == 0 ? std::to_string(st.st_ino) : "host";
  return state_dir_ + "/relay-ip-forward." + ns;
}

void RelayHost::NoteForwardingSwitchedOn(bool ours) {
  const std::string path = ForwardingNotePath();
  if (!ours) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::Debugf("Failed to remove %s: %s", path, std::strerror(errno));
    }
    return;
  }
  Status s = fileutil::MkdirAll(state_dir_, 0755);
  if (s) s = fileutil::WriteFileAtomic(path, "1\n", 0644);
  // Without the note the disable leaves forwarding on: the safe side for anything else using it.
  if (!s) log::Debugf("Failed to note that the relay switched IP forwarding on: %v", s.error());
}

bool RelayHost::OtherNatNeedsForwarding() {
  auto tables = ListTables();
  if (!tables.ok()) return false;
  for (const auto& [family, name] : tables.value()) {
    if (family == "ip" && name == "nat") return true;
  }
  return false;
}

bool RelayHost::IsRelayEnabled() {
  bool installed = IsNftablesInstalled();
  bool running = IsNftablesRunning();
  auto fwd = IsIPForwardingEnabled();
  if (!fwd.ok()) out_ << "Error checking IP forwarding: " << ' ' << fwd.error().message() << '\n';
  bool forwarding = fwd.ok() && fwd.value();
  return installed && running ? forwarding : false;
}

void RelayHost::ShowRelayStatus() {
  auto line = [this](const char* label, bool v) { out_ << label << ' ' << (v ? "true" : "false") << '\n'; };
  line("Relay Enabled: ", IsRelayEnabled());
  auto fwd = IsIPForwardingEnabled();
  line("IP Forwarding Enabled: ", fwd.ok() && fwd.value());
  line("Nftables Installed: ", IsNftablesInstalled());
  line("Nftables Running: ", IsNftablesRunning());
}

// ---- process-wide forms

namespace {

template <class Fn>
auto WithRealHost(Fn fn) {
  sys::NftContext nft;
  RelayHost host(sys::DefaultRunner(), nft, std::cout);
  return fn(host);
}

}  // namespace

void RelayEnableLinux(const std::string& mesh) {
  WithRealHost([&](RelayHost& h) { h.RelayEnableLinux(mesh); });
}
void RelayDisableLinux() {
  WithRealHost([](RelayHost& h) { h.RelayDisableLinux(); });
}
bool IsRelayEnabled() {
  return WithRealHost([](RelayHost& h) { return h.IsRelayEnabled(); });
}
void ShowRelayStatus() {
  WithRealHost([](RelayHost& h) { h.ShowRelayStatus(); });
}

void SetupRelay(models::Config& conf, bool enable, const SendRelayHost& send, RelayHost& host) {
  conf.Wireguard.RelayHost = enable;
  if (send) (void)send(enable);  // its failure is logged by the sender
  if (enable) {
    host.RelayEnableLinux(conf.Wireguard.AllowedIPs);
  } else {
    host.RelayDisableLinux();
  }
}

void SetupRelay(models::Config& conf, bool enable, const SendRelayHost& send) {
  WithRealHost([&](RelayHost& h) { SetupRelay(conf, enable, send, h); });
}

void EnsureRelayHost(const models::Config& conf) {
  if (conf.Wireguard.RelayHost) RelayEnableLinux(conf.Wireguard.AllowedIPs);
}

}  // namespace tavrolin::relay
