// The SOCKS server in an edge test host between a mesh network and a LAN, driven by curl and
// ncat from other test hosts: the own account's mesh peers reach LAN services; LAN clients and
// mesh nodes of other accounts are turned away.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "support/build_tree.h"
#include "support/files.h"
#include "support/testhost.h"

namespace tavrolin::socks {
namespace {

using testing::ReadWholeFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Bin;
using testing::Eventually;
using testing::TestNet;

constexpr char kEdgeLan[] = "10.99.62.1";
constexpr char kService[] = "10.99.62.2";
constexpr char kLanClient[] = "10.99.62.3";
constexpr char kEdgeMesh[] = "10.200.61.1";
constexpr char kMeshClient[] = "10.200.61.2";
// On the mesh network, but not in the node's peer list: another account's node on the server.
constexpr char kOtherAccount[] = "10.200.61.3";

class SocksHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAV_SKIP_UNLESS_HOST_TEST_READY({"curl", "ncat"}, {Bin("tests/support/socks_host/tav-socks-host"),
                                                       Bin("tests/support/fake_plug/tav-fake-plug")});
    net_ = std::make_unique<TestNet>();
    ASSERT_TRUE(net_->AddHostsOn("lan", {{"edge", std::string(kEdgeLan) + "/24"},
                                         {"service", std::string(kService) + "/24"},
                                         {"lanclient", std::string(kLanClient) + "/24"}})
                    .ok());
    ASSERT_TRUE(net_->Link("edge", "mesh", std::string(kEdgeMesh) + "/24").ok());
    ASSERT_TRUE(net_->AddHostsOn("mesh", {{"meshclient", std::string(kMeshClient) + "/24"},
                                          {"otheraccount", std::string(kOtherAccount) + "/24"}})
                    .ok());
    // The edge host resolves the LAN service's name from its own /etc/hosts.
    ASSERT_TRUE(net_->HostsEntry("edge", kService, "lanservice").ok());

    auto web = net_->Spawn("service", {Bin("tests/support/fake_plug/tav-fake-plug"), "--port", "80"});
    ASSERT_TRUE(web.ok());
    auto echo = net_->Spawn("service", {"ncat", "-l", "-k", "7000", "--exec", "/bin/cat"});
    ASSERT_TRUE(echo.ok());
    auto bulk =
        net_->Spawn("service", {"ncat", "-l", "-k", "7002", "--exec", "/usr/bin/head -c 5000000 /dev/zero"});
    ASSERT_TRUE(bulk.ok());
    auto socks =
        net_->Spawn("edge", {Bin("tests/support/socks_host/tav-socks-host"), "--peers", kMeshClient});
    ASSERT_TRUE(socks.ok());
    socks_log_ = socks->log;
    ASSERT_TRUE(Eventually([&] {
      return ReadWholeFile(socks_log_).find("Socks is listening on 0.0.0.0:1080") != std::string::npos;
    })) << ReadWholeFile(socks_log_);
    ASSERT_TRUE(Eventually([&] { return ReadWholeFile(web->log).find("listening") != std::string::npos; }));
    ASSERT_TRUE(Eventually([&] { return net_->Exec("service", {"ncat", "-z", "127.0.0.1", "7000"}).ok(); }));
  }

  // Raw bytes (printf escapes) to the proxy from a host; the answer as hex octets.
  std::string Raw(const std::string& host, const std::string& proxy, const std::string& bytes) {
    auto r = net_->Exec(
        host, {"bash", "-c", "printf '" + bytes + "' | ncat -w 5 " + proxy + " 1080 | od -An -tx1"});
    std::string out = r.out;
    std::string squeezed;
    std::istringstream words(out);
    for (std::string w; words >> w;) squeezed += (squeezed.empty() ? "" : " ") + w;
    return squeezed;
  }

  std::unique_ptr<TestNet> net_;
  std::string socks_log_;
};

