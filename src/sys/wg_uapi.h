// The userspace WireGuard control socket (/var/run/wireguard/NAME.sock) and its text protocol.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "sys/wg_device.h"

namespace tavrolin::sys {

// The "set=1" request body for a change (without the leading "set=1\n" and trailing blank line).
std::string EncodeUapiSet(const WgConfig& config);
// Parses a "get=1" reply (key=value lines up to errno=N). A non-zero errno is an error.
Result<WgDeviceInfo> ParseUapiGet(std::string_view reply);

// How long one request may take, from connect to the reply's blank line. wireguard-go answers a
// set only after it has applied it, and applying can block inside the program (a new peer with
// keepalive sends its handshake synchronously; a send buffer held by a neighbour that never
// answers ARP stops that send for seconds at a time).
inline constexpr std::chrono::milliseconds kUapiTimeout{10000};
// Peer entries per set request (a peer counts one, plus one per allowed IP; a peer is never
// split). Each request is answered before the next goes out, so a slow device holds up at most
// one bounded set, and what was applied before it stays applied.
inline constexpr size_t kUapiSetEntries = 512;

// Splits a change into set requests of at most max_entries peer entries each. Only the first
// carries the device fields and replace_peers, so applying them in order ends in the same state
// as the whole change. A change without peers is one request.
std::vector<WgConfig> SplitUapiSet(const WgConfig& config, size_t max_entries = kUapiSetEntries);

class UapiWgDevice final : public WgDevice {
 public:
  explicit UapiWgDevice(std::string socket_dir = "/var/run/wireguard",
                        std::chrono::milliseconds timeout = kUapiTimeout);

  bool Has(const std::string& name) const;
  Result<WgDeviceInfo> Device(const std::string& name) override;
  Result<std::vector<WgDeviceInfo>> Devices() override;
  Status ConfigureDevice(const std::string& name, const WgConfig& config) override;

 private:
  std::string SocketPath(const std::string& name) const;
  // Sends one request and returns the reply up to and including its blank line, or an error once
  // the time limit has passed. A reply that comes while the request is still being sent (an error
  // the device answers early) ends the exchange.
  Result<std::string> Exchange(const std::string& name, const std::string& request);

  std::string dir_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tavrolin::sys
