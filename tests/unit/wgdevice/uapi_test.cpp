// The userspace control protocol: request text and reply parsing.
#include <gtest/gtest.h>

#include "sys/wg_uapi.h"

namespace tavrolin::sys {
namespace {

WgKey KeyOf(uint8_t b) {
  WgKey k{};
  k.fill(b);
  return k;
}

TEST(UapiSet, EncodesEveryField) {
  WgConfig c;
  c.private_key = KeyOf(0x11);
  c.listen_port = 51820;
  c.replace_peers = true;
  WgPeerConfig p;
  p.public_key = KeyOf(0x22);
  p.endpoint = Endpoint::Parse("192.0.2.7:51821");
  p.persistent_keepalive = std::chrono::seconds(25);
  p.replace_allowed_ips = true;
  p.allowed_ips = {*IpPrefix::Parse("10.0.0.0/24"), *IpPrefix::Parse("fd00::1/128")};
  c.peers.push_back(p);
  WgPeerConfig rm;
  rm.public_key = KeyOf(0x33);
  rm.remove = true;
  rm.allowed_ips = {*IpPrefix::Parse("10.9.9.9/32")};  // ignored for a removal
  c.peers.push_back(rm);
  WgPeerConfig v6;
  v6.public_key = KeyOf(0x44);
  v6.update_only = true;
  v6.preshared_key = KeyOf(0);
  v6.endpoint = Endpoint::Parse("[2001:db8::1]:443");
  c.peers.push_back(v6);

  std::string h11(64, '1'), h22(64, '2'), h33(64, '3'), h44(64, '4'), h00(64, '0');
  EXPECT_EQ(EncodeUapiSet(c), "private_key=" + h11 +
                                  "\nlisten_port=51820\nreplace_peers=true\n"
                                  "public_key=" +
                                  h22 +
                                  "\nendpoint=192.0.2.7:51821\npersistent_keepalive_interval=25\n"
                                  "replace_allowed_ips=true\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::1/128\n"
                                  "public_key=" +
                                  h33 + "\nremove=true\npublic_key=" + h44 +
                                  "\nupdate_only=true\npreshared_key=" + h00 +
                                  "\nendpoint=[2001:db8::1]:443\n");
  // A listen-port-only change names nothing else.
  WgConfig port;
  port.listen_port = 0;
  EXPECT_EQ(EncodeUapiSet(port), "listen_port=0\n");
}

TEST(UapiGet, ParsesDeviceAndPeers) {
  std::string reply = "private_key=" + std::string(64, 'a') +
                      "\nlisten_port=51820\nfwmark=7\n"
                      "public_key=" +
                      std::string(64, 'b') + "\npreshared_key=" + std::string(64, '0') +
                      "\nprotocol_version=1\nendpoint=192.0.2.1:51820\n"
                      "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=500\n"
                      "tx_bytes=100\nrx_bytes=200\npersistent_keepalive_interval=25\n"
                      "allowed_ip=10.0.0.0/24\nallowed_ip=100.127.128.5/32\n"
                      "public_key=" +
                      std::string(64, 'c') +
                      "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\nsome_future_key=1\n"
                      "errno=0\n\n";
  auto d = ParseUapiGet(reply);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->listen_port, 51820);
  EXPECT_EQ(d->fwmark, 7u);
  EXPECT_EQ(d->private_key, KeyOf(0xaa));
  EXPECT_FALSE(wgkey::IsZeroKey(d->public_key));  // derived from the private key
  ASSERT_EQ(d->peers.size(), 2u);
  const WgPeer& p = d->peers[0];
  EXPECT_EQ(p.public_key, KeyOf(0xbb));
  ASSERT_TRUE(p.endpoint.has_value());
  EXPECT_EQ(p.endpoint->ToString(), "192.0.2.1:51820");
  EXPECT_EQ(p.last_handshake.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(500));
  EXPECT_EQ(p.tx_bytes, 100);
  EXPECT_EQ(p.rx_bytes, 200);
  EXPECT_EQ(p.persistent_keepalive, std::chrono::seconds(25));
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  EXPECT_EQ(p.allowed_ips[1].ToString(), "100.127.128.5/32");
  EXPECT_EQ(p.protocol_version, 1);
  EXPECT_EQ(d->peers[1].last_handshake.time_since_epoch().count(), 0);  // never
  EXPECT_FALSE(d->peers[1].endpoint.has_value());
}

// A device's handshake time that no clock can hold is no handshake, not undefined arithmetic
// (a fuzzed reply once overflowed the nanosecond conversion).
TEST(UapiGet, HandshakeTimesNoClockCanHoldAreNever) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    const char* sec;
    const char* nsec;
    nanoseconds want;  // zero: never
  } cases[] = {
      {"1700000000", "500", seconds(1700000000) + nanoseconds(500)},
      {"8999999999", "999999999", seconds(8999999999) + nanoseconds(999999999)},
      {"9000000000", "0", nanoseconds(0)},
      {"5092069978680240809", "0", nanoseconds(0)},
      {"-1", "0", nanoseconds(0)},
      {"1", "1000000000", nanoseconds(0)},
      {"1", "-1", nanoseconds(0)},
  };
  for (const auto& c : cases) {
    const std::string reply = "public_key=" + std::string(64, 'b') + "\nlast_handshake_time_sec=" + c.sec +
                              "\nlast_handshake_time_nsec=" + c.nsec + "\nerrno=0\n\n";
    auto d = ParseUapiGet(reply);
    ASSERT_TRUE(d.ok()) << reply;
    ASSERT_EQ(d->peers.size(), 1u);
    EXPECT_EQ(d->peers[0].last_handshake.time_since_epoch(), c.want) << c.sec << " " << c.nsec;
  }
}

