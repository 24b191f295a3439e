#include "server/hub.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/settings.h"
#include "core/wgkey.h"
#include "logging/logging.h"
#include "server/meshnet.h"
#include "sys/unique_fd.h"

namespace tavrolin::server {

Hub::Hub(Store& store, HubConfig cfg, sys::ProcessRunner& runner, sys::WgDeviceOpener opener, NftOpener nft)
    : store_(store), cfg_(std::move(cfg)), runner_(runner), opener_(std::move(opener)) {
  filter_ = std::make_unique<HubFilter>(cfg_.interface, cfg_.address.substr(0, cfg_.address.find('/')),
                                        std::move(nft));
}

Hub::~Hub() {
  Stop();
}

Status Hub::CreateInterface() {
  auto has = [&] { return dev_->Device(cfg_.interface).ok(); };
  if (has()) return Ok();
  auto r = runner_.Run({"ip", "link", "add", "dev", cfg_.interface, "type", "wireguard"});
  if (r.ok() && has()) return Ok();
  // No kernel module: the userspace program creates the interface and its control socket.
  std::string prog = settings::Get().wireguard_program;
  if (::access(prog.c_str(), X_OK) != 0) prog = sys::LookPath("wireguard-go");
  if (prog.empty())
    return Error("no WireGuard: the kernel module is missing and wireguard-go is not installed");
  sys::Command cmd{{prog, cfg_.interface}, std::chrono::seconds(10)};
  auto w = runner_.Run(cmd);
  if (!w.ok()) return Errorf("%s %s: %v %s", prog, cfg_.interface, w.error(), w.combined);
  for (int i = 0; i < 50; ++i) {
    if (has()) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Errorf("interface %s did not appear", cfg_.interface);
}

Status Hub::ApplyFilter(const std::vector<Node>& nodes) {
  std::vector<std::string> refused;
  auto members = HubMembers(nodes, &refused);
  // Told once, not at every refresh.
  if (refused != refused_) {
    for (const auto& why : refused) logging::Warnf("hub: no forwarding for %s", why);
    refused_ = std::move(refused);
  }
  return filter_->Apply(members);
}

Status Hub::Start() {
  if (!HubInterfaceNameOk(cfg_.interface))
    return Errorf("hub interface name %q is not usable", cfg_.interface);
  uint32_t hub_ip = 0;
  if (!ParseIPv4(cfg_.address.substr(0, cfg_.address.find('/')), hub_ip))
    return Errorf("hub address %q: want address/prefix", cfg_.address);
  // The filter goes in before the interface exists: it matches the interface by name, so no
  // packet is ever forwarded through the hub without it.
  {
    auto nodes = store_.ListNodes();
    if (!nodes.ok()) return nodes.error();
    if (Status st = ApplyFilter(*nodes); !st.ok()) return st;
  }
  auto dev = opener_();
  if (!dev.ok()) return dev.error();
  dev_ = std::move(*dev);
  if (Status st = CreateInterface(); !st.ok()) return st;
  auto key = wgkey::ParseKey(cfg_.private_key);
  if (!key.ok()) return Errorf("hub private key: %v", key.error());
  sys::WgConfig conf;
  conf.private_key = *key;
  conf.listen_port = static_cast<uint16_t>(cfg_.listen_port);
  if (Status st = dev_->ConfigureDevice(cfg_.interface, conf); !st.ok()) return st;
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"ip", "address", "replace", cfg_.address, "dev", cfg_.interface},
           {"ip", "link", "set", "dev", cfg_.interface, "mtu", "1420", "up"}}) {
    auto r = runner_.Run(argv);
    if (!r.ok()) return Errorf("%s: %v %s", argv[0] + " " + argv[1] + " " + argv[2], r.error(), r.combined);
  }
  {
    sys::UniqueFd fd(::open(cfg_.forwarding_switch.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd || ::write(fd.get(), "1\n", 2) != 2) {
      return Errorf("cannot turn IP forwarding on (%s): %s", cfg_.forwarding_switch, std::strerror(errno));
    }
  }
  started_ = true;
  if (Status st = SyncOnce(); !st.ok()) logging::Warnf("hub: %v", st.error());
  logging::Infof("hub %s up at %s, port %d", cfg_.interface, cfg_.address, cfg_.listen_port);
  task_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, cfg_.interval, [&] { return stop_; })) {
      lock.unlock();
      if (Status st = SyncOnce(); !st.ok()) logging::Warnf("hub: %v", st.error());
      lock.lock();
    }
  });
  return Ok();
}

void Hub::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
  if (started_) {
    started_ = false;
    runner_.Run({"ip", "link", "del", "dev", cfg_.interface});
    // While the interface is there its peers could still be forwarded for: then the filter stays
    // (it is rebuilt from the store at the next start).
    if (runner_.Run({"ip", "link", "show", "dev", cfg_.interface}).ok()) {
      logging::Warnf("hub: interface %s is still there; its filter stays", cfg_.interface);
    } else if (Status st = filter_->Remove(); !st.ok()) {
      logging::Warnf("hub: %v", st.error());
    }
  }
}

Status Hub::SyncOnce() {
  auto nodes = store_.ListNodes();
  if (!nodes.ok()) return nodes.error();
  // The filter first: a removed node stops being forwarded for before its peer goes. Should the
  // filter fail, the peers still follow the store: a new peer is not in the filter, so it is
  // forwarded for by nobody, and a removed one is gone.
  Status filtered = ApplyFilter(*nodes);
  auto current = dev_->Device(cfg_.interface);
  if (!current.ok()) return current.error();

  // Handshakes before the peers, so that what the nodes are told is at most one refresh old.
  std::map<std::string, int64_t> seen;
  for (const auto& p : current->peers) {
    if (p.last_handshake.time_since_epoch().count() == 0) continue;
    seen[wgkey::ToBase64(p.public_key)] =
        std::chrono::duration_cast<std::chrono::nanoseconds>(p.last_handshake.time_since_epoch()).count();
  }
  if (Status st = store_.SetHubHandshakes(seen); !st.ok()) return st;

  sys::WgConfig want;
  want.replace_peers = true;
  for (const Node& n : *nodes) {
    auto key = wgkey::ParseKey(n.public_key);
    auto ip = sys::IpPrefix::Parse(n.secure_ip + "/32");
    if (!key.ok() || !ip) continue;
    sys::WgPeerConfig p;
    p.public_key = *key;
    p.replace_allowed_ips = true;
    p.allowed_ips = {*ip};
    want.peers.push_back(std::move(p));
  }
  sys::WgConfig plan = sys::PlanPeerSync(*current, want);
  if (!plan.peers.empty()) {
    if (Status st = dev_->ConfigureDevice(cfg_.interface, plan); !st.ok()) return st;
  }
  return filtered;
}

}  // namespace tavrolin::server
