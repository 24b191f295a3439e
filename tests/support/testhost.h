// Test hosts for integration and end-to-end tests: each host is its own network, UTS and mount
// namespace (own host name, /etc/tavrolin, /var/log/tavrolin, /tmp, /run/wireguard,
// /etc/system.guid, /etc/hosts, /etc/fstab), joined by veth pairs to bridges ("switches") that
// live in namespaces of their own. Built on scripts/testhost.sh; see docs/testhosts.md.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/result.h"
#include "sys/process_runner.h"

namespace tavrolin::testing {

// Why test hosts cannot be used here (not root, a tool missing), or nullopt when they can.
std::optional<std::string> TestHostsUnavailable();

// Skips the current test with the reason when test hosts cannot be used.
#define TAV_SKIP_WITHOUT_TESTHOSTS()                                                    \
  do {                                                                                  \
    if (auto why_ = ::tavrolin::testing::TestHostsUnavailable()) GTEST_SKIP() << *why_; \
  } while (0)

// Why a host test cannot run here: test hosts unusable, one of the tools not on PATH (install
// it with scripts/setup.sh) or one of the programs (full paths) not built; nullopt when all are.
std::optional<std::string> HostTestUnready(const std::vector<std::string>& tools,
                                           const std::vector<std::string>& programs = {});

// Skips the current test with the reason when HostTestUnready(tools, programs) gives one.
#define TAV_SKIP_UNLESS_HOST_TEST_READY(...)                                                  \
  do {                                                                                        \
    if (auto why_ = ::tavrolin::testing::HostTestUnready(__VA_ARGS__)) GTEST_SKIP() << *why_; \
  } while (0)

// Path of scripts/testhost.sh in the source tree.
std::string TestHostScript();

struct HostOptions {
  std::string hostname;             // default: the host's short name
  std::optional<std::string> guid;  // /etc/system.guid content; default: a fresh UUID
};

struct Spawned {
  pid_t pid = -1;
  std::string log;  // combined output of the process
};

// A set of test hosts and switches that belong to one test. Names given to the methods are
// short local names ("relay", "lan"); the real names carry a prefix unique to this object, so
// tests running side by side never meet. The destructor ends every process inside the hosts
// and removes them.
class TestNet {
 public:
  TestNet();
  ~TestNet();
  TestNet(const TestNet&) = delete;
  TestNet& operator=(const TestNet&) = delete;

  Status AddHost(const std::string& host, HostOptions opts = {});
  // A veth from the host to the switch (made on first use) with this address; returns the
  // interface name inside the host ("eth0", "eth1", ...).
  Result<std::string> Link(const std::string& host, const std::string& sw, const std::string& cidr);
  // Hosts joined to one switch, each with its address: {{"edge", "10.99.40.1/24"}, ...}.
  Status AddHostsOn(const std::string& sw,
                    const std::vector<std::pair<std::string, std::string>>& host_cidrs);
  // ip route replace DEST via GATEWAY inside the host ("default" is a valid DEST).
  Status Route(const std::string& host, const std::string& dest, const std::string& gateway);
  // Forwarding on and masquerade of everything that leaves through out_dev.
  Status Router(const std::string& host, const std::string& out_dev);
  // Appends "IP NAMES" to the host's own /etc/hosts.
  Status HostsEntry(const std::string& host, const std::string& ip, const std::string& names);

  // Runs argv inside the host and waits for it.
  sys::ProcessResult Exec(const std::string& host, std::vector<std::string> argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Exec that must succeed; its standard output, or an error carrying the output.
  Result<std::string> Run(const std::string& host, std::vector<std::string> argv);
  // Starts argv in the background inside the host; output goes to a log file.
  Result<Spawned> Spawn(const std::string& host, std::vector<std::string> argv);
  // Runs fn on a thread of this process that has entered the host's network namespace, so
  // in-process code (netlink, libnftables) and the programs it starts act on the host's network.
  // The mount namespace stays the test's own.
  Status InNetwork(const std::string& host, const std::function<void()>& fn);
  // SIGTERM, then SIGKILL after the grace period; true once the process is gone.
  static bool Stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(5));

  // The unique name of a host or switch, and the host's state directory (the files behind its
  // /etc/system.guid, /etc/hosts and /etc/fstab).
  std::string FullName(const std::string& name) const { return prefix_ + name; }
  std::string StateDir(const std::string& host) const;
  // Pid of the process that holds the host's namespaces (for nsenter or /proc/PID/root).
  pid_t HolderPid(const std::string& host) const;

 private:
  Status Script(std::vector<std::string> args, std::string* out = nullptr);

  std::string prefix_;
  std::vector<std::string> hosts_;
  std::vector<std::string> switches_;
  std::map<std::string, pid_t> pids_;
  int spawn_count_ = 0;
};

// Polls until fn() is true or the limit passes; the last fn() value.
bool Eventually(const std::function<bool()>& fn, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(100));

}  // namespace tavrolin::testing
