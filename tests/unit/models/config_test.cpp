#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "core/settings.h"
#include "core/wgkey.h"
#include "models/config.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace tavrolin::models {
namespace {

using namespace std::chrono_literals;
using tavrolin::testing::TempDir;
using testing::At;
using testing::Fixture;
using testing::Mode;

// The document of testdata/config_full.json.
Config FullConfig() {
  Config c;
  c.NodeID = "node-7f3a";
  c.NodeName = "Office <GW> & Co";
  c.Username = "ann@example.com";
  c.AuthToken = "tok-123";
  c.Authenticated = true;
  c.AccountID = "acc-1";
  c.Plan = "pro";
  c.GUID = "2f6b2f9e-0000-4000-8000-000000000001";
  c.ConfigServer = "https://hub.example.test";
  c.AutoStart = true;
  c.SyncInterval = 60;
  c.Alerts = {true, "https://hooks.example.test/a?x=1&y=2", "k-9", "Client,EdgeNode"};
  c.LogLevel = "debug";
  c.Version = "1.2.3";
  c.Build = "241105.0811";
  c.Updated = "2024-11-05 08:11:00";
  Wireguard& w = c.Wireguard;
  w.Name = "node-7f3a";
  w.Interface = "twg0";
  w.SecureIP = "10.99.0.7";
  w.LocalIP = "192.168.1.20";
  w.LocalEndpoint = "192.168.1.20:51820";
  w.ListenPort = "51820";
  w.Macaddress = "aa:bb:cc:dd:ee:ff";
  w.MACs = "aa:bb:cc:dd:ee:ff,11:22:33:44:55:66";
  w.PrivateKey = "YEocP8RSeZ5xvq5JKkqYq1ZN1XJwpXwG5Pnl3g1cd2w=";
  w.PublicKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  w.DNS = "10.99.0.1";
  w.PrivateDNS = "gw.mesh";
  w.PublicDNS = "gw.example.test";
  w.AllowedIPs = "10.99.0.7/32";
  w.Network = "10.99.0.0/16";
  w.Relays = {{"relay.mesh", "nas", "192.168.50.0/24", true}};
  w.PublicIP = "203.0.113.5";
  Peer hub;
  hub.Name = "hub";
  hub.NodeID = "hub-1";
  hub.PublicKey = "Kq9vTz3LmR8wYp2HsXc5Nd7Bf4Gj6Ua1Ee0Ri3OyWkM=";
  hub.SecureIP = "10.99.0.1";
  hub.Endpoint = "hub.example.test:51820";
  hub.AllowedIPs = "10.99.0.0/16";
  hub.NodeType = "Server";
  hub.PersistentKeepalive = "25";
  w.Servers = {hub};
  Peer nas;
  nas.Name = "nas";
  nas.Description = "file server \"A\"";
  nas.NodeID = "node-0b1c";
  nas.GUID = "0b1c0000-0000-4000-8000-00000000000b";
  nas.PrivateDNS = "nas.mesh";
  nas.MACs = "de:ad:be:ef:00:01";
  nas.PublicKey = "3gZ0Z6yQ0k0t3u6b0cQXc8m9qkq2M8rQ3y7n0b4a1X0=";
  nas.SecureIP = "10.99.0.11";
  nas.LocalIP = "192.168.1.30";
  nas.LocalEndpoint = "192.168.1.30:51820";
  nas.PublicEndpoint = "203.0.113.9:51820";
  nas.Endpoint = "192.168.1.30:51820";
  nas.AllowedIPs = "10.99.0.11/32,192.168.50.0/24";
  nas.NodeType = "EdgeNode";
  nas.RelayHost = true;
  nas.PersistentKeepalive = "25";
  nas.LastHandshake = At("2024-11-05T08:11:00.123456Z");
  nas.LastHandshakeHub = At("2024-11-05T08:10:00.5Z");
  nas.IsAliveWG = nas.IsAliveWGHub = nas.IsLocal = nas.IsOnline = true;
  nas.LastContact = At("2024-11-05T08:10:59Z");
  w.Peers = {nas};
  return c;
}

TEST(ConfigJSON, FilesAreByteExact) {
  const struct {
    const char* fixture;
    Config doc;
  } cases[] = {{"config_full.json", FullConfig()}, {"config_empty.json", Config{}}};
  for (const auto& c : cases) {
    const std::string want = Fixture(c.fixture);
    EXPECT_EQ(EncodeConfigFile(c.doc), want) << c.fixture;
    Config back;
    ASSERT_TRUE(DecodeConfigOver(want, back).ok()) << c.fixture;
    EXPECT_EQ(back, c.doc) << c.fixture;
  }
}

TEST(ConfigJSON, DecodeAppliesEveryFieldItCan) {
  Config c = FullConfig();
  const Status s = DecodeConfigOver(
      R"({"nodeid": "renamed", "SyncInterval": "often", "Plan": null, "Unknown": [1, 2],
          "Wireguard": {"Peers": null, "ListenPort": 51820, "DNS": "1.1.1.1"}, "AutoStart": false})",
      c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "json: cannot unmarshal string into field Config.SyncInterval of type int");
  EXPECT_EQ(c.NodeID, "renamed");              // keys match regardless of case
  EXPECT_EQ(c.SyncInterval, 60);               // the wrong type leaves the value
  EXPECT_EQ(c.Plan, "pro");                    // null leaves a value
  EXPECT_TRUE(c.Wireguard.Peers.empty());      // and empties a list
  EXPECT_EQ(c.Wireguard.ListenPort, "51820");  // wrong type again
  EXPECT_EQ(c.Wireguard.DNS, "1.1.1.1");       // nested keys merge
  EXPECT_EQ(c.Wireguard.Servers.size(), 1u);   // absent keys keep their value
  EXPECT_FALSE(c.AutoStart);                   // later fields still apply
}

