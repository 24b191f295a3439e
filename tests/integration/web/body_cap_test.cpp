// The edge site's body cap, against the real site host program: chunked sign-in bodies that never
// end are refused or cut off, its memory stays bounded, and another visitor is answered meanwhile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/build_tree.h"
#include "support/temp_dir.h"
#include "support/testhost.h"
#include "sys/unique_fd.h"

extern char** environ;

namespace tavrolin::web {
namespace {

using namespace std::chrono_literals;

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The site host program, serving until its standard input closes.
class SiteHost {
 public:
  explicit SiteHost(const std::string& program, const std::string& dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    stdin_ = sys::UniqueFd(in[1]);
    sys::UniqueFd child_in(in[0]), child_out(out[1]), from_child(out[0]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, child_in.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, child_out.get(), 1);
    std::vector<std::string> args = {program, dir};
    std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
    const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    child_out = sys::UniqueFd();
    // "PORT n" once it serves.
    std::string text;
    char c;
    while (text.find('\n') == std::string::npos && ::read(from_child.get(), &c, 1) == 1) text += c;
    if (text.rfind("PORT ", 0) == 0) port_ = std::atoi(text.c_str() + 5);
  }
  ~SiteHost() {
    stdin_ = sys::UniqueFd();  // asks it to stop
    if (pid_ <= 0) return;
    if (!tavrolin::testing::Eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  sys::UniqueFd stdin_;
};

sys::UniqueFd ConnectFrom(const char* from, int port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{}, to{};
  src.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return sys::UniqueFd();
  }
  return fd;
}

TEST(SiteBodyCap, EndlessChunkedSignInsAreCappedAndOthersStillServed) {
  const std::string program = tavrolin::testing::Bin("tests/integration/web/tav-web-site-host");
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "not built: " << program;
  tavrolin::testing::TempDir dir("tav-site-cap");
  SiteHost site(program, dir.path());
  ASSERT_GT(site.port(), 0);

  // Eight sign-ins whose chunked bodies go on in 1 MiB pieces.
  const std::string head =
      "POST /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.port()) +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece = "100000\r\n" + std::string(1024 * 1024, 'x') + "\r\n";
  std::vector<sys::UniqueFd> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(ConnectFrom("127.0.0.1", site.port()));
    ASSERT_TRUE(conns.back());
    ::send(conns.back().get(), head.data(), head.size(), MSG_NOSIGNAL);
  }
  const long idle = RssKiB(site.pid());
  ASSERT_GT(idle, 0);
  const long limit = idle + 32 * 1024;
  std::atomic<bool> stop{false};
  std::atomic<long> peak{idle};
  std::atomic<int> ended{0};
  {
    std::jthread watch([&](std::stop_token st) {
      while (!st.stop_requested() && !stop) {
        const long rss = RssKiB(site.pid());
        peak = std::max(peak.load(), rss);
        if (rss > limit) stop = true;  // failed already: spare the machine the rest
        std::this_thread::sleep_for(20ms);
      }
    });
    std::vector<std::jthread> senders;
    for (auto& c : conns) {
      senders.emplace_back([&, fd = c.get()] {
        std::string answer;
        char buf[4096];
        while (!stop) {
          const ssize_t sent = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
          if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;  // cut off
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
          if (n > 0) answer.append(buf, static_cast<size_t>(n));
        }
        if (stop) return;
        if (!answer.empty()) {
          EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 40);
        }
        ++ended;
      });
    }
    std::this_thread::sleep_for(300ms);
    // Another visitor, from another address.
    sys::UniqueFd other = ConnectFrom("127.0.0.2", site.port());
    ASSERT_TRUE(other);
    timeval tv{10, 0};
    ::setsockopt(other.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string get = "GET /login HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(site.port()) +
                            "\r\nConnection: close\r\n\r\n";
    ::send(other.get(), get.data(), get.size(), MSG_NOSIGNAL);
    char buf[64] = {};
    EXPECT_GT(::recv(other.get(), buf, sizeof buf - 1, 0), 0) << "another visitor was not answered";
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u) << buf;
    tavrolin::testing::Eventually([&] { return ended == 8 || stop; }, 20s);
    stop = true;
  }
  EXPECT_LT(peak, limit) << "idle " << idle << " KiB";
  EXPECT_EQ(ended, 8) << "sign-ins neither refused nor cut off";
}

}  // namespace
}  // namespace tavrolin::web
