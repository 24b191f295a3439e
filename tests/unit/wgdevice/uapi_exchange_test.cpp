// The control-socket exchange against a scripted socket: time limit, early answers, bounded sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>

#include "support/fake_uapi_socket.h"
#include "support/fake_wg_device.h"
#include "sys/wg_uapi.h"

namespace tavrolin::sys {
namespace {

using namespace std::chrono_literals;
using testing::FakeUapiSocket;

WgKey KeyOf(uint32_t n) {
  WgKey k{};
  for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(n >> (8 * i));
  k[31] = 0x40;
  return k;
}

WgConfig ManyPeers(int n, int ips_each) {
  WgConfig c;
  c.private_key = KeyOf(0xfffff);
  c.listen_port = 51820;
  c.replace_peers = true;
  for (int i = 0; i < n; ++i) {
    WgPeerConfig p;
    p.public_key = KeyOf(i + 1);
    p.endpoint = Endpoint::Parse("192.0.2.1:" + std::to_string(1000 + i % 60000));
    p.persistent_keepalive = 25s;
    p.replace_allowed_ips = true;
    for (int j = 0; j < ips_each; ++j) {
      int k = i * ips_each + j;
      p.allowed_ips.push_back(*IpPrefix::Parse("10." + std::to_string(k >> 16) + "." +
                                               std::to_string((k >> 8) & 255) + "." +
                                               std::to_string(k & 255)));
    }
    c.peers.push_back(std::move(p));
  }
  return c;
}

std::string SocketDir() {
  std::string dir = ::testing::TempDir() + "uapi-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs the call on its own thread, so that a call that hangs fails the test instead of the run.
template <class F>
auto Bounded(F f) {
  auto fut = std::async(std::launch::async, std::move(f));
  if (fut.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    std::abort();  // the thread still holds the socket; nothing sensible is left to check
  }
  return fut.get();
}

TEST(UapiExchange, StuckOrBrokenDeviceIsAnErrorNotAHang) {
  struct Case {
    const char* what;
    FakeUapiSocket::Handler handler;
    int peers, ips_each;  // one peer with 20,000 allowed IPs is one set larger than the socket buffers
    std::string err;
  } cases[] = {
      {"never reads", FakeUapiSocket::NeverRead(), 1, 20000, "device twg0: no answer within 300ms"},
      {"reads, never answers", FakeUapiSocket::ReadThenHang(), 10, 1, "device twg0: no answer within 300ms"},
      {"answers half, then nothing", FakeUapiSocket::AnswerHalfThenHang(), 10, 1,
       "device twg0: no answer within 300ms"},
      {"answers half, then closes", FakeUapiSocket::AnswerHalfThenClose(), 10, 1, "incomplete device reply"},
      // The device rejects the request early and stops reading: its answer is still the result,
      // not a write error.
      {"rejects before the end", FakeUapiSocket::RejectEarly(22), 1, 20000, "ipc error 22"},
  };
  const std::string dir = SocketDir();
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUapiSocket sock(dir, "twg0", c.handler);
    UapiWgDevice dev(dir, 300ms);
    WgConfig change = ManyPeers(c.peers, c.ips_each);
    Status s = Bounded([&] { return dev.ConfigureDevice("twg0", change); });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.err);
  }
  // A read of the device has the same limit.
  FakeUapiSocket sock(dir, "twg0", FakeUapiSocket::AnswerHalfThenHang());
  UapiWgDevice dev(dir, 300ms);
  auto d = Bounded([&] { return dev.Device("twg0"); });
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "device twg0: no answer within 300ms");
  EXPECT_TRUE(d.error().Is(kWgDeviceBusy));  // there, but busy: not the same as gone
}

