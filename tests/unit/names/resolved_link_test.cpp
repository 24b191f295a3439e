// The resolve1 calls against a stand-in for systemd-resolved on a private bus of our own
// (dbus-daemon; the system bus address of this process points there).
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fileutil.h"
#include "names/resolved_link.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tavrolin::names {
namespace {

struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

int SetLinkDNS(sd_bus_message* m, void* data, sd_bus_error* err) {
  int32_t index = 0;
  std::string out;
  if (sd_bus_message_read(m, "i", &index) < 0 || sd_bus_message_enter_container(m, 'a', "(iay)") < 0)
    return -EINVAL;
  while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
    int32_t family = 0;
    const void* bytes = nullptr;
    size_t len = 0;
    if (sd_bus_message_read(m, "i", &family) < 0 || sd_bus_message_read_array(m, 'y', &bytes, &len) < 0)
      return -EINVAL;
    char ip[INET_ADDRSTRLEN] = "?";
    if (family == AF_INET && len == 4) inet_ntop(AF_INET, bytes, ip, sizeof ip);
    out += " " + std::string(ip);
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  if (index == 99)
    return sd_bus_reply_method_errorf(m, "org.freedesktop.resolve1.NoSuchLink", "Link 99 not known");
  static_cast<Recorder*>(data)->Add("SetLinkDNS " + std::to_string(index) + out);
  return sd_bus_reply_method_return(m, "");
}

int SetLinkDomains(sd_bus_message* m, void* data, sd_bus_error*) {
  int32_t index = 0;
  std::string out;
  if (sd_bus_message_read(m, "i", &index) < 0 || sd_bus_message_enter_container(m, 'a', "(sb)") < 0)
    return -EINVAL;
  const char* domain = nullptr;
  int routing = 0;
  while (sd_bus_message_read(m, "(sb)", &domain, &routing) > 0)
    out += std::string(" ") + (routing ? "~" : "") + domain;
  sd_bus_message_exit_container(m);
  static_cast<Recorder*>(data)->Add("SetLinkDomains " + std::to_string(index) + out);
  return sd_bus_reply_method_return(m, "");
}

int SetLinkDefaultRoute(sd_bus_message* m, void* data, sd_bus_error*) {
  int32_t index = 0;
  int on = 0;
  if (sd_bus_message_read(m, "ib", &index, &on) < 0) return -EINVAL;
  static_cast<Recorder*>(data)->Add("SetLinkDefaultRoute " + std::to_string(index) + (on ? " yes" : " no"));
  return sd_bus_reply_method_return(m, "");
}

int RevertLinkCall(sd_bus_message* m, void* data, sd_bus_error*) {
  int32_t index = 0;
  if (sd_bus_message_read(m, "i", &index) < 0) return -EINVAL;
  static_cast<Recorder*>(data)->Add("RevertLink " + std::to_string(index));
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", SetLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", SetLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", SetLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", RevertLinkCall, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

class ResolvedLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/dbus-daemon", X_OK) != 0)
      GTEST_SKIP() << "dbus-daemon is missing: run scripts/setup.sh";
    const std::string socket = dir_.File("bus");
    address_ = "unix:path=" + socket;
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + address_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&daemon_, "/usr/bin/dbus-daemon", nullptr, nullptr, argv.data(), environ), 0);
    for (int i = 0; i < 100 && !fileutil::Exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fileutil::Exists(socket)) << "dbus-daemon did not start";
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old) old_address_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    StopService();
    if (old_address_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_address_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
  }
  // The stand-in owns org.freedesktop.resolve1 until StopService.
  void StartService() {
    ASSERT_GE(sd_bus_new(&service_), 0);
    ASSERT_GE(sd_bus_set_address(service_, address_.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(service_, 1), 0);
    ASSERT_GE(sd_bus_start(service_), 0);
    ASSERT_GE(sd_bus_add_object_vtable(service_, nullptr, "/org/freedesktop/resolve1",
                                       "org.freedesktop.resolve1.Manager", kVtable, &recorder_),
              0);
    ASSERT_GE(sd_bus_request_name(service_, "org.freedesktop.resolve1", 0), 0);
    loop_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(service_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(service_, 50'000);
      }
    });
  }
  void StopService() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    service_ = sd_bus_flush_close_unref(service_);
  }

  testing::TempDir dir_;
  std::string address_;
  std::optional<std::string> old_address_;
  pid_t daemon_ = -1;
  sd_bus* service_ = nullptr;
  std::thread loop_;
  std::atomic<bool> stop_{false};
  Recorder recorder_;
};

TEST_F(ResolvedLinkTest, RegistersTheLinkWithARoutingDomainAndRevertsIt) {
  EXPECT_FALSE(ResolvedRunning());  // nobody owns the name yet
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(ResolvedRunning());

  ASSERT_TRUE(RegisterLink(7, "100.127.128.2", "tavrolin.internal"));
  ASSERT_TRUE(RevertLink(7));
  EXPECT_EQ(recorder_.Take(),
            (std::vector<std::string>{"SetLinkDNS 7 100.127.128.2", "SetLinkDomains 7 ~tavrolin.internal",
                                      "SetLinkDefaultRoute 7 no", "RevertLink 7"}));
  // resolved's refusal is the error, and nothing more is sent.
  auto refused = RegisterLink(99, "100.127.128.2", "tavrolin.internal");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Link 99 not known"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(recorder_.Take().empty());
  EXPECT_FALSE(RegisterLink(7, "not-an-ip", "tavrolin.internal"));
}

}  // namespace
}  // namespace tavrolin::names
