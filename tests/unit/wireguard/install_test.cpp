// Interface lifecycle with scripted commands and in-memory devices.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "core/settings.h"
#include "fixture.h"

namespace tavrolin::wireguard {
namespace {

sys::ProcessResult Exit(int code, std::string out = "") {
  sys::ProcessResult r;
  r.exit_code = code;
  r.out = out;
  r.combined = std::move(out);
  return r;
}

TEST_F(TunnelTest, DetectionTable) {
  std::string userspace = (dir / "wireguard").string();
  std::ofstream(userspace) << "#!/bin/sh\n";
  struct Case {
    const char* name;
    bool leftover;
    bool kernel;
    bool program_exists;
    bool program_ok;
    const char* want;
    std::vector<std::string> calls;
  } cases[] = {
      {"kernel",
       false,
       true,
       false,
       false,
       "kernel",
       {"ip link show test", "ip link add dev test type wireguard", "ip link del dev test"}},
      {"leftover link deleted first",
       true,
       true,
       false,
       false,
       "kernel",
       {"ip link show test", "ip link del dev test", "ip link add dev test type wireguard",
        "ip link del dev test"}},
      {"userspace",
       false,
       false,
       true,
       true,
       "wireguard-go",
       {"ip link show test", "ip link add dev test type wireguard", "PROGRAM test", "ip link del dev test"}},
      {"userspace program fails",
       false,
       false,
       true,
       false,
       nullptr,
       {"ip link show test", "ip link add dev test type wireguard", "PROGRAM test"}},
      {"nothing",
       false,
       false,
       false,
       false,
       nullptr,
       {"ip link show test", "ip link add dev test type wireguard"}},
  };
  for (const auto& c : cases) {
    testing::FakeProcessRunner r;
    program = c.program_exists ? userspace : (dir / "missing").string();
    r.On("ip link show test", Exit(c.leftover ? 0 : 1));
    r.On("ip link add dev test type wireguard", Exit(c.kernel ? 0 : 2));
    r.On(program + " test", Exit(c.program_ok ? 0 : 1));
    h.runner = &r;
    auto got = GetWgImplementation(h);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got.value(), c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), "WireGuard is not installed");
    }
    std::vector<std::string> want_calls;
    for (auto call : c.calls) {
      if (call.rfind("PROGRAM", 0) == 0) call = program + call.substr(7);
      want_calls.push_back(call);
    }
    EXPECT_EQ(r.calls(), want_calls) << c.name;
  }
}

TEST_F(TunnelTest, InterfaceAvailableTable) {
  struct Case {
    std::string out;
    bool want;
  } cases[] = {
      {"5: twg0: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc noqueue state UNKNOWN\\    link/none \n",
       true},
      {"Device \"twg0\" does not exist.\n", false},
      {"", false},
      {"5: twg0x: <POINTOPOINT> mtu 1420\n", false},
      {"twg0", false},
  };
  for (const auto& c : cases) {
    testing::FakeProcessRunner r;
    r.On("ip -o link show dev twg0", Exit(c.out.rfind("5:", 0) == 0 ? 0 : 1, c.out));
    h.runner = &r;
    EXPECT_EQ(WgInterfaceAvailable("twg0", h), c.want) << c.out;
  }
}

TEST_F(TunnelTest, InterfaceUpPaths) {
  const std::string exists = "5: twg0: <POINTOPOINT,NOARP> mtu 1420\n";
  {
    SetWgImplementation("wireguard-go");
    testing::FakeProcessRunner r;
    r.On("ip -o link show dev twg0", Exit(1, "Device \"twg0\" does not exist.\n"));
    h.runner = &r;
    ASSERT_TRUE(WgInterfaceUp("twg0", h).ok());
    EXPECT_EQ(r.calls(), (std::vector<std::string>{"ip -o link show dev twg0", program + " twg0",
                                                   "ip link set mtu 1420 up dev twg0"}));
  }
  {
    testing::FakeProcessRunner r;
    r.On("ip -o link show dev twg0", Exit(0, exists));
    h.runner = &r;
    ASSERT_TRUE(WgInterfaceUp("twg0", h).ok());
    EXPECT_EQ(r.calls(),
              (std::vector<std::string>{"ip -o link show dev twg0", "ip link set mtu 1420 up dev twg0"}));
  }
  {
    // Kernel command (detection failed) that fails, then the link command fails too.
    SetWgImplementation("");
    testing::FakeProcessRunner r;
    r.On("ip -o link show dev twg0", Exit(1, ""));
    r.On("ip link add dev twg0 type wireguard", Exit(2));
    r.On("ip link set mtu 1420 up dev twg0", Exit(1));
    h.runner = &r;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(WgInterfaceUp("twg0", h).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "IPDeviceUp failed\n exit status 2\nIPInterfaceUp failed\n exit status 1\n");
  }
}