TEST(ConfigJSON, BytesThatAreNotJSONChangeNothing) {
  for (const char* text : {"", "not json", "{\"NodeID\": \"x\"", "{\"NodeID\": \"x\"} trailing"}) {
    Config c = FullConfig();
    const Status s = DecodeConfigOver(text, c);
    EXPECT_FALSE(s.ok()) << text;
    EXPECT_FALSE(s.error().message().empty());
    EXPECT_EQ(c, FullConfig()) << text;
  }
  Config c = FullConfig();
  EXPECT_FALSE(DecodeConfigOver("[1, 2]", c).ok());
  EXPECT_EQ(c, FullConfig());
}

TEST(ConfigJSON, NlohmannConversionsForTheRpcCodec) {
  const Config c = FullConfig();
  const nlohmann::json j = c;
  EXPECT_EQ(j.at("Alerts").at("Types"), "Client,EdgeNode");
  EXPECT_EQ(j.at("Wireguard").at("Peers")[0].at("LastHandshake"), "2024-11-05T08:11:00.123456Z");
  EXPECT_EQ(j.get<Config>(), c);
  EXPECT_EQ(nlohmann::ordered_json(c).get<Config>(), c);
  EXPECT_TRUE(nlohmann::json(Config{}).at("Wireguard").at("Relays").is_null());
  EXPECT_THROW(nlohmann::json::parse(R"({"AutoStart": "yes"})").get<Config>(), nlohmann::json::type_error);
  EXPECT_THROW(nlohmann::json::parse(R"({"LastContact": "yesterday"})").get<Peer>(),
               nlohmann::json::type_error);
  const Credentials cred{"ann", "p<&>w"};
  EXPECT_EQ(nlohmann::json(cred).get<Credentials>(), cred);
  EXPECT_EQ(nlohmann::ordered_json(cred).dump(), R"({"Username":"ann","Password":"p<&>w"})");
}

