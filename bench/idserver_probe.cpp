// Probing many peers: the single-thread prober (ReachableHostMap) against one thread per peer.
// Half of the peers answer on 127.0.0.2, half hang on 127.0.0.4 (accepted, never answered), so
// every run waits out one probe time-out. Reports wall time, the thread count before and at the
// peak of a run, and answering peers missed (any miss means the figures are not comparable).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "idserver/probe_engine.h"
#include "idserver/probes.h"
#include "sys/open_files.h"
#include "sys/unique_fd.h"

namespace tavrolin::idserver {
namespace {

constexpr char kAnswering[] = "127.0.0.2";
constexpr char kHanging[] = "127.0.0.4";
constexpr char kGuid[] = "guid-answering";

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") {
      int n = 0;
      in >> n;
      return n;
    }
  }
  return 0;
}

// CPU of the whole process: the prober's threads, and also the bench's answering and accepting
// threads.
double ProcessCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Samples the thread count while a run is going on.
class ThreadPeak {
 public:
  ThreadPeak() : peak_(ThreadCount()) {
    sampler_ = std::thread([this] {
      while (!stop_) {
        const int n = ThreadCount();
        if (n > peak_) peak_ = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  int Stop() {
    stop_ = true;
    sampler_.join();
    return peak_ - 1;  // without the sampler itself
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_;
  std::thread sampler_;
};

sys::UniqueFd Listen(const char* host, uint16_t port) {
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &sa.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd.get(), 4096) != 0) {
    return {};
  }
  return fd;
}

// Answers every identity request at once from one poll loop, so that the figures measure the
// prober rather than the test's server.
class FastResponder {
 public:
  FastResponder(const char* host, uint16_t port) : fd_(Listen(host, port)) {
    ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FastResponder() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }

 private:
  struct Conn {
    sys::UniqueFd fd;
    std::string in;
  };
  static bool Complete(const std::string& in) {
    const size_t head = in.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    size_t length = 0;
    const size_t cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < head) length = std::stoul(in.substr(cl + 16));
    return in.size() >= head + 4 + length;
  }
  // One epoll set: a round costs what is ready, not every open connection (the prober's own
  // costs are what the bench measures, and it shares the two cores with this thread).
  void Loop() {
    const std::string body = IdentityReplyText(kGuid);
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    sys::UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    auto watch = [&](int fd) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      return ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
    };
    watch(fd_.get());
    std::unordered_map<int, Conn> conns;  // by descriptor
    std::vector<epoll_event> events(256);
    while (!stop_) {
      const int n = ::epoll_wait(ep.get(), events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == fd_.get()) {
          for (int c; (c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            sys::UniqueFd owned(c);
            if (watch(c)) conns.emplace(c, Conn{std::move(owned), {}});
          }
          continue;
        }
        auto it = conns.find(fd);
        if (it == conns.end()) continue;
        Conn& c = it->second;
        char buf[2048];
        const ssize_t got = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        bool done = got <= 0;
        if (got > 0) {
          c.in.append(buf, static_cast<size_t>(got));
          if (Complete(c.in)) {
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            done = true;
          }
        }
        if (done) conns.erase(it);  // closing the descriptor takes it out of the set
      }
    }
  }

  sys::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The two kinds of peers, set up once for the whole program.
struct Peers {
  Peers() {
    // As the agent does when it starts: with a shell's soft limit of 1,024 the engine would keep
    // 384 exchanges open at once, and the silent half of 1,000 peers would wait two time-outs.
    sys::RaiseOpenFileLimit(8192);
    port = answering.port();
    hanging = Listen(kHanging, port);
    holder = std::thread([this] {
      std::vector<sys::UniqueFd> held;
      while (!stop) {
        pollfd p{hanging.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(hanging.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held.emplace_back(c);
        if (held.size() > 8000) held.clear();
      }
    });
  }
  ~Peers() {
    stop = true;
    holder.join();
  }
  std::vector<ProbeTarget> Targets(int n) const {
    std::vector<ProbeTarget> t;
    for (int i = 0; i < n; ++i) {
      const bool answers = i % 2 == 0;
      t.push_back({"peer-" + std::to_string(i), answers ? kAnswering : kHanging, "", kGuid, ""});
    }
    return t;
  }
  ProbeSettings Settings() const {
    ProbeSettings s;
    s.http_port = port;
    return s;
  }

  FastResponder answering{kAnswering, 0};
  uint16_t port = 0;
  sys::UniqueFd hanging;
  std::atomic<bool> stop{false};
  std::thread holder;
};

Peers& Shared() {
  static Peers* peers = new Peers;
  return *peers;
}

const SelfIdentity kSelf{"guid-prober", "prober.bench"};

// Answering peers found (of the half that answers): a run counts only if none was missed.
int Found(const std::map<std::string, bool>& reachable) {
  int found = 0;
  for (const auto& [key, ok] : reachable) found += ok ? 1 : 0;
  return found;
}

// Each iteration probes the peers through probe_all (targets, settings -> reachable by key),
// sampling the process's threads; counts the peak and the answering peers it missed. Returns the
// wall time per iteration in milliseconds.
template <class ProbeAll>
double MeasureProbes(benchmark::State& state, const ProbeSettings& settings, ProbeAll probe_all) {
  const auto targets = Shared().Targets(static_cast<int>(state.range(0)));
  const int before = ThreadCount();
  int peak = 0;
  int missed = 0;
  std::chrono::duration<double, std::milli> wall{0};
  double cpu_ms = 0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuMs();
    ThreadPeak sampler;
    const auto start = std::chrono::steady_clock::now();
    const std::map<std::string, bool> reachable = probe_all(targets, settings);
    wall += std::chrono::steady_clock::now() - start;
    cpu_ms += ProcessCpuMs() - cpu0;
    peak = std::max(peak, sampler.Stop());
    missed += static_cast<int>(targets.size() + 1) / 2 - Found(reachable);
  }
  state.counters["threads_before"] = before;
  state.counters["peak_threads"] = peak;
  state.counters["missed"] = missed;
  state.counters["cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
  state.counters["max_in_flight"] = static_cast<double>(DefaultMaxInFlight());
  return wall.count() / static_cast<double>(state.iterations());
}

void BM_ReachableHostMap(benchmark::State& state) {
  const ProbeSettings settings = Shared().Settings();
  const double wall_ms = MeasureProbes(state, settings, [](const auto& targets, const ProbeSettings& s) {
    return ReachableHostMap(targets, kSelf, s).first;
  });
  // The silent half waits out one time-out: the goal is a run close to that one time-out.
  const double timeout_ms = static_cast<double>(settings.engine.timeout.count());
  state.counters["timeout_ms"] = timeout_ms;
  state.counters["x_timeout"] = wall_ms / timeout_ms;
}

// The straightforward way: a thread per peer, each probing on its own.
void BM_ThreadPerPeer(benchmark::State& state) {
  MeasureProbes(state, Shared().Settings(), [](const auto& targets, const ProbeSettings& settings) {
    std::map<std::string, bool> reachable;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (const ProbeTarget& t : targets) {
      threads.emplace_back([&, t] {
        const Reachability r = IsHostReachable(t, kSelf, settings);
        std::lock_guard lock(mu);
        reachable[t.key] = r.reachable;
      });
    }
    for (auto& th : threads) th.join();
    return reachable;
  });
}

BENCHMARK(BM_ReachableHostMap)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreadPerPeer)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrolin::idserver

BENCHMARK_MAIN();
