// A tunnel host made of fakes: scripted commands, in-memory devices, a config file in a temp dir.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/wgkey.h"
#include "support/fake_process_runner.h"
#include "support/fake_wg_device.h"
#include "wireguard/wireguard.h"

namespace tavrolin::wireguard {

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::path(::testing::TempDir()) /
          ("tunnel-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    manager = std::make_unique<models::ConfigManager>((dir / "config.json").string(), [] { return "guid"; });
    h.runner = &run;
    h.open_device = devices.Opener();
    h.wireguard_program = [this] { return program; };
    h.config = manager.get();
    h.app_state = &state;
    h.stub_file = (dir / "twg0.conf").string();
    h.get_address = [this](const std::string& name) -> Result<std::string> {
      if (address.empty()) return Errorf("interface %s has no ip address", name);
      return address;
    };
    // Names never reach a real resolver in unit tests (no queries leave the machine).
    h.resolve_udp = [](const std::string& text) -> Result<sys::Endpoint> {
      if (auto e = sys::Endpoint::Parse(text)) return *e;
      return Errorf("lookup %s: no such host", text);
    };
    h.outbound_address = [] { return netwk::IPBytes{192, 168, 1, 10}; };
    h.apply_routes = [this](const std::string& name,
                            const netwk::RoutePlan& plan) -> Result<netwk::RouteReport> {
      plans.emplace_back(name, plan);
      return netwk::RouteReport{};
    };
    h.now = [this] { return now; };
    ResetWgPeersCacheForTesting();
    SetWgImplementation("");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Puts a document in place as the live instance and its snapshot.
  void UseConfig(const models::Config& c) {
    std::unique_lock lock(manager->ConfigLock);
    *manager->GetConfigInstance() = c;
    ASSERT_TRUE(manager->SaveWhileLocked().ok());
  }
  // A WireGuard device named twg0 in the fake set.
  sys::WgDeviceInfo& AddDevice() {
    auto& d = devices.devices["twg0"];
    d.name = "twg0";
    return d;
  }

  static std::string NewKey() { return wgkey::GenerateKeyPair()->PrivateKey; }
  static std::string PubOf(const std::string& priv) { return wgkey::PublicKeyFromPrivate(priv).value(); }

  std::filesystem::path dir;
  testing::FakeProcessRunner run;
  testing::FakeWgDevices devices;
  std::unique_ptr<models::ConfigManager> manager;
  models::AppStateManager state;
  std::string program = "/nonexistent/wireguard";
  std::string address;
  std::vector<std::pair<std::string, netwk::RoutePlan>> plans;
  timefmt::Time now = timefmt::Time(std::chrono::seconds(1700000000));
  Host h;
};

}  // namespace tavrolin::wireguard