TEST(ConfigJSON, EscapingCoversHtmlAndLineSeparators) {
  Config c;
  c.NodeName = "a<b>c&d\u2028e\u2029f\n\"g\"\\";
  const std::string text = EncodeConfigFile(c);
  EXPECT_NE(text.find(R"("NodeName": "a\u003cb\u003ec\u0026d\u2028e\u2029f\n\"g\"\\")"), std::string::npos);
  Config back;
  ASSERT_TRUE(DecodeConfigOver(text, back).ok());
  EXPECT_EQ(back.NodeName, c.NodeName);
}

TEST(NewConfig, Defaults) {
  const Config c = NewConfigWithGUID("guid-1");
  EXPECT_EQ(c.GUID, "guid-1");
  EXPECT_EQ(c.ConfigServer, settings::Get().default_config_server);
  EXPECT_TRUE(c.AutoStart);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.SyncInterval, 60);
  EXPECT_EQ(c.Wireguard.Interface, "twg0");
  EXPECT_EQ(c.Wireguard.ListenPort, "51820");
  EXPECT_TRUE(c.Wireguard.Peers.empty());
  EXPECT_FALSE(c.Authenticated);
  EXPECT_EQ(c.Wireguard.PrivateKey.size(), 44u);
  EXPECT_EQ(wgkey::PublicKeyFromPrivate(c.Wireguard.PrivateKey).value(), c.Wireguard.PublicKey);
  EXPECT_NE(NewConfigWithGUID("g").Wireguard.PrivateKey, c.Wireguard.PrivateKey);
}

TEST(NewConfig, MeshAddressOctetsStayIn1To254) {
  const std::regex form(R"(169\.254\.(\d+)\.(\d+))");
  bool seen_low = false, seen_high = false;
  for (int i = 0; i < 400; ++i) {
    const std::string ip = NewConfigWithGUID("g").Wireguard.SecureIP;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ip, m, form)) << ip;
    for (int k : {1, 2}) {
      const int v = std::stoi(m[k]);
      ASSERT_GE(v, 1) << ip;
      ASSERT_LE(v, 254) << ip;
      seen_low = seen_low || v < 128;
      seen_high = seen_high || v >= 128;
    }
  }
  EXPECT_TRUE(seen_low && seen_high);
}

TEST(CheckConfigFile, Cases) {
  const struct {
    const char* name;
    std::string in;
    bool rewritten;
    std::string out;
  } cases[] = {
      {"numeric level", R"({"LogLevel": 4, "NodeID": "n<1>", "AutoStart": true})", true,
       "{\n  \"AutoStart\": true,\n  \"LogLevel\": \"info\",\n  \"NodeID\": \"n\\u003c1\\u003e\"\n}"},
      {"boolean level", R"({"LogLevel": false})", true, "{\n  \"LogLevel\": \"info\"\n}"},
      {"null level", R"({"LogLevel": null})", true, "{\n  \"LogLevel\": \"info\"\n}"},
      {"text level", R"({"LogLevel": "debug"})", false, R"({"LogLevel": "debug"})"},
      {"no level", R"({"NodeID": 5})", false, R"({"NodeID": 5})"},
      {"not JSON", "{oops", false, "{oops"},
      {"not an object", "[4]", false, "[4]"},
  };
  for (const auto& c : cases) {
    const auto [out, rewritten] = CheckConfigFile(c.in);
    EXPECT_EQ(rewritten, c.rewritten) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

class ConfigManagerTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("etc/tavrolin/config.json"); }
  std::unique_ptr<ConfigManager> Init() {
    auto m = std::make_unique<ConfigManager>(Path(), [] { return std::string("guid-test"); });
    std::unique_lock lock(m->ConfigLock);
    m->InitializeWhileLocked();
    return m;
  }
  void WriteConfig(const std::string& text, mode_t mode = 0600) {
    ASSERT_TRUE(fileutil::MkdirAll(dir_.File("etc/tavrolin"), 0755).ok());
    ASSERT_TRUE(fileutil::WriteFile(Path(), text, mode).ok());
  }
  std::string FileText() const { return fileutil::ReadFile(Path()).value_or("<missing>"); }
  TempDir dir_;
};

TEST_F(ConfigManagerTest, NoFileWritesDefaultsPrivately) {
  auto m = Init();
  const std::string text = FileText();
  EXPECT_EQ(Mode(Path()), 0600u);
  EXPECT_EQ(Mode(dir_.File("etc/tavrolin")), 0755u);
  EXPECT_NE(text.back(), '\n');
  const Config c = m->GetConfigCopy();
  EXPECT_EQ(text, EncodeConfigFile(c));
  EXPECT_EQ(c.GUID, "guid-test");
  EXPECT_TRUE(c.AutoStart);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.SyncInterval, 60);
  EXPECT_EQ(c.Wireguard.ListenPort, "51820");
  EXPECT_TRUE(wgkey::IsValidKey(c.Wireguard.PrivateKey));
  // A second process start keeps the identity and keys of the first.
  auto again = Init();
  EXPECT_EQ(again->GetConfigCopy(), c);
}