TEST(UapiExchange, LargeChangeGoesOutAsBoundedSets) {
  const std::string dir = SocketDir();
  FakeUapiSocket sock(dir, "twg0", FakeUapiSocket::AnswerEach("errno=0\n\n"));
  UapiWgDevice dev(dir, 10s);
  // Two entries per peer (the key and one allowed IP): 1,200 peers make five requests.
  WgConfig change = ManyPeers(1200, 1);
  Status s = Bounded([&] { return dev.ConfigureDevice("twg0", change); });
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto reqs = sock.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::string all;
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].rfind("set=1\n", 0), 0u) << i;
    EXPECT_EQ(reqs[i].find("replace_peers=true") != std::string::npos, i == 0) << i;
    EXPECT_EQ(reqs[i].find("private_key=") != std::string::npos, i == 0) << i;
    all += reqs[i].substr(6, reqs[i].size() - 7);  // without "set=1\n" and the blank line
  }
  EXPECT_EQ(all, EncodeUapiSet(change));  // the same lines, in the same order

  // An error in a later set stops there and is reported.
  FakeUapiSocket bad(dir, "twg1", [n = 0](FakeUapiSocket& self, int fd, std::stop_token stop) mutable {
    self.ReadRequest(fd, stop);
    FakeUapiSocket::Write(fd, ++n == 2 ? "errno=5\n\n" : "errno=0\n\n");
  });
  Status s2 = Bounded([&] { return dev.ConfigureDevice("twg1", change); });
  ASSERT_FALSE(s2.ok());
  EXPECT_EQ(s2.error().message(), "ipc error 5");
  EXPECT_EQ(bad.Requests().size(), 2u);
}

// Applying the sets one after another ends where the whole change ends, over random changes
// against random devices.
TEST(UapiSplit, SameEndStateAsTheWholeChange) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    WgDeviceInfo start;
    for (int i = 0; i < pick(12); ++i) {
      WgPeer p;
      p.public_key = KeyOf(pick(20));
      p.allowed_ips = {*IpPrefix::Parse("10.1.0." + std::to_string(pick(250)) + "/32")};
      start.peers.push_back(p);
    }
    WgConfig change;
    if (pick(2)) change.private_key = KeyOf(0xabcd);
    if (pick(2)) change.listen_port = static_cast<uint16_t>(pick(60000));
    change.replace_peers = pick(2) == 0;
    for (int i = 0; i < pick(30); ++i) {
      WgPeerConfig p;
      p.public_key = KeyOf(pick(20));
      p.remove = pick(5) == 0;
      p.update_only = pick(6) == 0;
      p.replace_allowed_ips = pick(2) == 0;
      for (int j = 0, n = pick(4) == 0 ? 9 : pick(3); j < n; ++j)
        p.allowed_ips.push_back(
            *IpPrefix::Parse("10.2." + std::to_string(j) + "." + std::to_string(pick(250))));
      change.peers.push_back(p);
    }
    const size_t max_entries = 1 + static_cast<size_t>(pick(8));
    auto sets = SplitUapiSet(change, max_entries);

    WgDeviceInfo whole = start, stepwise = start;
    testing::FakeWgDevices::Apply(whole, change);
    std::vector<WgPeerConfig> joined;
    for (size_t i = 0; i < sets.size(); ++i) {
      testing::FakeWgDevices::Apply(stepwise, sets[i]);
      size_t entries = 0;
      for (const auto& p : sets[i].peers) entries += 1 + (p.remove ? 0 : p.allowed_ips.size());
      // Over the bound only when one peer alone is larger than it.
      EXPECT_TRUE(entries <= max_entries || sets[i].peers.size() == 1) << round;
      if (i > 0) {
        EXPECT_FALSE(sets[i].replace_peers || sets[i].private_key || sets[i].listen_port) << round;
        EXPECT_FALSE(sets[i].peers.empty()) << round;
      }
      joined.insert(joined.end(), sets[i].peers.begin(), sets[i].peers.end());
    }
    ASSERT_EQ(joined.size(), change.peers.size()) << round;
    EXPECT_EQ(EncodeUapiSet(WgConfig{.peers = joined}), EncodeUapiSet(WgConfig{.peers = change.peers}));
    EXPECT_EQ(stepwise.private_key, whole.private_key) << round;
    EXPECT_EQ(stepwise.listen_port, whole.listen_port) << round;
    ASSERT_EQ(stepwise.peers.size(), whole.peers.size()) << round;
    for (size_t i = 0; i < whole.peers.size(); ++i) {
      EXPECT_EQ(stepwise.peers[i].public_key, whole.peers[i].public_key) << round;
      EXPECT_EQ(stepwise.peers[i].allowed_ips, whole.peers[i].allowed_ips) << round;
    }
  }
  // A change without peers is still one request (the device fields alone).
  WgConfig port;
  port.listen_port = 1;
  auto sets = SplitUapiSet(port, 4);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].listen_port, std::optional<uint16_t>(1));
}

}  // namespace
}  // namespace tavrolin::sys
