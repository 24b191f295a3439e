// Request-level tests of the local network settings page and the hosts file rewrite.
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <string>

#include "site_fixture.h"
#include "support/files.h"

namespace tavrolin::web {
namespace {

using testing::ReadWholeFile;

class ConfigPageTest : public SiteTest {
 protected:
  void StartConfig(emodels::LocalNetSettings initial) {
    edge_.LocalNet = initial;
    hosts_ = dir_ / "hosts";
    std::ofstream(hosts_)
        << "127.0.0.1\tlocalhost\n127.0.1.1\told-name\n127.0.1.10\tother\n# 127.0.1.1 note\n";
    fs::permissions(hosts_, fs::perms(0600));
    SiteDeps d = Deps();
    d.hostname = [] { return "edge-box"; };
    d.edge_config = [this] {
      std::lock_guard lock(mu_);
      return edge_;
    };
    d.edge_update = [this](const std::function<void(emodels::EdgeConfig&)>& change) {
      std::lock_guard lock(mu_);
      change(edge_);
      ++saves_;
      return Ok();
    };
    d.local_net = [] { return LocalNetInfo{"192.168.1.5/24", "192.168.1.1", "192.168.1.53"}; };
    d.hosts_file = hosts_.string();
    StartSignedIn(std::move(d));
  }
  httplib::Result Post(const std::string& body) { return PostForm("/config", body); }
  emodels::LocalNetSettings Stored() {
    std::lock_guard lock(mu_);
    return edge_.LocalNet;
  }

  std::mutex mu_;
  emodels::EdgeConfig edge_;
  int saves_ = 0;
  fs::path hosts_;
};

TEST_F(ConfigPageTest, ShowsTheCurrentAddressAndTheDhcpDefault) {
  StartConfig({});
  auto r = GetPage("/config");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  for (const char* want : {"192.168.1.5/24", "192.168.1.1", "192.168.1.53", "02:00:00:00:00:05", "edge-box",
                           "(change will cause a reboot)", "IP will default to 192.168.159.159/24"}) {
    EXPECT_NE(r->body.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(saves_, 0) << "a view stores nothing";
}

TEST_F(ConfigPageTest, InvalidStaticValuesShowTheirMessagesAndStoreNothing) {
  struct Case {
    std::string body;
    std::vector<std::string> messages;
  };
  const std::string ip = "That Static IP/Prefix is not valid", gw = "That Gateway IP is not valid",
                    dns = "That DNS IP is not valid";
  const std::vector<Case> cases = {
      {"isstatic=true&localipn=10.0.0.5&gateway=10.0.0.1&dns=10.0.0.1&action=save", {ip}},
      {"isstatic=true&localipn=10.0.0.5/24&gateway=10.0.0&dns=10.0.0.1&action=save", {gw}},
      {"isstatic=true&localipn=10.0.0.5/24&gateway=10.0.0.1&dns=dns.example&action=save", {dns}},
      {"isstatic=true&localipn=10.0.0.5/33&gateway=10.0.0.1/24&dns=&action=save", {ip, gw, dns}},
  };
  StartConfig({});
  for (const auto& c : cases) {
    auto r = Post(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.body;
    for (const auto& m : {ip, gw, dns}) {
      const bool want = std::find(c.messages.begin(), c.messages.end(), m) != c.messages.end();
      EXPECT_EQ(r->body.find(m) != std::string::npos, want) << c.body << ": " << m;
    }
  }
  EXPECT_EQ(saves_, 0);
  EXPECT_NE(ReadWholeFile(hosts_).find("127.0.1.1\told-name"), std::string::npos) << "hosts file untouched";
}

TEST_F(ConfigPageTest, DhcpSaveValidatesTheKeptValuesAndShowsWhy) {
  StartConfig({});  // no gateway or DNS stored yet
  auto r = Post("action=save");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The fields are hidden under DHCP, so the messages also stand above the form.
  EXPECT_NE(r->body.find("id=\"errors\""), std::string::npos);
  EXPECT_NE(r->body.find("That Gateway IP is not valid"), std::string::npos);
  EXPECT_EQ(saves_, 0);
}

TEST_F(ConfigPageTest, SavingStoresTheSettingsAndRewritesOnlyTheLoopbackNameLine) {
  StartConfig({"", false, "", "192.168.1.1", "192.168.1.53"});
  auto r = Post("isstatic=+true+&localipn=+10.0.0.5/24+&gateway=10.0.0.1&dns=10.0.0.53&action=save");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/status");
  EXPECT_EQ(Stored(), (emodels::LocalNetSettings{"edge-box", true, "10.0.0.5/24", "10.0.0.1", "10.0.0.53"}));
  EXPECT_EQ(ReadWholeFile(hosts_),
            "127.0.0.1\tlocalhost\n127.0.1.1\tedge-box\n127.0.1.10\tother\n# 127.0.1.1 note\n");
  struct stat st {};
  ASSERT_EQ(::stat(hosts_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Under DHCP the static values posted are ignored and the stored ones kept.
  r = Post("localipn=1.2.3.4/8&gateway=1.2.3.1&dns=1.2.3.1&action=save");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(Stored(), (emodels::LocalNetSettings{"edge-box", false, "10.0.0.5/24", "10.0.0.1", "10.0.0.53"}));

  // Other actions, the reboot button among them, only go back to the status page.
  const int before = saves_;
  r = Post("action=reboot&isstatic=true&localipn=x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  EXPECT_EQ(r->get_header_value("Location"), "/status");
  EXPECT_EQ(saves_, before);
}

}  // namespace
}  // namespace tavrolin::web