TEST_F(ConfigManagerTest, NumericLogLevelIsMigrated) {
  WriteConfig(Fixture("config_old_loglevel.json"));
  auto m = Init();
  const Config c = m->GetConfigCopy();
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_EQ(c.NodeID, "node-7f3a");
  EXPECT_FALSE(c.AutoStart);
  EXPECT_EQ(c.SyncInterval, 30);
  EXPECT_EQ(c.Wireguard.ListenPort, "51999");
  EXPECT_EQ(c.Wireguard.PrivateKey, "YEocP8RSeZ5xvq5JKkqYq1ZN1XJwpXwG5Pnl3g1cd2w=");
  // Saved again from the document, in the usual key order, without the unknown key.
  EXPECT_EQ(FileText(), EncodeConfigFile(c));
  EXPECT_EQ(FileText().find("Obsolete"), std::string::npos);
  EXPECT_FALSE(fileutil::Exists(Path() + ".broken"));
}

TEST_F(ConfigManagerTest, MissingKeysKeepTheirDefaults) {
  WriteConfig(R"({"NodeID": "n-1", "Authenticated": true})");
  auto m = Init();
  Config c = m->GetConfigCopy();
  EXPECT_EQ(c.NodeID, "n-1");
  EXPECT_TRUE(c.Authenticated);
  EXPECT_EQ(c.SyncInterval, 60);
  const std::string generated = c.Wireguard.PrivateKey;
  ASSERT_TRUE(wgkey::IsValidKey(generated));
  EXPECT_EQ(FileText(), R"({"NodeID": "n-1", "Authenticated": true})");  // loaded, not rewritten
  ASSERT_TRUE(m->Save().ok());
  Config saved;
  ASSERT_TRUE(DecodeConfigOver(FileText(), saved).ok());
  EXPECT_EQ(saved.Wireguard.PrivateKey, generated);
  EXPECT_EQ(saved, c);
}

TEST_F(ConfigManagerTest, BrokenFileIsKeptAsideAndReplaced) {
  const struct {
    const char* name;
    std::string text;
    bool keeps_node_id;
  } cases[] = {
      {"not JSON", "{\"NodeID\": \"n-1\", ", false},
      {"wrong type", R"({"NodeID": "n-1", "SyncInterval": "soon"})", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path());
    WriteConfig(c.text);
    auto m = Init();
    EXPECT_EQ(fileutil::ReadFile(Path() + ".broken").value_or(""), c.text) << c.name;
    EXPECT_EQ(Mode(Path() + ".broken"), 0600u) << c.name;
    const Config doc = m->GetConfigCopy();
    EXPECT_EQ(FileText(), EncodeConfigFile(doc)) << c.name;
    EXPECT_EQ(doc.NodeID, c.keeps_node_id ? "n-1" : "") << c.name;
    EXPECT_EQ(doc.SyncInterval, 60) << c.name;
  }
}

TEST_F(ConfigManagerTest, LoadOfBrokenFileReportsAndKeepsTheDocument) {
  auto m = Init();
  const Config before = m->GetConfigCopy();
  WriteConfig("garbage");
  const Status s = m->Load();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("parse error"), std::string::npos) << s.error().message();
  EXPECT_EQ(m->GetConfigCopy(), before);
  EXPECT_EQ(m->GetConfigCopyClient(), before);
  EXPECT_EQ(FileText(), "garbage");  // a reload never rewrites a file it cannot read
}

TEST_F(ConfigManagerTest, SaveRepairsTheModeOfAnExistingFile) {
  WriteConfig(EncodeConfigFile(NewConfigWithGUID("g")), 0644);
  auto m = Init();
  EXPECT_EQ(Mode(Path()), 0644u);  // a clean load does not write
  ASSERT_TRUE(m->Save().ok());
  EXPECT_EQ(Mode(Path()), 0600u);
}

