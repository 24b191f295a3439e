// An in-memory WireGuard device set that applies changes the way a real device does.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sys/wg_device.h"

namespace tavrolin::testing {

class FakeWgDevices {
 public:
  std::mutex mu;
  std::map<std::string, sys::WgDeviceInfo> devices;
  std::vector<std::pair<std::string, sys::WgConfig>> configured;  // every ConfigureDevice call
  bool fail_open = false;
  // Reads of an existing device time out, as a userspace device busy past the limit does.
  bool busy = false;

  // An opener for wireguard::Host::open_device.
  sys::WgDeviceOpener Opener();
  // Applies a change to a device record (replace, remove, update-only, allowed IPs).
  static void Apply(sys::WgDeviceInfo& dev, const sys::WgConfig& change);
};

}  // namespace tavrolin::testing