TEST_F(TunnelTest, InterfaceDown) {
  testing::FakeProcessRunner r;
  r.On("ip -o link show dev twg0", Exit(1, "Device \"twg0\" does not exist.\n"));
  h.runner = &r;
  WgInterfaceDown("twg0", h);
  EXPECT_EQ(r.calls().size(), 1u);
  testing::FakeProcessRunner r2;
  r2.On("ip -o link show dev twg0", Exit(0, "5: twg0: <NOARP>\n"));
  h.runner = &r2;
  WgInterfaceDown("twg0", h);
  EXPECT_EQ(r2.calls().back(), "ip link delete dev twg0");
}

TEST_F(TunnelTest, StubFileText) {
  models::Config c;
  c.NodeName = "laptop";
  c.Wireguard.SecureIP = "100.127.128.5";
  c.Wireguard.ListenPort = "51821";
  c.Wireguard.PrivateKey = "PRIV";
  c.Wireguard.PublicKey = "PUB";
  const auto& s = settings::Get();
  EXPECT_EQ(WGConfigFileText(c),
            "[Interface]  # laptop\n#Address = 100.127.128.5/32\n#PublicKey = PUB\n"
            "PrivateKey = PRIV\nListenPort = 51821\n\n[Peer]  # Server: " +
                s.default_hub_host + "\nPublicKey = " + s.default_hub_key +
                "\nAllowedIPs = 100.127.128.0/18\nEndpoint = " + s.default_hub_host +
                ":51820\nPersistentKeepalive = 25\n\n");
  c.Wireguard.SecureIP.clear();
  c.Wireguard.ListenPort.clear();
  std::regex addr("#Address = 169\\.254\\.([0-9]+)\\.([0-9]+)/32\n");
  for (int i = 0; i < 200; ++i) {
    std::string text = WGConfigFileText(c);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, addr)) << text;
    for (int g : {1, 2}) {
      int v = std::stoi(m[g]);
      EXPECT_GE(v, 1);
      EXPECT_LE(v, 254);
    }
    EXPECT_NE(text.find("ListenPort = 51820\n"), std::string::npos);
  }
}