TEST_F(ConfigManagerTest, UnreadableFileIsLeftAlone) {
  // A directory in place of the file: it opens but cannot be read.
  ASSERT_TRUE(fileutil::MkdirAll(Path(), 0755).ok());
  auto m = Init();
  EXPECT_TRUE(std::filesystem::is_directory(Path()));
  EXPECT_FALSE(fileutil::Exists(Path() + ".broken"));
  EXPECT_EQ(m->GetConfigCopy().GUID, "guid-test");  // defaults in memory
}

TEST_F(ConfigManagerTest, ProcessWithoutReadRightWritesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  // A file the unprivileged user may write but not read: loading fails and nothing is written.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  WriteConfig("{\"NodeID\": \"secret\"}", 0200);
  ASSERT_TRUE(fileutil::MkdirAll(dir_.File("etc/tavrolin"), 0755).ok());
  ASSERT_EQ(chmod((dir_.File("etc/tavrolin")).c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir_.File("etc")).c_str(), 0777), 0);
  ASSERT_EQ(chown(Path().c_str(), 65534, 65534), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    ConfigManager m(Path(), [] { return std::string("g"); });
    std::unique_lock lock(m.ConfigLock);
    m.InitializeWhileLocked();
    _exit(m.GetConfigInstance()->NodeID.empty() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(FileText(), "{\"NodeID\": \"secret\"}");
  EXPECT_EQ(Mode(Path()), 0200u);
}

TEST_F(ConfigManagerTest, SnapshotFollowsOnlyLoadsAndSaves) {
  auto m = Init();
  {
    std::unique_lock lock(m->ConfigLock);
    m->GetConfigInstance()->NodeName = "changed";
  }
  EXPECT_EQ(m->GetConfigCopyClient().NodeName, "changed");
  EXPECT_EQ(m->GetConfigCopy().NodeName, "");
  ASSERT_TRUE(m->Save().ok());
  EXPECT_EQ(m->GetConfigCopy().NodeName, "changed");

  // A reload picks up the file and refreshes the snapshot.
  Config other = m->GetConfigCopy();
  other.NodeName = "from disk";
  WriteConfig(EncodeConfigFile(other));
  ASSERT_TRUE(m->Load().ok());
  EXPECT_EQ(m->GetConfigCopy().NodeName, "from disk");
}

TEST_F(ConfigManagerTest, CopiesShareNothing) {
  auto m = Init();
  {
    std::unique_lock lock(m->ConfigLock);
    m->GetConfigInstance()->Wireguard.Peers = {Peer{.Name = "p1"}};
    ASSERT_TRUE(m->SaveWhileLocked().ok());
  }
  Config copy = m->GetConfigCopy();
  copy.Wireguard.Peers[0].Name = "mutated";
  copy.Wireguard.Peers.push_back(Peer{});
  EXPECT_EQ(m->GetConfigCopy().Wireguard.Peers.size(), 1u);
  EXPECT_EQ(m->GetConfigCopy().Wireguard.Peers[0].Name, "p1");
  EXPECT_EQ(m->GetConfigCopyClient().Wireguard.Peers[0].Name, "p1");
}

TEST_F(ConfigManagerTest, FailedSaveKeepsFileAndSnapshot) {
  auto m = Init();
  const std::string before = FileText();
  std::unique_lock lock(m->ConfigLock);
  m->GetConfigInstance()->NodeName = "unsaved";
  {
    // The file system refuses the write part way: the file on disk stays as it was.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tiny = old;
    tiny.rlim_cur = 1;
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const Status s = m->SaveWhileLocked();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(FileText(), before);
    EXPECT_EQ(m->GetConfigCopy().NodeName, "");
  }
  // Make the directory unusable: replace it by a file.
  std::filesystem::remove_all(dir_.File("etc/tavrolin"));
  ASSERT_TRUE(fileutil::WriteFile(dir_.File("etc/tavrolin"), "", 0644).ok());
  const Status s = m->SaveWhileLocked();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("etc/tavrolin"), std::string::npos) << s.error().message();
  EXPECT_EQ(m->GetConfigCopy().NodeName, "");
  EXPECT_EQ(m->GetConfigInstance()->NodeName, "unsaved");
}

