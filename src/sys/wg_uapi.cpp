#include "sys/wg_uapi.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "core/timefmt.h"
#include "sys/unique_fd.h"

namespace tavrolin::sys {

namespace {

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::string EncodeUapiSet(const WgConfig& c) {
  std::string s;
  if (c.private_key) s += "private_key=" + wgkey::ToHex(*c.private_key) + "\n";
  if (c.listen_port) s += "listen_port=" + std::to_string(*c.listen_port) + "\n";
  if (c.fwmark) s += "fwmark=" + std::to_string(*c.fwmark) + "\n";
  if (c.replace_peers) s += "replace_peers=true\n";
  for (const auto& p : c.peers) {
    s += "public_key=" + wgkey::ToHex(p.public_key) + "\n";
    if (p.remove) {
      s += "remove=true\n";
      continue;
    }
    if (p.update_only) s += "update_only=true\n";
    if (p.preshared_key) s += "preshared_key=" + wgkey::ToHex(*p.preshared_key) + "\n";
    if (p.endpoint) s += "endpoint=" + p.endpoint->ToString() + "\n";
    if (p.persistent_keepalive) {
      s += "persistent_keepalive_interval=" + std::to_string(p.persistent_keepalive->count()) + "\n";
    }
    if (p.replace_allowed_ips) s += "replace_allowed_ips=true\n";
    for (const auto& ip : p.allowed_ips) s += "allowed_ip=" + ip.ToString() + "\n";
  }
  return s;
}

Result<WgDeviceInfo> ParseUapiGet(std::string_view reply) {
  WgDeviceInfo d;
  WgPeer* peer = nullptr;
  int64_t hs_sec = 0, hs_nsec = 0;
  auto finish_peer = [&] {
    if (peer != nullptr) peer->last_handshake = HandshakeTime(hs_sec, hs_nsec);
    hs_sec = hs_nsec = 0;
  };
  bool saw_errno = false;
  while (!reply.empty()) {
    size_t nl = reply.find('\n');
    std::string_view line = reply.substr(0, nl);
    reply = nl == std::string_view::npos ? std::string_view() : reply.substr(nl + 1);
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Errorf("invalid line in device reply: %q", std::string(line));
    std::string_view key = line.substr(0, eq), val = line.substr(eq + 1);
    bool ok = true;
    if (key == "errno") {
      int e = 0;
      ok = ParseNumber(val, e);
      if (ok && e != 0) return Errorf("ipc error %d", e);
      saw_errno = true;
    } else if (key == "private_key") {
      auto k = wgkey::ParseHex(val);
      ok = k.ok();
      if (ok) {
        d.private_key = k.value();
        d.public_key = wgkey::PublicKey(d.private_key).value_or(WgKey{});
      }
    } else if (key == "listen_port") {
      ok = ParseNumber(val, d.listen_port);
    } else if (key == "fwmark") {
      ok = ParseNumber(val, d.fwmark);
    } else if (key == "public_key") {
      finish_peer();
      auto k = wgkey::ParseHex(val);
      ok = k.ok();
      d.peers.emplace_back();
      peer = &d.peers.back();
      if (ok) peer->public_key = k.value();
    } else if (peer == nullptr) {
      ok = false;
    } else if (key == "preshared_key") {
      auto k = wgkey::ParseHex(val);
      ok = k.ok();
      if (ok) peer->preshared_key = k.value();
    } else if (key == "endpoint") {
      peer->endpoint = Endpoint::Parse(val);
      ok = peer->endpoint.has_value();
    } else if (key == "last_handshake_time_sec") {
      ok = ParseNumber(val, hs_sec);
    } else if (key == "last_handshake_time_nsec") {
      ok = ParseNumber(val, hs_nsec);
    } else if (key == "tx_bytes") {
      ok = ParseNumber(val, peer->tx_bytes);
    } else if (key == "rx_bytes") {
      ok = ParseNumber(val, peer->rx_bytes);
    } else if (key == "persistent_keepalive_interval") {
      int64_t v = 0;
      ok = ParseNumber(val, v);
      peer->persistent_keepalive = std::chrono::seconds(v);
    } else if (key == "allowed_ip") {
      auto p = IpPrefix::Parse(val);
      ok = p.has_value();
      if (ok) peer->allowed_ips.push_back(*p);
    } else if (key == "protocol_version") {
      ok = ParseNumber(val, peer->protocol_version);
    }
    // Unknown keys are skipped: newer userspace programs may add some.
    if (!ok) return Errorf("invalid value in device reply: %q", std::string(line));
  }
  finish_peer();
  if (!saw_errno) return Error("incomplete device reply");
  return d;
}

std::vector<WgConfig> SplitUapiSet(const WgConfig& config, size_t max_entries) {
  std::vector<WgConfig> sets(1);
  WgConfig& first = sets.front();
  first.private_key = config.private_key;
  first.listen_port = config.listen_port;
  first.fwmark = config.fwmark;
  first.replace_peers = config.replace_peers;
  size_t used = 0;
  for (const auto& p : config.peers) {
    size_t entries = 1 + (p.remove ? 0 : p.allowed_ips.size());
    if (used > 0 && used + entries > max_entries) {
      sets.emplace_back();
      used = 0;
    }
    sets.back().peers.push_back(p);
    used += entries;
  }
  return sets;
}

UapiWgDevice::UapiWgDevice(std::string socket_dir, std::chrono::milliseconds timeout)
    : dir_(std::move(socket_dir)), timeout_(timeout) {}

std::string UapiWgDevice::SocketPath(const std::string& name) const {
  return dir_ + "/" + name + ".sock";
}

bool UapiWgDevice::Has(const std::string& name) const {
  struct stat st {};
  return name.find('/') == std::string::npos && stat(SocketPath(name).c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode);
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left for poll, at least 0.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
}

bool Complete(const std::string& reply) {
  return reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\n\n") == 0;
}

// Connects without blocking; a full listen queue is retried until the deadline.
Status ConnectBefore(int fd, const sockaddr_un& addr, const std::string& name, Clock::time_point deadline) {
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Ok();
    if (errno == EINTR) continue;
    if (errno == ENOENT || errno == ECONNREFUSED) return Errorf("device %s: file does not exist", name);
    if (errno != EAGAIN || Clock::now() >= deadline)
      return Errorf("connect %s: %s", addr.sun_path, std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Result<std::string> UapiWgDevice::Exchange(const std::string& name, const std::string& request) {
  if (name.empty() || name.find('/') != std::string::npos || name.size() > 15) {
    return Errorf("invalid device name %q", name);
  }
  const auto deadline = Clock::now() + timeout_;
  std::string path = SocketPath(name);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Errorf("socket: %s", std::strerror(errno));
  if (Status c = ConnectBefore(fd.get(), addr, name, deadline); !c.ok()) return c.error();

  size_t off = 0;
  int send_errno = 0;  // the device stopped reading; what it answered may still be there
  std::string reply;
  char buf[65536];
  while (!Complete(reply)) {
    const bool sending = off < request.size() && send_errno == 0;
    pollfd p{fd.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int rc = poll(&p, 1, MillisLeft(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Errorf("poll %s: %s", path, std::strerror(errno));
    if (rc == 0) {
      return Error(Sprintf("device %s: no answer within %s", name, timefmt::FormatDuration(timeout_)),
                   Error(kWgDeviceBusy));
    }
    if (sending && (p.revents & (POLLOUT | POLLERR))) {
      ssize_t n = send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n >= 0) {
        off += static_cast<size_t>(n);
      } else if (errno != EINTR && errno != EAGAIN) {
        send_errno = errno;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0 && reply.empty() && send_errno == 0) return Errorf("read %s: %s", path, std::strerror(errno));
      if (n <= 0) break;  // closed: the caller judges what came
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  if (reply.empty() && send_errno != 0) return Errorf("write %s: %s", path, std::strerror(send_errno));
  return reply;
}

Result<WgDeviceInfo> UapiWgDevice::Device(const std::string& name) {
  auto reply = Exchange(name, "get=1\n\n");
  if (!reply.ok()) return reply.error();
  auto d = ParseUapiGet(reply.value());
  if (!d.ok()) return d.error();
  d->name = name;
  return d;
}

Result<std::vector<WgDeviceInfo>> UapiWgDevice::Devices() {
  std::vector<WgDeviceInfo> out;
  DIR* dir = opendir(dir_.c_str());
  if (dir == nullptr) return out;  // no userspace devices at all
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".sock") == 0) names.push_back(n.substr(0, n.size() - 5));
  }
  closedir(dir);
  for (const auto& n : names) {
    auto d = Device(n);
    if (d.ok()) out.push_back(std::move(d.value()));  // stale sockets of ended programs are skipped
  }
  return out;
}

Status UapiWgDevice::ConfigureDevice(const std::string& name, const WgConfig& config) {
  for (const auto& set : SplitUapiSet(config)) {
    auto reply = Exchange(name, "set=1\n" + EncodeUapiSet(set) + "\n");
    if (!reply.ok()) return reply.error();
    auto r = ParseUapiGet(reply.value());
    if (!r.ok()) return r.error();
  }
  return Ok();
}

}  // namespace tavrolin::sys
