// The agent's peer cache under churn: heap bytes per kept entry. The device holds 1,000 peers
// at a time and a tenth of them change key at every refresh, as in the agent memory soak; the
// cache keeps every key it has seen, so the entries grow with the refreshes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>

#include "core/identity.h"
#include "support/fake_wg_device.h"
#include "wireguard/wireguard.h"

namespace tavrolin::wireguard {
namespace {

constexpr int kPeers = 1000;
constexpr int kChurn = 100;

sys::WgPeer MadeUpPeer(uint32_t n) {
  sys::WgPeer p;
  std::memcpy(p.public_key.data(), &n, sizeof(n));
  p.public_key[31] = 0x42;
  p.endpoint = sys::Endpoint::Parse("192.0.2." + std::to_string(n % 250 + 1) + ":" +
                                    std::to_string(40000 + n % 20000));
  p.persistent_keepalive = std::chrono::seconds(25);
  p.last_handshake = std::chrono::system_clock::now();
  p.rx_bytes = 1000 + n;
  p.tx_bytes = 2000 + n;
  p.allowed_ips = {
      *sys::IpPrefix::Parse("10.7." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250) + "/32")};
  p.protocol_version = 1;
  return p;
}

size_t HeapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

void BM_CacheBytesPerEntry(benchmark::State& state) {
  const int refreshes = static_cast<int>(state.range(0));
  testing::FakeWgDevices devices;
  Host h;
  h.open_device = devices.Opener();
  double per_entry = 0;
  size_t entries = 0;
  for (auto _ : state) {
    ResetWgPeersCacheForTesting();
    devices.devices.clear();
    const size_t before = HeapInUse();
    uint32_t first = 0;
    for (int r = 0; r < refreshes; ++r, first += kChurn) {
      sys::WgDeviceInfo& dev = devices.devices[config::WgInterface()];
      dev.name = config::WgInterface();
      dev.peers.clear();
      for (int i = 0; i < kPeers; ++i) dev.peers.push_back(MadeUpPeer(first + static_cast<uint32_t>(i)));
      UpdateWgPeersCache(h);
    }
    devices.devices.clear();
    const size_t after = HeapInUse();
    entries = GetWgPeersCache().size();
    per_entry = static_cast<double>(after - before) / static_cast<double>(entries);
  }
  ResetWgPeersCacheForTesting();
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes_per_entry"] = per_entry;
}

BENCHMARK(BM_CacheBytesPerEntry)->Arg(1)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrolin::wireguard

BENCHMARK_MAIN();
