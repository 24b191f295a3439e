#include "support/fake_wg_device.h"

#include <algorithm>

namespace tavrolin::testing {

namespace {

class Handle final : public sys::WgDevice {
 public:
  explicit Handle(FakeWgDevices* set) : set_(set) {}
  Result<sys::WgDeviceInfo> Device(const std::string& name) override {
    std::lock_guard lock(set_->mu);
    auto it = set_->devices.find(name);
    if (it == set_->devices.end()) return Errorf("device %s: file does not exist", name);
    if (set_->busy) return Error(Sprintf("device %s: no answer within 10s", name), Error(sys::kWgDeviceBusy));
    return it->second;
  }
  Result<std::vector<sys::WgDeviceInfo>> Devices() override {
    std::lock_guard lock(set_->mu);
    std::vector<sys::WgDeviceInfo> out;
    for (const auto& [n, d] : set_->devices) out.push_back(d);
    return out;
  }
  Status ConfigureDevice(const std::string& name, const sys::WgConfig& config) override {
    std::lock_guard lock(set_->mu);
    set_->configured.emplace_back(name, config);
    auto it = set_->devices.find(name);
    if (it == set_->devices.end()) return Errorf("device %s: file does not exist", name);
    FakeWgDevices::Apply(it->second, config);
    return Ok();
  }

 private:
  FakeWgDevices* set_;
};

}  // namespace

sys::WgDeviceOpener FakeWgDevices::Opener() {
  return [this]() -> Result<std::unique_ptr<sys::WgDevice>> {
    if (fail_open) return Error("permission denied");
    return std::unique_ptr<sys::WgDevice>(std::make_unique<Handle>(this));
  };
}

void FakeWgDevices::Apply(sys::WgDeviceInfo& dev, const sys::WgConfig& c) {
  if (c.private_key) {
    dev.private_key = *c.private_key;
    dev.public_key = wgkey::PublicKey(*c.private_key).value_or(sys::WgKey{});
  }
  if (c.listen_port) dev.listen_port = *c.listen_port;
  if (c.fwmark) dev.fwmark = *c.fwmark;
  if (c.replace_peers) dev.peers.clear();
  for (const auto& pc : c.peers) {
    auto it = std::find_if(dev.peers.begin(), dev.peers.end(),
                           [&](const sys::WgPeer& p) { return p.public_key == pc.public_key; });
    if (pc.remove) {
      if (it != dev.peers.end()) dev.peers.erase(it);
      continue;
    }
    if (it == dev.peers.end()) {
      if (pc.update_only) continue;
      dev.peers.emplace_back();
      it = dev.peers.end() - 1;
      it->public_key = pc.public_key;
    }
    if (pc.preshared_key) it->preshared_key = *pc.preshared_key;
    if (pc.endpoint) it->endpoint = pc.endpoint;
    if (pc.persistent_keepalive) it->persistent_keepalive = *pc.persistent_keepalive;
    if (pc.replace_allowed_ips) it->allowed_ips.clear();
    for (const auto& ip : pc.allowed_ips) it->allowed_ips.push_back(ip);
  }
}

}  // namespace tavrolin::testing
