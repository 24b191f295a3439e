// config-edge.json: defaults, merging a partial file, keeping a broken or unreadable one, the
// password hash and changes from several tasks at once.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "emodels/edge_config.h"
#include "support/files.h"

namespace tavrolin::emodels {
namespace {

using testing::ReadWholeFile;

namespace fs = std::filesystem;

class EdgeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("edgecfg-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "config-edge.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  EdgeConfigManager Manager(const std::string& port = "88") {
    return EdgeConfigManager({path_, port, [] { return std::string("192.168.7.5"); }});
  }
  void Write(const std::string& text) { std::ofstream(path_) << text; }

  fs::path dir_;
  std::string path_;
};

TEST(EdgeConfigDefaults, HttpPortComesFromTheEnvironmentWhenSet) {
  EXPECT_EQ(DefaultHTTPPortFrom(nullptr), "88");
  EXPECT_EQ(DefaultHTTPPortFrom(""), "88");
  EXPECT_EQ(DefaultHTTPPortFrom("8080"), "8080");
}

TEST_F(EdgeConfigTest, FirstStartWritesEveryKeyInOrderWithTheDefaults) {
  for (const std::string port : {"88", "8080"}) {
    fs::remove(path_);
    auto m = Manager(port);
    m.Init();
    const std::string want = std::string(R"({
  "LocalNet": {
    "Hostname": "",
    "IsStatic": false,
    "LocalIPn": "",
    "Gateway": "",
    "DNS": ""
  },
  "Server": {
    "IP": "0.0.0.0",
    "Port": ")") + port + R"(",
    "Username": "admin",
    "Password": ""
  },
  "Proxy": {
    "IP": "0.0.0.0",
    "ServeIP": "192.168.7.5",
    "PortStart": 10000,
    "PortRange": 1000
  },
  "Socks": {
    "IP": "0.0.0.0",
    "Port": 1080
  },
  "Scan": {
    "Auto": true,
    "Interval": 60,
    "Workers": 0,
    "Continuous": false,
    "NoScanSubnets": "",
    "OnvifScan": true
  },
  "Monitor": {
    "Auto": false,
    "Target": ""
  }
})";
    EXPECT_EQ(ReadWholeFile(path_), want) << "port " << port;
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "holds the password hash";
  }
}

TEST_F(EdgeConfigTest, PartialFileKeepsItsKeysAndGainsTheMissingOnes) {
  Write(R"({"Scan": {"Interval": 5, "Unknown": 1}, "Server": {"Port": "9090"}, "Extra": true})");
  auto m = Manager();
  m.Init();
  EdgeConfig c = m.Copy();
  EXPECT_EQ(c.Scan.Interval, 5);
  EXPECT_EQ(c.Server.Port, "9090");
  EXPECT_TRUE(c.Scan.Auto);
  EXPECT_TRUE(c.Scan.OnvifScan);
  EXPECT_EQ(c.Proxy.PortStart, 10000);
  EXPECT_EQ(c.Socks.Port, 1080);
  EXPECT_EQ(c.Server.Username, "admin");

  ASSERT_TRUE(m.Save().ok());
  EdgeConfig back = NewConfig("1", "");
  ASSERT_TRUE(DecodeEdgeConfig(ReadWholeFile(path_), back).ok());
  EXPECT_EQ(back, c);
  EXPECT_NE(ReadWholeFile(path_).find("\"NoScanSubnets\""), std::string::npos);
}

TEST_F(EdgeConfigTest, BrokenFileIsKeptAsideBeforeTheDefaultsAreWritten) {
  const std::string broken = "{\"Scan\": {\"Interval\": 5,";
  Write(broken);
  auto m = Manager();
  m.Init();
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename().string().rfind("config-edge.json.bad-", 0) == 0) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadWholeFile(aside[0].string()), broken);
  EXPECT_EQ(m.Copy(), NewConfig("88", "192.168.7.5"));
  EdgeConfig onDisk = NewConfig("x", "");
  EXPECT_TRUE(DecodeEdgeConfig(ReadWholeFile(path_), onDisk).ok());
  EXPECT_EQ(onDisk.Server.Port, "88");
}

TEST_F(EdgeConfigTest, WrongTypeKeepsWhatDecodedBefore) {
  EdgeConfig c = NewConfig("88", "");
  Status s = DecodeEdgeConfig(R"({"Scan": {"Interval": 7, "Workers": "many", "Continuous": true}})", c);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(c.Scan.Interval, 7);
  EXPECT_EQ(c.Scan.Workers, 0);
  EXPECT_TRUE(c.Scan.Continuous);
}

TEST_F(EdgeConfigTest, FileThatCannotBeReadIsNeverOverwritten) {
  // A directory in its place cannot be read as a file (as root, permissions would not stop us).
  fs::create_directories(path_);
  std::ofstream(path_ + "/keep") << "x";
  auto m = Manager();
  m.Init();
  EXPECT_FALSE(m.Update([](EdgeConfig& c) { c.Scan.Interval = 1; }).ok());
  EXPECT_TRUE(fs::is_directory(path_));
  EXPECT_EQ(ReadWholeFile(path_ + "/keep"), "x");
}

TEST_F(EdgeConfigTest, ClearPasswordFromAnOlderFileIsHashedOnFirstLoad) {
  Write(R"({"Server": {"Username": "admin", "Password": "s3cret-pass"}})");
  auto m = Manager();
  m.Init();
  const std::string stored = m.Copy().Server.Password;
  EXPECT_TRUE(IsPasswordHash(stored)) << stored;
  EXPECT_TRUE(VerifyPassword(stored, "s3cret-pass"));
  EXPECT_FALSE(VerifyPassword(stored, "other"));
  EXPECT_EQ(ReadWholeFile(path_).find("s3cret-pass"), std::string::npos);

  // A stored hash is kept as it is on the next start.
  auto again = Manager();
  again.Init();
  EXPECT_EQ(again.Copy().Server.Password, stored);
}

TEST_F(EdgeConfigTest, ChangesFromSeveralTasksAreAllKept) {
  auto m = Manager();
  m.Init();
  std::jthread a([&] {
    for (int i = 1; i <= 200; ++i) (void)m.Update([i](EdgeConfig& c) { c.Scan.Interval = i; });
  });
  std::jthread b([&] {
    for (int i = 1; i <= 200; ++i) (void)m.Update([i](EdgeConfig& c) { c.Proxy.PortRange = i; });
  });
  a.join();
  b.join();
  EdgeConfig c = m.Copy();
  EXPECT_EQ(c.Scan.Interval, 200);
  EXPECT_EQ(c.Proxy.PortRange, 200);
  EdgeConfig onDisk = NewConfig("", "");
  ASSERT_TRUE(DecodeEdgeConfig(ReadWholeFile(path_), onDisk).ok());
  EXPECT_EQ(onDisk, c) << "the last write is the newest document";
}

}  // namespace
}  // namespace tavrolin::emodels
