// The clients the proxy serves: loopback and the node's own account (its peers' mesh addresses),
// never the whole mesh range, which on a shared server holds every account's nodes.
#include <gtest/gtest.h>

#include "socks/server.h"

namespace tavrolin::socks {
namespace {

TEST(SocksClients, OwnAccountPeersAndLoopbackOnly) {
  models::Config conf;
  conf.Wireguard.SecureIP = "100.64.0.7";
  conf.Wireguard.Network = "100.64.0.0/10";
  for (const char* ip : {"100.64.0.9", "100.64.3.1/32", "", "not an address"}) {
    models::Peer p;
    p.SecureIP = ip;
    conf.Wireguard.Peers.push_back(p);
  }
  models::Peer hub;  // hub servers carry every account: not a client of ours
  hub.SecureIP = "100.64.0.1";
  conf.Wireguard.Servers.push_back(hub);
  const ClientCheck check = AccountClients(conf);
  struct Case {
    const char* addr;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", true},
           {"127.8.9.10", true},
           {"::1", true},
           {"100.64.0.9", true},
           {"100.64.3.1", true},
           {"::ffff:100.64.0.9", true},
           {"100.64.0.7", true},    // the node itself, by its mesh address
           {"100.64.0.10", false},  // in the mesh range, another account's node
           {"100.64.0.1", false},
           {"192.168.1.20", false},
           {"0.0.0.0", false},
       }) {
    EXPECT_EQ(ServesClient(asio::ip::make_address(c.addr), check), c.allowed) << c.addr;
  }
  // Before the first download: loopback only.
  const ClientCheck none = AccountClients(models::Config{});
  EXPECT_FALSE(ServesClient(asio::ip::make_address("100.64.0.9"), none));
  EXPECT_TRUE(ServesClient(asio::ip::make_address("127.0.0.1"), none));
  EXPECT_TRUE(ServesClient(asio::ip::make_address("127.0.0.1"), ClientCheck{}));
}

}  // namespace
}  // namespace tavrolin::socks