TEST_F(SocksHostTest, MeshClientReachesLanServicesByNameAndAddress) {
  // curl lets the proxy resolve the name (the edge host knows "lanservice").
  auto r =
      net_->Exec("meshclient", {"curl", "-sS", "--max-time", "10", "--socks5-hostname",
                                std::string(kEdgeMesh) + ":1080", "http://lanservice/cm?cmnd=PowerOnState"});
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.out.find("PowerOnState"), std::string::npos) << r.out << r.err;

  // ncat as a SOCKS client to an echo service: the data comes back. (Input stays open a
  // moment: the echo service drops a connection at the client's end of input.)
  auto echo = net_->Exec("meshclient",
                         {"bash", "-c",
                          std::string("(printf 'hello through socks\\n'; sleep 1) | ncat --proxy ") +
                              kEdgeMesh + ":1080 --proxy-type socks5 " + kService + " 7000"},
                         20s);
  EXPECT_TRUE(echo.ok()) << echo.err;
  EXPECT_EQ(echo.out, "hello through socks\n");

  // Five megabytes, then the service's end of stream: every byte arrives, and the end too.
  auto bulk = net_->Exec("meshclient",
                         {"bash", "-c",
                          std::string("ncat --recv-only --proxy ") + kEdgeMesh +
                              ":1080 --proxy-type socks5 " + kService + " 7002 | wc -c"},
                         30s);
  EXPECT_TRUE(bulk.ok()) << bulk.err;
  EXPECT_EQ(bulk.out, "5000000\n");

  // A closed port on the LAN: connection refused (5).
  EXPECT_EQ(Raw("meshclient", kEdgeMesh, "\\x05\\x01\\x00\\x05\\x01\\x00\\x01\\x0a\\x63\\x3e\\x02\\x00\\x09"),
            "05 00 05 05 00 01 00 00 00 00 00 00");
}

TEST_F(SocksHostTest, AuthOnlyOffersAndOtherCommandsGetTheirReplies) {
  EXPECT_EQ(Raw("meshclient", kEdgeMesh, "\\x05\\x01\\x02"), "05 ff");
  // BIND and UDP ASSOCIATE: command not supported (7).
  EXPECT_EQ(Raw("meshclient", kEdgeMesh, "\\x05\\x01\\x00\\x05\\x02\\x00\\x01\\x0a\\x63\\x3e\\x02\\x00\\x50"),
            "05 00 05 07 00 01 00 00 00 00 00 00");
  EXPECT_EQ(Raw("meshclient", kEdgeMesh, "\\x05\\x01\\x00\\x05\\x03\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00"),
            "05 00 05 07 00 01 00 00 00 00 00 00");
  // The edge node's own loopback is not a destination (2: not allowed).
  EXPECT_EQ(Raw("meshclient", kEdgeMesh, "\\x05\\x01\\x00\\x05\\x01\\x00\\x01\\x7f\\x00\\x00\\x01\\x04\\x38"),
            "05 00 05 02 00 01 00 00 00 00 00 00");
  auto curl = net_->Exec("meshclient", {"curl", "-sS", "--max-time", "10", "--socks5-hostname",
                                        std::string(kEdgeMesh) + ":1080", "http://localhost:1080/"});
  EXPECT_FALSE(curl.ok());
}

TEST_F(SocksHostTest, MeshNodeOfAnotherAccountIsRefused) {
  ASSERT_TRUE(net_->Run("otheraccount", {"ping", "-c", "1", "-W", "2", kEdgeMesh}).ok());
  EXPECT_EQ(Raw("otheraccount", kEdgeMesh, "\\x05\\x01\\x00"), "");  // closed without a word
  auto r = net_->Exec("otheraccount",
                      {"curl", "-sS", "--max-time", "10", "--socks5", std::string(kEdgeMesh) + ":1080",
                       std::string("http://") + kService + "/cm?cmnd=PowerOnState"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out.find("PowerOnState"), std::string::npos);
  // The peer beside it is served.
  EXPECT_EQ(Raw("meshclient", kEdgeMesh, "\\x05\\x01\\x00"), "05 00");
}

TEST_F(SocksHostTest, LanClientIsRefused) {
  // The LAN client reaches the edge node, but the proxy does not serve it.
  ASSERT_TRUE(net_->Run("lanclient", {"ping", "-c", "1", "-W", "2", kEdgeLan}).ok());
  auto r =
      net_->Exec("lanclient", {"curl", "-sS", "--max-time", "10", "--socks5", std::string(kEdgeLan) + ":1080",
                               std::string("http://") + kService + "/cm?cmnd=PowerOnState"});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out.find("PowerOnState"), std::string::npos);
  EXPECT_EQ(Raw("lanclient", kEdgeLan, "\\x05\\x01\\x00"), "");  // closed without a word
  // The same service straight from the LAN client works: the refusal is the proxy's.
  EXPECT_TRUE(net_->Run("lanclient", {"curl", "-sS", "--max-time", "10",
                                      std::string("http://") + kService + "/cm?cmnd=PowerOnState"})
                  .ok());
}

}  // namespace
}  // namespace tavrolin::socks
