// The server's files hold secrets (the hub's private key, password and token hashes): owner only.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/fileutil.h"
#include "server/crypto.h"
#include "server/server_config.h"
#include "server/store.h"
#include "support/temp_dir.h"

namespace tavrolin::server {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Everything in the test runs under the usual umask, which would leave new files readable.
class UmaskGuard {
 public:
  UmaskGuard() : old_(::umask(022)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ServerConfigFile, WrittenOwnerOnlyWithoutFollowingAPlantedLink) {
  UmaskGuard umask;
  TempDir dir;
  const std::string path = dir.File("server.json");
  const std::string victim = dir.File("victim");
  { std::ofstream(victim) << "keep"; }
  // Someone who can write the directory guesses the temporary name and links it elsewhere.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  { std::ofstream(path) << "{}"; }
  ::chmod(path.c_str(), 0644);

  ServerConfig c;
  c.hub_private_key = NewPrivateKey();
  ASSERT_TRUE(SaveServerConfig(path, c).ok());

  EXPECT_EQ(fileutil::ReadFile(victim).value_or(""), "keep");
  EXPECT_EQ(ModeOf(path), 0600u);
  auto back = LoadServerConfig(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->hub_private_key, c.hub_private_key);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"server.json", "server.json.tmp", "victim"}));
}

// Every setting is written under its key in the file's order and read back; a missing key keeps
// its default and a value of the wrong type is refused.
TEST(ServerConfigFile, EverySettingRoundTripsInTheFilesOrder) {
  TempDir dir;
  const std::string path = dir.File("server.json");
  ServerConfig c;
  c.listen = "127.0.0.1:9000";
  c.database = "sqlite:/x.db";
  c.network = "10.1.0.0/16";
  c.private_domain = "mesh.test";
  c.dns = "10.1.0.1";
  c.tls_cert = "/c.pem";
  c.tls_key = "/k.pem";
  c.threads = 4;
  c.hub_endpoint = "hub.test:51820";
  c.hub_interface = "tvhub9";
  c.hub_listen_port = 51999;
  c.hub_private_key = "key";
  c.metrics_listen = "127.0.0.1:9100";
  c.node_quota = 50;
  c.plan_node_quotas = {{"sp-edge", 500}, {"personal", 0}};
  ASSERT_TRUE(SaveServerConfig(path, c).ok());
  EXPECT_EQ(fileutil::ReadFile(path).value_or(""),
            "{\n  \"Listen\": \"127.0.0.1:9000\",\n  \"Database\": \"sqlite:/x.db\",\n"
            "  \"Network\": \"10.1.0.0/16\",\n  \"PrivateDomain\": \"mesh.test\",\n  \"DNS\": \"10.1.0.1\",\n"
            "  \"TLSCert\": \"/c.pem\",\n  \"TLSKey\": \"/k.pem\",\n  \"Threads\": 4,\n"
            "  \"HubEndpoint\": \"hub.test:51820\",\n  \"HubInterface\": \"tvhub9\",\n"
            "  \"HubListenPort\": 51999,\n  \"HubPrivateKey\": \"key\",\n"
            "  \"MetricsListen\": \"127.0.0.1:9100\",\n  \"NodeQuota\": 50,\n"
            "  \"PlanNodeQuotas\": {\n    \"personal\": 0,\n    \"sp-edge\": 500\n  }\n}\n");
  auto back = LoadServerConfig(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(SaveServerConfig(dir.File("again.json"), *back).ok(), true);
  EXPECT_EQ(fileutil::ReadFile(dir.File("again.json")).value_or("?"), fileutil::ReadFile(path).value_or(""));

  { std::ofstream(path) << R"({"Network": "10.2.0.0/16"})"; }
  back = LoadServerConfig(path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->network, "10.2.0.0/16");
  EXPECT_EQ(back->listen, ServerConfig{}.listen);
  EXPECT_EQ(back->hub_listen_port, ServerConfig{}.hub_listen_port);
  // Files from before quotas existed set none.
  EXPECT_EQ(back->node_quota, 0);
  EXPECT_TRUE(back->plan_node_quotas.empty());
  const NodeQuotas q = NodeQuotasOf(c);
  EXPECT_EQ(q.For("sp-edge", kQuotaFromPlan), 500);
  EXPECT_EQ(q.For("personal", kQuotaFromPlan), 0);  // listed as no limit
  EXPECT_EQ(q.For("other", kQuotaFromPlan), 50);
  EXPECT_EQ(q.For("sp-edge", 7), 7);
  EXPECT_EQ(q.For("sp-edge", kQuotaUnlimited), 0);

  for (const char* bad : {R"({"HubListenPort": "51820"})", R"({"Listen": 8080})", R"({"NodeQuota": -1})",
                          R"({"PlanNodeQuotas": {"x": -2}})", R"({"PlanNodeQuotas": {"x": "5"}})",
                          R"({"PlanNodeQuotas": [5]})"}) {
    { std::ofstream(path) << bad; }
    auto r = LoadServerConfig(path);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find(path + ": "), std::string::npos) << r.error().message();
  }
}

TEST(SqliteStore, DirectoryAndEveryDatabaseFileAreOwnerOnly) {
  UmaskGuard umask;
  TempDir dir;
  const std::string db_dir = dir.File("lib/tavrolin-server");
  const std::string db = db_dir + "/tavrolin.db";
  {
    auto opened = OpenDb("sqlite:" + db);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Store store(std::move(*opened));
    ASSERT_TRUE(store.Migrate().ok());
    ASSERT_TRUE(store.CreateAccount("acme", "personal").ok());
    EXPECT_EQ(ModeOf(db_dir), 0700u);
    for (const std::string& file : {db, db + "-wal", db + "-shm"}) {
      ASSERT_TRUE(fileutil::Exists(file)) << file;
      EXPECT_EQ(ModeOf(file), 0600u) << file;
    }
  }
  // A database left readable by an older version is narrowed when opened.
  ::chmod(db.c_str(), 0644);
  auto reopened = OpenDb("sqlite:" + db);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(ModeOf(db), 0600u);
}

}  // namespace
}  // namespace tavrolin::server