TEST_F(TunnelTest, StubFileIsOwnerOnlyEvenWhenItExisted) {
  { std::ofstream(h.stub_file) << "old content that is longer than the new one will be, surely, yes\n"; }
  chmod(h.stub_file.c_str(), 0644);
  models::Config c;
  c.NodeName = "n";
  c.Wireguard.PrivateKey = "secret";
  BuildWGConfigFile(c, h);
  struct stat st {};
  ASSERT_EQ(stat(h.stub_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream ss;
  ss << std::ifstream(h.stub_file).rdbuf();
  EXPECT_EQ(ss.str().rfind("[Interface]  # n\n", 0), 0u);
  EXPECT_EQ(ss.str().find("old content"), std::string::npos);
}

TEST_F(TunnelTest, CheckAddress) {
  models::Config c;
  c.Wireguard.SecureIP = "100.127.128.5";
  address = "100.127.128.5";
  ASSERT_TRUE(WGCheckAddress(c, h).ok());
  EXPECT_TRUE(run.calls().empty());
  address = "169.254.3.4";
  ASSERT_TRUE(WGCheckAddress(c, h).ok());
  EXPECT_EQ(run.calls(), (std::vector<std::string>{"ip -4 addr del dev twg0 169.254.3.4/32",
                                                   "ip -4 addr add dev twg0 100.127.128.5"}));
  run.ClearCalls();
  address.clear();
  ASSERT_TRUE(WGCheckAddress(c, h).ok());
  EXPECT_EQ(run.calls(), (std::vector<std::string>{"ip -4 addr add dev twg0 100.127.128.5"}));
}

TEST_F(TunnelTest, CheckPort) {
  AddDevice().listen_port = 40000;
  struct Case {
    const char* text;
    uint16_t want;
  } cases[] = {{"51821", 51821}, {"abc", 0}, {"", 0}, {"70000", 0}, {"12a", 0}};
  for (const auto& c : cases) {
    models::Config cfg;
    cfg.Wireguard.ListenPort = c.text;
    ASSERT_TRUE(WGCheckPort(cfg, h).ok());
    const auto& last = devices.configured.back().second;
    EXPECT_EQ(last.listen_port, c.want) << c.text;
    EXPECT_FALSE(last.private_key.has_value());
    EXPECT_TRUE(last.peers.empty());
    EXPECT_FALSE(last.replace_peers);
  }
  devices.fail_open = true;
  EXPECT_FALSE(WGCheckPort(models::Config{}, h).ok());
  devices.fail_open = false;
  devices.devices.clear();
  EXPECT_FALSE(WGCheckPort(models::Config{}, h).ok());
}

TEST_F(TunnelTest, TunnelStateReadsTheDevice) {
  EXPECT_FALSE(GetTunnelState(h));
  AddDevice();
  EXPECT_TRUE(GetTunnelState(h));
  // Busy past the time limit is still up: a rebuild would drop every session.
  devices.busy = true;
  EXPECT_TRUE(GetTunnelState(h));
  devices.devices.clear();
  EXPECT_FALSE(GetTunnelState(h));  // gone is gone, busy or not
  AddDevice();
  devices.busy = false;
  devices.fail_open = true;
  EXPECT_FALSE(GetTunnelState(h));
}

// Starting runs the userspace program, which (here) creates the device.
TEST_F(TunnelTest, StartCreatesAndLoadsStopRemoves) {
  SetWgImplementation("wireguard-go");
  std::string priv = NewKey(), peer = PubOf(NewKey()), hub = PubOf(NewKey());
  models::Config c;
  c.NodeName = "n1";
  c.Wireguard.SecureIP = "100.127.128.5";
  c.Wireguard.ListenPort = "51820";
  c.Wireguard.PrivateKey = priv;
  c.Wireguard.Servers = {{}};
  c.Wireguard.Servers[0].PublicKey = hub;
  c.Wireguard.Servers[0].Endpoint = "192.0.2.1:51820";
  c.Wireguard.Servers[0].AllowedIPs = "100.127.128.0/18";
  c.Wireguard.Peers = {{}};
  c.Wireguard.Peers[0].Name = "p";
  c.Wireguard.Peers[0].PublicKey = peer;
  c.Wireguard.Peers[0].Endpoint = "192.0.2.2:51820";
  c.Wireguard.Peers[0].AllowedIPs = "100.127.128.6/32";
  c.Wireguard.Peers[0].PersistentKeepalive = "25";
  c.Wireguard.Peers[0].IsAliveWG = true;
  UseConfig(c);
  bool link = false;
  run.Otherwise([&](const sys::Command& cmd) {
    std::string line = testing::FakeProcessRunner::Join(cmd.argv);
    sys::ProcessResult r;
    r.exit_code = 0;
    if (line == program + " twg0") {
      AddDevice();
      link = true;
    } else if (line == "ip -o link show dev twg0") {
      r.combined = link ? "7: twg0: <POINTOPOINT>\n" : "Device \"twg0\" does not exist.\n";
      r.exit_code = link ? 0 : 1;
    } else if (line == "ip link delete dev twg0") {
      devices.devices.erase("twg0");
      link = false;
    }
    return r;
  });
  ASSERT_TRUE(WireguardTunnelStart(h).ok());
  EXPECT_EQ(state.GetTunnel(), "Running");
  auto calls = run.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), program + " twg0"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ip link set mtu 1420 up dev twg0"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ip -4 addr add dev twg0 100.127.128.5"), calls.end());
  const auto& dev = devices.devices.at("twg0");
  EXPECT_EQ(dev.listen_port, 51820);
  ASSERT_EQ(dev.peers.size(), 2u);
  EXPECT_EQ(wgkey::ToBase64(dev.peers[0].public_key), hub);  // servers first
  ASSERT_EQ(plans.size(), 1u);
  struct stat st {};
  EXPECT_EQ(stat(h.stub_file.c_str(), &st), 0);

  // A second start reuses the device: no program run, no MTU command.
  run.ClearCalls();
  ASSERT_TRUE(WireguardTunnelStart(h).ok());
  calls = run.calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), program + " twg0"), calls.end());
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "ip link set mtu 1420 up dev twg0"), calls.end());
  EXPECT_EQ(state.GetTunnel(), "Running");

  ASSERT_TRUE(WireguardTunnelStop(h).ok());
  EXPECT_EQ(state.GetTunnel(), "Stopped");
  EXPECT_FALSE(link);
  {
    std::shared_lock lock(manager->ConfigLock);
    EXPECT_FALSE(manager->GetConfigInstance()->Wireguard.Peers[0].IsAliveWG);
  }
  models::ConfigManager reread(manager->path(), [] { return "guid"; });
  ASSERT_TRUE(reread.Load().ok());
  EXPECT_FALSE(reread.GetConfigCopyClient().Wireguard.Peers[0].IsAliveWG);  // saved

  // Stopping a stopped tunnel leaves the word alone.
  state.SetTunnel("Unknown");
  ASSERT_TRUE(WireguardTunnelStop(h).ok());
  EXPECT_EQ(state.GetTunnel(), "Unknown");
}

