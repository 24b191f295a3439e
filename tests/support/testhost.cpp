#include "support/testhost.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/error.h"

namespace tavrolin::testing {
namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::string TestHostScript() {
  return std::string(TAVROLIN_SOURCE_DIR) + "/scripts/testhost.sh";
}

std::optional<std::string> TestHostsUnavailable() {
  if (::geteuid() != 0) return std::string("test hosts need root (network namespaces)");
  for (const char* tool : {"unshare", "nsenter", "ip", "flock", "find"}) {
    if (sys::LookPath(tool).empty()) return Sprintf("test hosts need %s on PATH", tool);
  }
  if (::access(TestHostScript().c_str(), R_OK) != 0) {
    return "missing " + TestHostScript();
  }
  return std::nullopt;
}

std::optional<std::string> HostTestUnready(const std::vector<std::string>& tools,
                                           const std::vector<std::string>& programs) {
  if (auto why = TestHostsUnavailable()) return why;
  for (const auto& tool : tools) {
    if (sys::LookPath(tool).empty()) return tool + " is not installed (scripts/setup.sh)";
  }
  for (const auto& program : programs) {
    if (::access(program.c_str(), X_OK) != 0) return "not built: " + program;
  }
  return std::nullopt;
}

TestNet::TestNet() {
  static std::atomic<int> counter{0};
  prefix_ = Sprintf("t%d-%d-", static_cast<int>(::getpid()), counter++);
  // Leftovers of test programs that died before cleaning up.
  (void)Script({"gc"});
}

TestNet::~TestNet() {
  for (auto it = hosts_.rbegin(); it != hosts_.rend(); ++it) (void)Script({"destroy", *it});
  for (const auto& sw : switches_) (void)Script({"destroy-switch", sw});
}

Status TestNet::Script(std::vector<std::string> args, std::string* out) {
  std::vector<std::string> argv{"bash", TestHostScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  sys::Command cmd{argv, std::chrono::seconds(60)};
  sys::ProcessResult r = sys::DefaultRunner().Run(cmd);
  if (out) *out = Trim(r.out);
  if (!r.ok()) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    return Errorf("testhost.sh%s: %v: %s", line, r.error(), Trim(r.err));
  }
  return Ok();
}

Status TestNet::AddHost(const std::string& host, HostOptions opts) {
  std::vector<std::string> args{"create",     FullName(host),
                                "--hostname", opts.hostname.empty() ? host : opts.hostname,
                                "--owner",    std::to_string(::getpid())};
  if (opts.guid) {
    args.push_back("--guid");
    args.push_back(*opts.guid);
  }
  if (Status s = Script(args); !s) return s;
  hosts_.push_back(FullName(host));
  std::string pid;
  if (Status s = Script({"pid", FullName(host)}, &pid); !s) return s;
  pids_[host] = static_cast<pid_t>(std::stoi(pid));
  return Ok();
}

Status TestNet::AddHostsOn(const std::string& sw,
                           const std::vector<std::pair<std::string, std::string>>& host_cidrs) {
  for (const auto& [host, cidr] : host_cidrs) {
    if (Status added = AddHost(host); !added.ok()) return added;
    if (auto linked = Link(host, sw, cidr); !linked.ok()) return linked.error();
  }
  return Ok();
}

Result<std::string> TestNet::Link(const std::string& host, const std::string& sw, const std::string& cidr) {
  std::string dev;
  // A switch made here belongs to this process, for gc.
  if (Status s =
          Script({"link", FullName(host), FullName(sw), cidr, "--owner", std::to_string(::getpid())}, &dev);
      !s)
    return s.error();
  if (std::find(switches_.begin(), switches_.end(), FullName(sw)) == switches_.end()) {
    switches_.push_back(FullName(sw));
  }
  return dev;
}

Status TestNet::Route(const std::string& host, const std::string& dest, const std::string& gateway) {
  return Script({"route", FullName(host), dest, gateway});
}

Status TestNet::Router(const std::string& host, const std::string& out_dev) {
  return Script({"router", FullName(host), out_dev});
}

Status TestNet::HostsEntry(const std::string& host, const std::string& ip, const std::string& names) {
  return Script({"hosts-entry", FullName(host), ip, names});
}

std::string TestNet::StateDir(const std::string& host) const {
  const char* state = ::getenv("TAVROLIN_TESTHOST_STATE");
  return std::string(state ? state : "/run/tavrolin-testhosts") + "/hosts/" + FullName(host);
}

pid_t TestNet::HolderPid(const std::string& host) const {
  auto it = pids_.find(host);
  return it == pids_.end() ? -1 : it->second;
}

sys::ProcessResult TestNet::Exec(const std::string& host, std::vector<std::string> argv,
                                 std::chrono::milliseconds timeout) {
  pid_t pid = HolderPid(host);
  if (pid < 0) {
    sys::ProcessResult r;
    r.start_error = Errorf("no test host %q", host);
    return r;
  }
  std::vector<std::string> full{"nsenter", "--target", std::to_string(pid), "--net", "--uts",
                                "--mount", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return sys::DefaultRunner().Run(sys::Command{full, timeout});
}

Result<std::string> TestNet::Run(const std::string& host, std::vector<std::string> argv) {
  std::string line;
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  sys::ProcessResult r = Exec(host, std::move(argv));
  if (!r.ok()) return Errorf("%s on %s: %v: %s", line, host, r.error(), r.combined);
  return r.out;
}

Result<Spawned> TestNet::Spawn(const std::string& host, std::vector<std::string> argv) {
  Spawned sp;
  sp.log = ::testing::TempDir() + FullName(host) + "-" + std::to_string(spawn_count_++) + ".log";
  std::vector<std::string> args{"spawn", FullName(host), sp.log, "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::string pid;
  if (Status s = Script(args, &pid); !s) return s.error();
  sp.pid = static_cast<pid_t>(std::stoi(pid));
  return sp;
}

Status TestNet::InNetwork(const std::string& host, const std::function<void()>& fn) {
  pid_t pid = HolderPid(host);
  if (pid < 0) return Errorf("no test host %q", host);
  std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  Status result;
  std::thread t([&] {
    if (::setns(fd, CLONE_NEWNET) != 0) {
      result = Errorf("setns %s: %s", path, std::strerror(errno));
      return;
    }
    fn();
  });
  t.join();
  ::close(fd);
  return result;
}

bool TestNet::Stop(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return true;
  if (::kill(pid, SIGTERM) != 0) return true;
  if (Eventually([pid] { return ::kill(pid, 0) != 0; }, grace, std::chrono::milliseconds(20))) {
    return true;
  }
  ::kill(pid, SIGKILL);
  return Eventually([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(2));
}

bool Eventually(const std::function<bool()>& fn, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (fn()) return true;
    if (std::chrono::steady_clock::now() >= end) return fn();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace tavrolin::testing
