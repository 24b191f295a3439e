#include "sys/wg_uapi.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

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
    if (peer != nullptr && (hs_sec != 0 || hs_nsec != 0)) {
      peer->last_handshake = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(hs_sec) +
                                                                          std::chrono::nanoseconds(hs_nsec)));
    }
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

UapiWgDevice::UapiWgDevice(std::string socket_dir) : dir_(std::move(socket_dir)) {}

std::string UapiWgDevice::SocketPath(const std::string& name) const {
  return dir_ + "/" + name + ".sock";
}

bool UapiWgDevice::Has(const std::string& name) const {
  struct stat st {};
  return name.find('/') == std::string::npos && stat(SocketPath(name).c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode);
}

Result<std::string> UapiWgDevice::Exchange(const std::string& name, const std::string& request) {
  if (name.empty() || name.find('/') != std::string::npos || name.size() > 15) {
    return Errorf("invalid device name %q", name);
  }
  std::string path = SocketPath(name);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Errorf("socket: %s", std::strerror(errno));
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return Errorf("device %s: file does not exist", name);
    return Errorf("connect %s: %s", path, std::strerror(errno));
  }
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write %s: %s", path, std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[65536];
  while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\n\n") != 0) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read %s: %s", path, std::strerror(errno));
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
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
  auto reply = Exchange(name, "set=1\n" + EncodeUapiSet(config) + "\n");
  if (!reply.ok()) return reply.error();
  auto r = ParseUapiGet(reply.value());
  if (!r.ok()) return r.error();
  return Ok();
}

}  // namespace tavrolin::sys
