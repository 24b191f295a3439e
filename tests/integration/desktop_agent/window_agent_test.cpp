// A desktop user signs in through the window, sees the status page with this machine's mesh
// name and address, and stops the tunnel from the configuration page.
#include <grp.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "support/agent_mesh.h"
#include "support/testhost.h"

namespace tavrolin::testing {
namespace {
using namespace std::chrono_literals;

// Xvfb, a session bus and the program as the ordinary user nobody, in the operator group when
// the second argument is "member" and in no group at all otherwise; the page's text goes to
// /tmp/uihome/page.txt once a second.
const char kSession[] = R"SH(set -u
ui=$1
groups=--clear-groups
[ "${2:-}" = member ] && groups=--groups="$(getent group tavrolin | cut -d: -f3)"
Xvfb :5 -screen 0 1024x768x24 -nolisten tcp -ac >/tmp/xvfb.log 2>&1 &
for _ in $(seq 100); do [ -S /tmp/.X11-unix/X5 ] && break; sleep 0.1; done
mkdir -p /tmp/uihome && chown nobody /tmp/uihome
exec setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" "$groups" \
  env -i HOME=/tmp/uihome DISPLAY=:5 PATH=/usr/bin:/bin TAVROLIN_UI_PAGE_TEXT=/tmp/uihome/page.txt \
  dbus-run-session -- "$ui"
)SH";

// What the window tells nobody, who is outside the operator group.
const char kGroupNotice[] =
    "Only root and members of the group \"tavrolin\" may sign in, start or stop the tunnel and change "
    "settings; every user of this computer can see the status. To join the group, run \"sudo tavrolin "
    "install\" as nobody, or have an administrator run \"usermod -aG tavrolin nobody\"; then log out and "
    "log in again.";

class DesktopWindow : public AgentMeshTest {
 protected:
  void SetUp() override {
    AgentMeshTest::SetUp();
    if (IsSkipped()) return;
    ui_ = Bin("apps/tavrolin-ui/tavrolin-ui");
    if (!std::filesystem::exists(ui_)) GTEST_SKIP() << "not built: " << ui_;
    ASSERT_NE(getgrnam("tavrolin"), nullptr) << "the operator group is made by scripts/setup.sh";
    out_ = Bin("test-output/desktop");
    std::filesystem::create_directories(out_);
  }

  std::string PageText() { return ReadWholeFile(Root("desk") + "/tmp/uihome/page.txt"); }
  bool PageShows(const std::string& path, const std::string& text) {
    std::string t = PageText();
    return t.rfind(path + "\n", 0) == 0 && t.find(text) != std::string::npos;
  }
  sys::ProcessResult Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "DISPLAY=:5", "xdotool"});
    return net_.Exec("desk", args);
  }
  void Click(const std::string& wid, int x, int y) {
    auto r = Xdo({"mousemove", "--window", wid, std::to_string(x), std::to_string(y), "click", "1"});
    EXPECT_EQ(r.exit_code, 0) << r.combined;
  }
  void Shot(const std::string& name) {
    auto r = net_.Exec("desk", {"env", "DISPLAY=:5", "import", "-window", "root", "-crop", "600x600+0+0",
                                out_ + "/" + name + ".png"});
    EXPECT_EQ(r.exit_code, 0) << r.combined;
    std::cout << "screenshot: " << out_ << "/" << name << ".png\n";
  }

  // The window of the session script on the desk, as member or outsider; its window id.
  Result<Spawned> OpenWindow(const char* who, std::string& wid) {
    std::string script = net_.StateDir("desk") + "/ui-session.sh";
    std::ofstream(script) << kSession;
    auto ui = net_.Spawn("desk", {"bash", script, ui_, who});
    if (!ui.ok()) return ui;
    // Not logged in: the window opens on the sign-in page.
    EXPECT_TRUE(Eventually([&] { return PageShows("/login", "Login to Your Network"); }, 90s, 500ms))
        << PageText() << ReadWholeFile(ui->log);
    EXPECT_TRUE(Eventually(
        [&] {
          wid = Xdo({"search", "--name", "The Tavrolin Network"}).out;
          wid = wid.substr(0, wid.find('\n'));
          return !wid.empty();
        },
        30s));
    return ui;
  }
  void SignIn(const std::string& wid) {
    Click(wid, 300, 213);
    EXPECT_EQ(Xdo({"type", "--delay", "20", "Alice"}).exit_code, 0);
    Click(wid, 280, 276);
    EXPECT_EQ(Xdo({"type", "--delay", "20", kPassword}).exit_code, 0);
    EXPECT_EQ(Xdo({"key", "Return"}).exit_code, 0);
  }

  std::string ui_, out_;
};

