// The userspace WireGuard control socket (/var/run/wireguard/NAME.sock) and its text protocol.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sys/wg_device.h"

namespace tavrolin::sys {

// The "set=1" request body for a change (without the leading "set=1\n" and trailing blank line).
std::string EncodeUapiSet(const WgConfig& config);
// Parses a "get=1" reply (key=value lines up to errno=N). A non-zero errno is an error.
Result<WgDeviceInfo> ParseUapiGet(std::string_view reply);

class UapiWgDevice final : public WgDevice {
 public:
  explicit UapiWgDevice(std::string socket_dir = "/var/run/wireguard");

  bool Has(const std::string& name) const;
  Result<WgDeviceInfo> Device(const std::string& name) override;
  Result<std::vector<WgDeviceInfo>> Devices() override;
  Status ConfigureDevice(const std::string& name, const WgConfig& config) override;

 private:
  std::string SocketPath(const std::string& name) const;
  // Sends one request and returns the reply up to and including its blank line.
  Result<std::string> Exchange(const std::string& name, const std::string& request);

  std::string dir_;
};

}  // namespace tavrolin::sys
