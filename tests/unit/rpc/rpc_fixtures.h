// Shared pieces of the RPC tests: temp directories, a server on its own thread, sample records.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "logging/logging.h"
#include "models/agent_state.h"
#include "models/alert.h"
#include "rpc/registry.h"
#include "rpc/server.h"
#include "support/temp_dir.h"

namespace tavrolin::rpctest {

// Other users (the setpriv tests) must reach the sockets inside.
class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir("tav-rpc", 0755) {}
};

// A server serving on a background thread; stops and joins on destruction.
class ServerThread {
 public:
  ServerThread(std::shared_ptr<const rpc::MethodTable> table, rpc::ServerOptions options = {})
      : server_(std::make_unique<rpc::Server>(std::move(table), std::move(options))) {}
  ~ServerThread() { Stop(); }
  rpc::Server& server() { return *server_; }
  void Start() {
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void Stop() {
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<rpc::Server> server_;
  std::thread thread_;
};

inline timefmt::Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return timefmt::Time(std::chrono::duration_cast<timefmt::Time::duration>(
      std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

inline models::Peer SamplePeer(const std::string& name) {
  models::Peer p;
  p.Name = name;
  p.NodeID = "node-" + name;
  p.GUID = "6f1c2a7e-0000-4000-8000-00000000000" + std::to_string(name.size() % 10);
  p.PublicKey = "Kq9vTz3LmR8wYp2HsXc5Nd7Bf4Gj6Ua1Ee0Ri3OyWkM=";
  p.SecureIP = "100.127.128.7";
  p.AllowedIPs = "100.127.128.7/32";
  p.RelayHost = true;
  p.LastHandshake = At(1730794260, 123456789);
  p.IsAliveWG = true;
  p.Description = "caf\xc3\xa9 <&> \"quoted\"";
  return p;
}

inline models::Config SampleConfig() {
  models::Config c;
  c.NodeID = "n1";
  c.Username = "alice";
  c.AuthToken = "token";
  c.Authenticated = true;
  c.SyncInterval = 60;
  c.AutoStart = true;
  c.Alerts = models::Alerts{true, "http://127.0.0.1:9/hook", "key", "Client,EdgeNode"};
  c.Wireguard.PrivateKey = "private";
  c.Wireguard.Relays = {models::Relay{"relay.mesh", "10.1.0.0/16", "10.1.0.0/16", true}};
  c.Wireguard.Peers = {SamplePeer("a"), SamplePeer("bb")};
  c.Wireguard.Servers = {SamplePeer("hub")};
  return c;
}

inline models::WgPeerState SampleWgPeer() {
  models::WgPeerState w;
  w.PublicKey = "Kq9vTz3LmR8wYp2HsXc5Nd7Bf4Gj6Ua1Ee0Ri3OyWkM=";
  w.Endpoint = "192.0.2.1:51820";
  w.PersistentKeepaliveInterval = std::chrono::seconds(25);
  w.LastHandshakeTime = At(1730794260, 5);
  w.ReceiveBytes = 1234;
  w.TransmitBytes = 99;
  w.AllowedIPs = {"100.127.128.7/32", "10.1.0.0/16"};
  return w;
}

// Captures what the logger writes (standard output or error) while fn runs, at debug level.
template <class Fn>
std::string LoggedDuring(Fn fn) {
  const auto level = logging::GetLevel();
  logging::SetLevel(logging::Level::Debug);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  fn();
  std::string out = ::testing::internal::GetCapturedStdout();
  out += ::testing::internal::GetCapturedStderr();
  logging::SetLevel(level);
  return out;
}

}  // namespace tavrolin::rpctest