TEST_F(DesktopWindow, SignInStatusAndTunnelStopFromThePages) {
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  // Not started by itself: signing in through the window brings the tunnel up.
  StartAgent("desk", "10.83.0.20", {{"SyncInterval", 5}, {"AutoStart", nullptr}});
  ASSERT_FALSE(HasFatalFailure());
  const Spawned agent = agents_["desk"];

  std::string wid;
  auto ui = OpenWindow("member", wid);
  ASSERT_TRUE(ui.ok()) << ui.error().message();
  ASSERT_FALSE(HasFailure());
  SignIn(wid);

  // The status page follows with this machine's row once the tunnel runs.
  nlohmann::json conf;
  ASSERT_TRUE(Eventually(
      [&] {
        conf =
            nlohmann::json::parse(ReadWholeFile(Root("desk") + "/etc/tavrolin/config.json"), nullptr, false);
        return conf.is_object() && conf["Wireguard"].value("PrivateDNS", "") != "";
      },
      60s, 1s));
  const std::string name = conf["Wireguard"].value("PrivateDNS", "");
  const std::string address = conf["Wireguard"].value("SecureIP", "");
  ASSERT_TRUE(Eventually(
      [&] { return PageShows("/status", name) && PageText().find("\ton") != std::string::npos; }, 90s, 1s))
      << PageText() << ReadWholeFile(agent.log).substr(0, 3000);
  EXPECT_NE(PageText().find("(this computer)"), std::string::npos) << PageText();
  Shot("agent-status");

  // The configuration page shows the mesh address; its switch stops the tunnel.
  Click(wid, 566, 33);
  Click(wid, 500, 115);
  ASSERT_TRUE(Eventually([&] { return PageShows("/config", address); }, 30s, 500ms)) << PageText();
  Click(wid, 533, 322);
  std::string status;
  EXPECT_TRUE(Eventually(
      [&] {
        status = net_.Exec("desk", {agent_, "status"}).out;
        return status.find("Tunnels: Stopped") != std::string::npos;
      },
      60s, 1s))
      << status << PageText();
  EXPECT_TRUE(Eventually([&] { return PageShows("/config", "Stopped"); }, 30s, 500ms)) << PageText();
  Shot("agent-config-stopped");
  TestNet::Stop(ui->pid);
  TestNet::Stop(agent.pid);
}

TEST_F(DesktopWindow, OutsideTheOperatorGroupTheWindowSaysWhatNeedsTheGroupAndHowToJoin) {
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  StartAgent("desk", "10.83.0.20", {{"SyncInterval", 5}});
  ASSERT_FALSE(HasFatalFailure());
  const Spawned agent = agents_["desk"];
  std::string wid;
  auto ui = OpenWindow("outsider", wid);
  ASSERT_TRUE(ui.ok()) << ui.error().message();
  ASSERT_FALSE(HasFailure());

  // The agent refuses the sign-in; the page says why instead of "Could not connect".
  SignIn(wid);
  ASSERT_TRUE(Eventually([&] { return PageShows("/login", kGroupNotice); }, 30s, 500ms)) << PageText();
  EXPECT_EQ(PageText().find("Could not connect"), std::string::npos) << PageText();
  Shot("outsider-sign-in");
  EXPECT_EQ(AgentConfig("desk").value("AuthToken", ""), "");

  // Logged in by root, the device's status shows to nobody too; stopping the tunnel from the
  // configuration page is refused and explained, and the tunnel keeps running.
  Login("desk");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return TunnelUp("desk"); }, 60s, 1s)) << AgentLog("desk");
  ASSERT_TRUE(Eventually(
      [&] { return PageShows("/status", "(this computer)") && PageText().find("\ton") != std::string::npos; },
      60s, 1s))
      << PageText();
  Click(wid, 566, 33);
  Click(wid, 500, 115);
  ASSERT_TRUE(Eventually([&] { return PageShows("/config", "Running"); }, 30s, 500ms)) << PageText();
  Click(wid, 533, 322);
  EXPECT_TRUE(Eventually([&] { return PageShows("/config", kGroupNotice); }, 30s, 500ms)) << PageText();
  Shot("outsider-config-refused");
  EXPECT_NE(net_.Exec("desk", {agent_, "status"}).out.find("Tunnels: Running"), std::string::npos);
  TestNet::Stop(ui->pid);
  TestNet::Stop(agent.pid);
}

}  // namespace
}  // namespace tavrolin::testing
