// A presence table in a temporary directory, a configuration with three peers, a settable clock
// and recorders for the alerts the calculation raises and sends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "idserver/presence.h"
#include "models/config.h"
#include "models/peer_status.h"
#include "support/temp_dir.h"

namespace tavrolin::idserver::testing {

inline models::Peer MakePeer(std::string node_id, std::string guid, std::string type) {
  models::Peer p;
  p.NodeID = std::move(node_id);
  p.GUID = std::move(guid);
  p.NodeType = std::move(type);
  return p;
}

class PresenceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.NodeID = "me.acme";
    config_.NodeName = "Head Office";
    config_.GUID = "own-guid";
    config_.Wireguard.Peers = {
        MakePeer("laptop.acme", "guid-laptop", "Client"), MakePeer("gate.acme", "guid-gate", "EdgeNode"),
        MakePeer("bare.acme", "guid-bare", ""), MakePeer("laptop.acme.corp", "guid-corp", "Client")};
    config_.Alerts.NodeTypes = "Client,EdgeNode";
    now_ = timefmt::Now();
    Reset();
  }
  void TearDown() override {
    if (table_) table_->Flush();
    table_.reset();
  }

  void Reset() {
    if (table_) table_->Flush();
    table_ = std::make_unique<models::PeerStatus>(dir_ + "/peer-status.json");
    alerts_.clear();
    sent_.clear();
    env_.config = [this] { return config_; };
    env_.table = table_.get();
    env_.add_alert = [this](models::Alert a) { alerts_.push_back(std::move(a)); };
    env_.start_send = [this](models::Alert a) { sent_.push_back(std::move(a)); };
    env_.now = [this] { return now_; };
    env_.window = OnlineWindow;
  }

  void Put(const std::string& node_id, bool online, timefmt::Time last) {
    std::unique_lock lock(table_->Mu);
    table_->Peers[node_id] = models::PeerInfo{node_id, "g", online, last};
  }
  models::PeerInfo Get(const std::string& node_id) {
    std::shared_lock lock(table_->Mu);
    auto it = table_->Peers.find(node_id);
    return it == table_->Peers.end() ? models::PeerInfo{} : it->second;
  }

  ::tavrolin::testing::TempDir tmp_{"idserver-presence"};
  std::string dir_ = tmp_.path();
  models::Config config_;
  timefmt::Time now_;
  std::unique_ptr<models::PeerStatus> table_;
  std::vector<models::Alert> alerts_;
  std::vector<models::Alert> sent_;
  PresenceEnv env_;
};

}  // namespace tavrolin::idserver::testing
