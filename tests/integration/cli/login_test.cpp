// A new user's first session in a test host: log in against the configuration server with the
// password typed at the hidden prompt of a real terminal, look at the screens, log out.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_mesh.h"
#include "support/child_process.h"
#include "support/testhost.h"

namespace tavrolin::testing {
namespace {
using namespace std::chrono_literals;

// A program on its own terminal: what it printed, and whether echo was off when it asked for
// the password.
struct TerminalSession {
  std::string screen;
  bool echo_off_at_password = false;
  int status = -1;
};

// Runs argv on a new pseudo-terminal, answering each prompt with its line as a person would:
// only after the prompt has appeared.
TerminalSession RunOnTerminal(const std::vector<std::string>& argv,
                              const std::vector<std::pair<std::string, std::string>>& answers) {
  TerminalSession s;
  int master = -1;
  const pid_t parent = getpid();
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return s;
  if (pid == 0) {
    DieWithParent(parent);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ChildProcess child = ChildProcess::Adopt(pid);
  size_t next = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    if (next < answers.size() && s.screen.find(answers[next].first) != std::string::npos) {
      if (answers[next].first.find("Password") != std::string::npos) {
        // The prompt is printed before echo goes off; give the program a moment to switch.
        for (int i = 0; i < 100; ++i) {
          termios t{};
          tcgetattr(master, &t);
          if ((t.c_lflag & ECHO) == 0) {
            s.echo_off_at_password = true;
            break;
          }
          std::this_thread::sleep_for(20ms);
        }
      }
      std::string line = answers[next].second + "\n";
      if (write(master, line.data(), line.size()) < 0) break;
      // Each prompt is answered once; later text is matched after this point.
      s.screen += "\x01";
      ++next;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the program has ended
      s.screen.append(buf, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(master);
  std::optional<int> ended = child.Wait(30s);
  int status = ended ? *ended : child.Stop(SIGKILL, 0ms);
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

class FirstSession : public AgentMeshTest {
 protected:
  std::vector<std::string> Enter(const std::string& host, std::vector<std::string> argv) {
    std::vector<std::string> full{
        "nsenter", "--target", std::to_string(net_.HolderPid(host)), "--net", "--uts", "--mount", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
};

TEST_F(FirstSession, LoginStatusWgAboutLogout) {
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  // Not started by itself: the first session is the one that brings the tunnel up.
  StartAgent("desk", "10.83.0.20", {{"SyncInterval", 5}, {"AutoStart", nullptr}});
  ASSERT_FALSE(HasFatalFailure());
  const std::string agent_log = agents_["desk"].log;

  // Before logging in the status screen asks for an account.
  auto before = net_.Exec("desk", {agent_, "status"});
  EXPECT_EQ(before.exit_code, 0);
  EXPECT_NE(before.out.find("not authenticated"), std::string::npos) << before.out;

  TerminalSession login =
      RunOnTerminal(Enter("desk", {agent_, "login"}), {{"Username:", "Alice"}, {"Password:", kPassword}});
  EXPECT_EQ(login.status, 0) << login.screen;
  EXPECT_TRUE(login.echo_off_at_password);
  EXPECT_EQ(login.screen.find(kPassword), std::string::npos) << "password echoed:\n" << login.screen;
  EXPECT_NE(login.screen.find("alice is authenticated"), std::string::npos)
      << login.screen << Tail(agent_log);

  // The tunnel comes up with the hub as its peer.
  std::string status;
  EXPECT_TRUE(Eventually(
      [&] {
        status = net_.Exec("desk", {agent_, "status"}).out;
        return status.find("Tunnels: Running") != std::string::npos &&
               status.find("(this computer)") != std::string::npos;
      },
      60s, 1s))
      << status << Tail(agent_log);
  EXPECT_NE(status.find("Account: alice"), std::string::npos) << status;
  EXPECT_NE(status.find("Agent: Running"), std::string::npos) << status;

  auto wg = net_.Exec("desk", {agent_, "wg"});
  EXPECT_EQ(wg.exit_code, 0) << wg.combined;
  EXPECT_NE(wg.out.find("Name   SecureIP"), std::string::npos) << wg.out;
  EXPECT_NE(wg.out.find("0.0.0.0:"), std::string::npos) << wg.out;
  EXPECT_NE(wg.out.find(std::string(kServerIp) + ":51820"), std::string::npos) << wg.out;

  auto about = net_.Exec("desk", {agent_, "about"});
  EXPECT_EQ(about.exit_code, 0);
  EXPECT_NE(about.out.find("       Username: alice\n"), std::string::npos) << about.out;
  EXPECT_NE(about.out.find(" Account Server: " + config_url_ + "\n"), std::string::npos) << about.out;
  EXPECT_NE(about.out.find("         Tunnel: Running\n"), std::string::npos) << about.out;

  // The token never shows on the configuration screen.
  auto conf = net_.Exec("desk", {agent_, "config"});
  nlohmann::json stored =
      nlohmann::json::parse(std::ifstream(Root("desk") + "/etc/tavrolin/config.json"), nullptr, false);
  ASSERT_TRUE(stored.is_object());
  std::string token = stored.value("AuthToken", "");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(conf.out.find(token), std::string::npos);
  EXPECT_NE(conf.out.find("\"AuthToken\": \"********\""), std::string::npos) << conf.out;

  auto logout = net_.Exec("desk", {agent_, "logout"});
  EXPECT_EQ(logout.exit_code, 0);
  EXPECT_EQ(logout.out, "Device is NOT authenticated\n");
  EXPECT_TRUE(Eventually(
      [&] {
        return net_.Exec("desk", {agent_, "status"}).out.find("not authenticated") != std::string::npos;
      },
      30s))
      << net_.Exec("desk", {agent_, "status"}).out;

  // Anyone may ask for the version, even with the agent gone.
  TestNet::Stop(agents_["desk"].pid);
  auto version = net_.Exec("desk", {agent_, "version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out.rfind("Tavrolin Client Status v", 0), 0u) << version.out;
}

}  // namespace
}  // namespace tavrolin::testing