// A stop that arrives while a start is under way waits for the start to finish, then takes
// the tunnel down: the two never interleave (no delete between the start's steps).
TEST_F(TunnelTest, StopDuringAStartWaitsForIt) {
  SetWgImplementation("wireguard-go");
  models::Config c;
  c.Wireguard.SecureIP = "100.127.128.5";
  c.Wireguard.PrivateKey = NewKey();
  UseConfig(c);
  std::promise<void> in_start;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool link = false;
  run.Otherwise([&](const sys::Command& cmd) {
    std::string line = testing::FakeProcessRunner::Join(cmd.argv);
    sys::ProcessResult r;
    r.exit_code = 0;
    if (line == program + " twg0") {
      AddDevice();
      link = true;
      in_start.set_value();
      released.wait();
    } else if (line == "ip -o link show dev twg0") {
      r.combined = link ? "7: twg0: <POINTOPOINT>\n" : "Device \"twg0\" does not exist.\n";
      r.exit_code = link ? 0 : 1;
    } else if (line == "ip link delete dev twg0") {
      devices.devices.erase("twg0");
      link = false;
    }
    return r;
  });
  std::thread starter([&] { EXPECT_TRUE(WireguardTunnelStart(h).ok()); });
  in_start.get_future().wait();
  std::thread stopper([&] { EXPECT_TRUE(WireguardTunnelStop(h).ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a stop that does not wait
  EXPECT_EQ(state.GetTunnel(), "Starting");
  release.set_value();
  starter.join();
  stopper.join();

  const auto calls = run.calls();
  const auto up = std::find(calls.begin(), calls.end(), "ip link set mtu 1420 up dev twg0");
  const auto del = std::find(calls.begin(), calls.end(), "ip link delete dev twg0");
  ASSERT_NE(up, calls.end());
  ASSERT_NE(del, calls.end());
  EXPECT_LT(up - calls.begin(), del - calls.begin());
  EXPECT_FALSE(link);
  EXPECT_EQ(state.GetTunnel(), "Stopped");
}

TEST_F(TunnelTest, StartWithoutAnyImplementationEndsStopped) {
  run.On("ip -o link show dev twg0", Exit(1, "Device \"twg0\" does not exist.\n"));
  run.On("ip link add dev twg0 type wireguard", Exit(2));
  run.On("ip link set mtu 1420 up dev twg0", Exit(1));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(WireguardTunnelStart(h).ok());
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("IPDeviceUp failed\n"), std::string::npos);
  EXPECT_EQ(state.GetTunnel(), "Stopped");
}

TEST_F(TunnelTest, LocalEndpoint) {
  EXPECT_FALSE(GetLocalEndpoint("twg0", h).ok());
  AddDevice().listen_port = 51820;
  auto ep = GetLocalEndpoint("twg0", h);
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep.value(), "192.168.1.10:51820");
  h.outbound_address = [] { return netwk::IPBytes{}; };
  EXPECT_EQ(GetLocalEndpoint("twg0", h).value(), "<nil>:51820");
}

}  // namespace
}  // namespace tavrolin::wireguard
