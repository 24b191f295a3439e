// The desktop notification: who may serve the desktop socket, the time limit against a server
// that never answers, and the worker that sends without ever making its caller wait.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "rpc/rpcclient.h"
#include "rpc/ui_notifier.h"
#include "rpc_fixtures.h"
#include "support/testhost.h"
#include "sys/unique_fd.h"

namespace tavrolin::rpcclient {
namespace {

using rpctest::LoggedDuring;
using rpctest::TempDir;
using tavrolin::testing::Eventually;
using namespace std::chrono_literals;

TEST(DesktopServerVerdictTest, OnlyALoggedInDesktopUserWhoOwnsTheSocket) {
  struct Case {
    const char* name;
    DesktopFacts facts;
    const char* refusal;  // nullptr: allowed
  };
  const std::vector<Case> cases = {
      {"desktop user", {1000, true, 1000, true}, nullptr},
      {"no credentials", {std::nullopt, true, 1000, true}, "credentials are unknown"},
      {"root", {0, true, 0, true}, "served by root"},
      {"system account", {999, true, 999, true}, "system account 999"},
      {"nobody", {65534, true, 65534, true}, "system account 65534"},
      {"not a socket", {1000, false, 1000, true}, "not a socket"},
      {"file of another user", {1001, true, 1000, true}, "belongs to uid 1000, not to its server 1001"},
      {"no login session", {1000, true, 1000, false}, "has no login session"},
  };
  for (const auto& c : cases) {
    Status v = DesktopServerVerdict(c.facts);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(v.ok()) << c.name << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_NE(v.error().message().find(c.refusal), std::string::npos)
          << c.name << ": " << v.error().message();
    }
  }
  EXPECT_FALSE(HasLoginSession(4242424));
}

// rpc_test_peer serving the desktop socket as another user; killed on destruction.
class PeerAs {
 public:
  PeerAs(const std::string& uid, const std::string& mode, const std::string& path) : path_(path) {
    const std::string cmd = "setpriv --reuid=" + uid + " --regid=" + uid + " --clear-groups " +
                            RPC_TEST_PEER + " " + mode + " " + path;
    pipe_ = ::popen(cmd.c_str(), "r");
    char line[128] = {};
    ready_ =
        pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr && std::string(line) == "ready\n";
    ::chmod(path.c_str(), 0666);
  }
  ~PeerAs() {
    if (ready_) {
      struct ucred cred {};
      socklen_t len = sizeof cred;
      sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
      if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        ::kill(cred.pid, SIGKILL);
      }
    }
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  bool ready() const { return ready_; }

 private:
  std::string path_;
  FILE* pipe_ = nullptr;
  bool ready_ = false;
};

long long ChangesSeen(const std::string& path) {
  auto r = CallUnix("Test.Changes", {}, path, {}, 5s);
  if (!r.ok()) return -1;
  auto n = rpc::Get<int64_t>(*r, "changes");
  return n.ok() ? *n : -1;
}

TEST(DesktopNotifyTest, SentOnlyToALoggedInDesktopUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  TempDir dir;
  ::chmod(dir.path().c_str(), 01777);
  const std::string path = dir.File("client.sock");
  PeerAs peer("4242", "serve", path);
  ASSERT_TRUE(peer.ready());

  auto with_session = [](uid_t uid) { return uid == 4242; };
  auto without_session = [](uid_t) { return false; };
  RPCClient no_session(dir.File("agent.sock"), path, DesktopServerCheck(without_session));
  std::string logged = LoggedDuring([&] { NotifyUIofChange(no_session); });
  EXPECT_NE(logged.find("its server 4242 has no login session"), std::string::npos) << logged;
  EXPECT_EQ(ChangesSeen(path), 0);

  // A socket file that someone else owns.
  ASSERT_EQ(::lchown(path.c_str(), 4343, 4343), 0);
  RPCClient desktop(dir.File("agent.sock"), path, DesktopServerCheck(with_session));
  logged = LoggedDuring([&] { NotifyUIofChange(desktop); });
  EXPECT_NE(logged.find("belongs to uid 4343"), std::string::npos) << logged;
  EXPECT_EQ(ChangesSeen(path), 0);

  ASSERT_EQ(::lchown(path.c_str(), 4242, 4242), 0);
  logged = LoggedDuring([&] { NotifyUIofChange(desktop); });
  EXPECT_EQ(logged, "");
  EXPECT_EQ(ChangesSeen(path), 1);
}

TEST(DesktopNotifyTest, NothingGoesToARootServedSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test process must be root here";
  TempDir dir;
  const std::string path = dir.File("client.sock");
  std::atomic<int> calls{0};
  auto table = std::make_shared<rpc::MethodTable>();
  table->Register(
      "App.ConfigChanged",
      [&calls](const rpc::CallContext&, const rpc::Map&, rpc::Map&) {
        ++calls;
        return Ok();
      },
      rpc::Access::ReadOnly);
  rpctest::ServerThread server(table);
  ASSERT_TRUE(server.server().ListenUnix(path).ok());
  server.Start();
  RPCClient client(dir.File("agent.sock"), path, DesktopServerCheck([](uid_t) { return true; }));
  std::string logged = LoggedDuring([&] { NotifyUIofChange(client); });
  EXPECT_NE(logged.find("served by root, not a desktop user"), std::string::npos) << logged;
  EXPECT_EQ(calls.load(), 0);
}

// A listener that never answers: one that accepts and stays silent, and one that never accepts
// and whose backlog is full, so that even connecting waits.
TEST(DesktopNotifyTest, ASilentServerCostsTheNotificationItsTimeLimitOnly) {
  TempDir dir;
  const std::string path = dir.File("client.sock");
  sys::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  RPCClient client(dir.File("agent.sock"), path, {});
  std::string logged = LoggedDuring([&] { NotifyUIofChange(client); });
  EXPECT_NE(logged.find("App.ConfigChanged timed out"), std::string::npos) << logged;

  // Fill the backlog, then notify again: the connect itself is bounded.
  std::vector<sys::UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(std::move(fd));
  }
  logged = LoggedDuring([&] { NotifyUIofChange(client); });
  EXPECT_NE(logged.find("resource temporarily unavailable"), std::string::npos) << logged;
}

TEST(UiNotifierTest, NotifyNeverWaitsAndCollapsesWhatPilesUp) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> started{0};
  UiNotifier notifier([&] {
    ++started;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  });
  notifier.Notify();
  ASSERT_TRUE(Eventually([&] { return started.load() == 1; }));
  // The first one is stuck; these return at once and leave one more to send.
  auto raised = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) notifier.Notify();
  });
  EXPECT_EQ(raised.wait_for(30s), std::future_status::ready);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return notifier.Sent() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(notifier.Sent(), 2u);
  EXPECT_EQ(started.load(), 2);
}

}  // namespace
}  // namespace tavrolin::rpcclient
