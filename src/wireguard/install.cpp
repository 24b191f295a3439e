// The tunnel interface: implementation detection, creation and removal, address, port, stub file,
// and the full tunnel start and stop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>

#include "core/identity.h"
#include "core/labels.h"
#include "core/settings.h"
#include "logging/logging.h"
#include "sys/unique_fd.h"
#include "wireguard/wireguard.h"

namespace tavrolin::wireguard {

namespace {

std::mutex impl_mu;
std::string impl;  // guarded by impl_mu

constexpr char kTestInterface[] = "test";

std::vector<std::string> SplitSpaces(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(' ', start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

}  // namespace

std::string WgImplementation() {
  std::lock_guard lock(impl_mu);
  return impl;
}

size_t MaxPeers() {
  return WgImplementation() == "kernel" ? kMaxPeersKernel : kMaxPeersUserspace;
}

void SetWgImplementation(std::string value) {
  std::lock_guard lock(impl_mu);
  impl = std::move(value);
}

Result<std::string> GetWgImplementation(Host& h) {
  sys::ProcessRunner& run = *h.runner;
  if (run.Run({"ip", "link", "show", kTestInterface}).ok())
    run.Run({"ip", "link", "del", "dev", kTestInterface});
  if (run.Run({"ip", "link", "add", "dev", kTestInterface, "type", "wireguard"}).ok()) {
    run.Run({"ip", "link", "del", "dev", kTestInterface});
    return std::string("kernel");
  }
  std::string program = h.wireguard_program();
  struct stat st {};
  if (stat(program.c_str(), &st) == 0 && run.Run({program, kTestInterface}).ok()) {
    run.Run({"ip", "link", "del", "dev", kTestInterface});
    return std::string("wireguard-go");
  }
  return Error("WireGuard is not installed");
}

bool WgInterfaceAvailable(const std::string& name, Host& h) {
  auto r = h.runner->Run({"ip", "-o", "link", "show", "dev", name});
  auto f = SplitSpaces(r.combined);
  if (f.size() < 2) return false;
  std::string field = f[1];
  field.erase(std::remove(field.begin(), field.end(), ':'), field.end());
  return field == name;
}

Status WgInterfaceUp(const std::string& name, Host& h) {
  sys::ProcessRunner& run = *h.runner;
  if (WgInterfaceAvailable(config::WgInterface(), h)) {
    logging::Debugf("Interface %s already exists", name);
  } else if (WgImplementation() == "wireguard-go") {
    auto r = run.Run({h.wireguard_program(), name});
    if (!r.ok()) {
      logging::Debugf("IPDeviceUp failed\n%v", r.error());
    } else {
      logging::Debugf("Interface %s added", name);
    }
  } else {
    auto r = run.Run({"ip", "link", "add", "dev", name, "type", "wireguard"});
    if (!r.ok()) {
      std::cout << "IPDeviceUp failed\n" << ' ' << r.error().message() << std::endl;
    } else {
      logging::Debugf("Interface %s added", name);
    }
  }
  auto r = run.Run({"ip", "link", "set", "mtu", "1420", "up", "dev", name});
  if (!r.ok()) std::cout << "IPInterfaceUp failed\n" << ' ' << r.error().message() << std::endl;
  return Ok();
}

void WgInterfaceDown(const std::string& name, Host& h) {
  if (!WgInterfaceAvailable(name, h)) {
    logging::Debugf("Interface %s does not exists", name);
    return;
  }
  if (!h.runner->Run({"ip", "link", "delete", "dev", name}).ok()) {
    logging::Debugf("Interface %s was not available", name);
  }
}

bool GetTunnelState(Host& h) {
  auto dev = h.open_device();
  if (!dev.ok()) return false;
  auto d = dev.value()->Device(config::WgInterface());
  // A device that is there but answers past the time limit (wireguard-go still working through a
  // large change) is up: rebuilding it would drop every session and start the same work again.
  return d.ok() || d.error().Is(sys::kWgDeviceBusy);
}

std::string WGConfigFileText(const models::Config& c) {
  std::string address = c.Wireguard.SecureIP;
  if (address.empty()) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> d(1, 254);
    int a = d(rng);
    int b = d(rng);
    address = Sprintf("169.254.%d.%d", a, b);
  }
  std::string port = c.Wireguard.ListenPort.empty() ? "51820" : c.Wireguard.ListenPort;
  const auto& s = settings::Get();
  std::string text;
  text += Sprintf("[Interface]  # %s\n", c.NodeName);
  text += Sprintf("#Address = %s/%v\n", address, 32);
  text += Sprintf("#PublicKey = %s\n", c.Wireguard.PublicKey);
  text += Sprintf("PrivateKey = %s\n", c.Wireguard.PrivateKey);
  text += Sprintf("ListenPort = %s\n", port);
  text += "\n";
  text += Sprintf("[Peer]  # Server: %s\n", s.default_hub_host);
  text += Sprintf("PublicKey = %s\n", s.default_hub_key);
  text += Sprintf("AllowedIPs = %s\n", "100.127.128.0/18");
  text += Sprintf("Endpoint = %s:%v\n", s.default_hub_host, 51820);
  text += Sprintf("PersistentKeepalive = %s\n", "25");
  text += "\n";
  return text;
}

void BuildWGConfigFile(const models::Config& config, Host& h) {
  std::string text = WGConfigFileText(config);
  // Owner-only from the first byte: the file holds the private key.
  sys::UniqueFd fd(open(h.stub_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  Error err;
  bool failed = false;
  if (!fd) {
    err = Errorf("open %s: %s", h.stub_file, std::strerror(errno));
    failed = true;
  } else if (fchmod(fd.get(), 0600) != 0 ||
             write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    err = Errorf("write %s: %s", h.stub_file, std::strerror(errno));
    failed = true;
  }
  if (failed) logging::Debugf("Failed to write twg0.conf stub: %v", err);
}

Status WGCheckAddress(const models::Config& config, Host& h) {
  std::string name = config::WgInterface();
  std::string current;
  auto addr = h.get_address(name);
  if (!addr.ok()) {
    logging::Debugf("%v", addr.error());
  } else {
    current = addr.value();
  }
  const std::string& want = config.Wireguard.SecureIP;
  if (current == want) return Ok();
  logging::Infof("IP of %s changing to %s", name, want);
  if (!current.empty()) netwk::DeleteAddress(name, current + "/32", *h.runner);
  netwk::AddAddress(name, want, *h.runner);
  return Ok();
}

Status WGCheckPort(const models::Config& config, Host& h) {
  auto dev = h.open_device();
  if (!dev.ok()) return dev.error();
  const std::string& text = config.Wireguard.ListenPort;
  unsigned port = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), port);
  // Not a decimal port number: 0 lets the device pick a free port.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || port > 65535) port = 0;
  sys::WgConfig change;
  change.listen_port = static_cast<uint16_t>(port);
  return dev.value()->ConfigureDevice(config::WgInterface(), change);
}

std::unique_lock<std::recursive_mutex> LockTunnel(Host& h) {
  return std::unique_lock(*h.lifecycle);
}

Status WireguardTunnelStart(Host& h) {
  auto lock = LockTunnel(h);
  logging::Debugf("Starting WireGuard tunnels");
  h.app_state->SetTunnel(labels::StatusStarting);
  models::Config config = h.config->GetConfigCopy();
  BuildWGConfigFile(config, h);
  std::string word = labels::RunningLabels[GetTunnelState(h)];
  logging::Debugf("WireGuard Tunnel Service is %s ", word);
  if (word != std::string(labels::StatusRunning)) {
    Status s = WgInterfaceUp(config::WgInterface(), h);
    if (!s.ok()) logging::Errorf("%v", s.error());
  }
  (void)WGCheckAddress(config, h);
  Status port = WGCheckPort(config, h);
  if (!port.ok()) logging::Debugf("%v", port.error());
  (void)WGConfigUpdate(config, h);
  WGRoutesUpdate(config, h);
  h.app_state->SetTunnel(labels::RunningLabels[GetTunnelState(h)]);
  logging::Debugf("WireguardTunnelStart - done");
  return Ok();
}

Status WireguardTunnelStop(Host& h) {
  auto lock = LockTunnel(h);
  logging::Debugf("Stopping Wireguard Tunnels");
  if (!GetTunnelState(h)) return Ok();
  h.app_state->SetTunnel(labels::StatusStopping);
  {
    std::unique_lock lock(h.config->ConfigLock);
    for (auto& p : h.config->GetConfigInstance()->Wireguard.Peers) p.IsAliveWG = false;
    Status s = h.config->SaveWhileLocked();
    if (!s.ok()) logging::Debugf("%v", s.error());
  }
  WgInterfaceDown(config::WgInterface(), h);
  h.app_state->SetTunnel(labels::RunningLabels[GetTunnelState(h)]);
  logging::Debugf("WireguardTunnelStop - done");
  return Ok();
}

}  // namespace tavrolin::wireguard