TEST(UapiGet, Errors) {
  struct Case {
    std::string reply;
    const char* err;
  } cases[] = {
      {"errno=2\n\n", "ipc error 2"},
      {"listen_port=abc\nerrno=0\n\n", "invalid value in device reply: \"listen_port=abc\""},
      {"endpoint=1.2.3.4:5\nerrno=0\n\n",
       "invalid value in device reply: \"endpoint=1.2.3.4:5\""},  // no peer
      {"listen_port=1\n", "incomplete device reply"},
      {"garbage\n\n", "invalid line in device reply: \"garbage\""},
      {"public_key=zz\nerrno=0\n\n", "invalid value in device reply: \"public_key=zz\""},
  };
  for (const auto& c : cases) {
    auto d = ParseUapiGet(c.reply);
    ASSERT_FALSE(d.ok()) << c.reply;
    EXPECT_EQ(d.error().message(), c.err) << c.reply;
  }
}

TEST(UapiDevice, MissingDeviceIsAnError) {
  UapiWgDevice dev(::testing::TempDir() + "no-such-dir");
  EXPECT_FALSE(dev.Has("twg0"));
  auto d = dev.Device("twg0");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "device twg0: file does not exist");
  EXPECT_FALSE(dev.ConfigureDevice("twg0", WgConfig{}).ok());
  EXPECT_FALSE(dev.Device("../etc/x").ok());
  auto all = dev.Devices();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

TEST(Endpoint, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  } cases[] = {
      {"1.2.3.4:51820", "1.2.3.4:51820"},
      {"[fd00::1]:80", "[fd00::1]:80"},
      {"[fe80::1%eth0]:80", "[fe80::1]:80"},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:70000", nullptr},
      {"host.example:51820", nullptr},
      {"fd00::1:80", nullptr},
      {"1.2.3.4:", nullptr},
  };
  for (const auto& c : cases) {
    auto e = Endpoint::Parse(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(e.has_value()) << c.in;
    } else {
      ASSERT_TRUE(e.has_value()) << c.in;
      EXPECT_EQ(e->ToString(), c.out);
    }
  }
}

TEST(IpPrefix, ParseAndPrint) {
  EXPECT_EQ(IpPrefix::Parse("10.0.0.1")->ToString(), "10.0.0.1/32");
  EXPECT_EQ(IpPrefix::Parse("10.0.0.1/24")->ToString(), "10.0.0.1/24");  // kept as given
  EXPECT_EQ(IpPrefix::Parse("fd00::/8")->ToString(), "fd00::/8");
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.1/33"));
  EXPECT_FALSE(IpPrefix::Parse("10.0.0.1/"));
  EXPECT_FALSE(IpPrefix::Parse(" 10.0.0.1"));
  EXPECT_FALSE(IpPrefix::Parse(""));
}

}  // namespace
}  // namespace tavrolin::sys