// A new inode means the file was written again (every save replaces it).
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(ConfigManagerTest, SaveWritesOnlyWhenTheFileWouldChange) {
  auto m = Init();
  std::unique_lock lock(m->ConfigLock);
  Config* c = m->GetConfigInstance();
  const struct Step {
    const char* name;
    std::function<void()> act;  // before the save
    bool writes;
  } steps[] = {
      {"nothing changed", [] {}, false},
      {"a field changed", [&] { c->NodeName = "one"; }, true},
      {"changed and changed back", [&] { c->NodeName = "two", c->NodeName = "one"; }, false},
      {"a peer added", [&] { c->Wireguard.Peers.push_back(Peer{.Name = "p1"}); }, true},
      // Someone else rewrote the file: the document is saved over it as before.
      {"file replaced", [&] { ASSERT_TRUE(fileutil::WriteFileAtomic(Path(), "{}", 0600).ok()); }, true},
      {"file rewritten in place",
       [&] { ASSERT_TRUE(fileutil::WriteFile(Path(), "{\"NodeName\": \"x\"}", 0600).ok()); }, true},
      {"file mode changed", [&] { ASSERT_EQ(::chmod(Path().c_str(), 0644), 0); }, true},
      {"file removed", [&] { std::filesystem::remove(Path()); }, true},
  };
  for (const auto& step : steps) {
    step.act();
    const ino_t before = Inode(Path());
    const size_t writes = m->WritesWhileLocked();
    ASSERT_TRUE(m->SaveWhileLocked().ok()) << step.name;
    EXPECT_EQ(m->WritesWhileLocked() - writes, step.writes ? 1u : 0u) << step.name;
    EXPECT_EQ(Inode(Path()) != before, step.writes) << step.name;
    EXPECT_EQ(FileText(), EncodeConfigFile(*c)) << step.name;
    EXPECT_EQ(Mode(Path()), 0600u) << step.name;
    EXPECT_EQ(m->GetConfigCopy(), *c) << step.name;
  }
}

TEST_F(ConfigManagerTest, LoadOfAnUntouchedFileUndoesUnsavedChanges) {
  auto m = Init();
  std::unique_lock lock(m->ConfigLock);
  Config* c = m->GetConfigInstance();
  c->NodeName = "saved";
  ASSERT_TRUE(m->SaveWhileLocked().ok());
  // Changed in memory only (a refused login does this): a load goes back to the file.
  c->NodeName = "unsaved";
  c->Wireguard.Peers.push_back(Peer{.Name = "p1"});
  ASSERT_TRUE(m->LoadWhileLocked().ok());
  EXPECT_EQ(c->NodeName, "saved");
  EXPECT_TRUE(c->Wireguard.Peers.empty());
  // A file replaced since the save is read again.
  Config other = *c;
  other.NodeName = "replaced";
  ASSERT_TRUE(fileutil::WriteFileAtomic(Path(), EncodeConfigFile(other), 0600).ok());
  ASSERT_TRUE(m->LoadWhileLocked().ok());
  EXPECT_EQ(c->NodeName, "replaced");
  EXPECT_EQ(m->GetConfigCopy().NodeName, "replaced");
  // After a failed save the snapshot is no longer the file: a load reads the file again.
  c->NodeName = "published";
  m->PublishUnsavedWhileLocked();
  ASSERT_TRUE(m->LoadWhileLocked().ok());
  EXPECT_EQ(c->NodeName, "replaced");
}

TEST_F(ConfigManagerTest, ConcurrentWritersAndReadersSeeWholeDocuments) {
  auto m = Init();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::unique_lock lock(m->ConfigLock);
        (void)m->LoadWhileLocked();
        Config* c = m->GetConfigInstance();
        c->NodeName = "w" + std::to_string(t);
        c->Plan = "w" + std::to_string(t);
        ASSERT_TRUE(m->SaveWhileLocked().ok());
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const Config c = m->GetConfigCopy();
        ASSERT_EQ(c.NodeName, c.Plan);
      }
    });
  }
  for (auto& th : threads) th.join();
  Config disk;
  ASSERT_TRUE(DecodeConfigOver(FileText(), disk).ok());
  EXPECT_EQ(disk, m->GetConfigCopy());
}

}  // namespace
}  // namespace tavrolin::models
