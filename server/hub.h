// The hub: one WireGuard interface whose peers are all nodes, with forwarding on, so that nodes
// that cannot reach each other directly talk through it. Its filter (hub_filter.h) forwards only
// between nodes of one account. It also records when it last heard each node, which the API
// hands to the other nodes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/hub_filter.h"
#include "server/store.h"
#include "sys/process_runner.h"
#include "sys/wg_device.h"

namespace tavrolin::server {

struct HubConfig {
  std::string interface = "tvhub0";
  int listen_port = 51820;
  std::string private_key;  // Base64
  std::string address;      // hub address with the mesh prefix, e.g. 100.127.128.1/18
  std::chrono::milliseconds interval{5000};
  std::string forwarding_switch = "/proc/sys/net/ipv4/ip_forward";
};

class Hub {
 public:
  Hub(Store& store, HubConfig cfg, sys::ProcessRunner& runner, sys::WgDeviceOpener opener = sys::OpenWgDevice,
      NftOpener nft = OpenKernelNft);
  ~Hub();
  // Creates the interface (kernel module, else the userspace program), sets key, port and
  // address, puts the filter in force, turns forwarding on, loads the peers and starts the
  // refresh task. Without the filter the hub does not start.
  Status Start();
  // Stops the task, removes the interface and then the filter.
  void Stop();
  // One refresh: filter and peers from the store, handshakes into the store.
  Status SyncOnce();

 private:
  Status CreateInterface();
  // The filter for these nodes, before their peers change.
  Status ApplyFilter(const std::vector<Node>& nodes);

  Store& store_;
  HubConfig cfg_;
  sys::ProcessRunner& runner_;
  sys::WgDeviceOpener opener_;
  std::unique_ptr<sys::WgDevice> dev_;
  std::unique_ptr<HubFilter> filter_;
  std::vector<std::string> refused_;  // nodes the filter left out at the last refresh
  std::mutex mu_;                     // guards stop_ and the device handle during a refresh
  std::condition_variable cv_;
  bool stop_ = false;
  bool started_ = false;
  std::thread task_;
};

}  // namespace tavrolin::server
