// hostile_config_server: the configuration server as a bad network or a broken server would
// present it. It stands in front of the real server and passes everything through, except that
// configuration downloads are answered as the control file says at the time of each request:
//
//   {"mode": "pass"}                     the real answer
//   {"mode": "garbage"}                  bytes that are not JSON
//   {"mode": "status500"}                HTTP 500
//   {"mode": "huge", "size": N}          N bytes as fast as they go ("pause_ms" slows them down)
//   {"mode": "silence"}                  headers, then nothing
//   {"mode": "wrong_types"}              the real answer with a peer list that is not a list
//   {"mode": "invalid_values"}           the real answer with a bad address, key and prefix
//   {"mode": "peers", "count": N}        the real answer plus N made-up peers; "silent_ip" and
//                                        "refusing_ip" are the LAN addresses they claim, half each
//                                        "endpoints": true gives them endpoints on the test
//                                        segment (on "endpoint_ip", else "silent_ip");
//                                        "churn": true also changes the key, endpoint and
//                                        address of a tenth of them at each answer
//
// Each request is logged on standard output, with the mode its answer was made in.
//   hostile_config_server LISTEN_IP PORT UPSTREAM_URL CONTROL_FILE
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/wgkey.h"
#include "support/fake_config_server.h"

using nlohmann::json;
using tavrolin::testing::FakeConfigServer;

namespace {

// Sent with each download answer, so that its log line names the mode it was made in.
constexpr const char* kAnsweredMode = "X-Answered-Mode";

json ReadControl(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : json{{"mode", "pass"}};
}

std::string MadeUpKey(uint32_t n, uint8_t generation = 0) {
  tavrolin::wgkey::Key k{};
  k[0] = 0xee;
  k[5] = generation;
  for (int i = 0; i < 4; ++i) k[1 + i] = static_cast<uint8_t>(n >> (8 * i));
  return tavrolin::wgkey::ToBase64(k);
}

// Peers in 10.200.0.0/16 and beyond, none of them a real host, as JSON text: built once per
// request without a document of every peer, so even the largest lists are quick to send.
std::string MadeUpPeers(const json& control, unsigned answer) {
  size_t count = control.value("count", 0);
  const bool churn = control.value("churn", false);
  const bool endpoints = churn || control.value("endpoints", false);
  std::string silent = control.value("silent_ip", "10.83.0.250");
  std::string refusing = control.value("refusing_ip", silent);
  std::string endpoint_ip = control.value("endpoint_ip", silent);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    uint32_t n = static_cast<uint32_t>(i) + 1;
    std::string id = std::to_string(n);
    // With churn, each answer moves on the generation of one peer in ten.
    uint8_t generation = churn ? static_cast<uint8_t>((answer + 9 - i % 10) / 10) : 0;
    // Odd generations live 20 second octets up, so a changed peer changes its route as well.
    std::string ip = "10." + std::to_string(200 + (n >> 16) + 20 * (generation & 1)) + "." +
                     std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
    // The endpoint stays on the test segment: only its port moves.
    std::string endpoint = endpoints ? endpoint_ip + ":" + std::to_string(40000 + generation) : "";
    if (i > 0) out += ",";
    out += R"({"Name":"synthetic-)" + id + R"(","Description":"made up","NodeID":"syn-)" + id +
           R"(","GUID":"syn-guid-)" + id + R"(","PrivateDNS":"syn)" + id +
           R"(.mesh","MACs":"","SecureIP":")" + ip + R"(","LocalIP":")" + (i % 2 == 0 ? silent : refusing) +
           R"(","LocalEndpoint":"","PublicEndpoint":"","Endpoint":")" + endpoint + R"(","PublicKey":")" +
           MadeUpKey(n, generation) + R"(","AllowedIPs":")" + ip +
           R"(/32","Keepalive":"25","NodeType":"Client"})";
  }
  return out;
}

// The real answer with the made-up peers after its own.
FakeConfigServer::Handler WithMadeUpPeers(const std::string& upstream, const json& control) {
  static std::atomic<unsigned> answers{0};
  return [upstream, control](const httplib::Request& q, httplib::Response& r) {
    json real;
    FakeConfigServer::Forward(upstream, [&](json& a) { real = a; })(q, r);
    if (!real.is_object() || r.status != 200) return;
    json peers = real.value("Wireguard.Peers", json::array());
    real["Wireguard.Peers"] = "@PEERS@";
    std::string text = real.dump(), extra = MadeUpPeers(control, answers++);
    std::string list = peers.dump();
    list.pop_back();  // the closing bracket
    if (!extra.empty()) list += (peers.empty() ? "" : ",") + extra;
    list += "]";
    text.replace(text.find("\"@PEERS@\""), 9, list);
    r.set_content(text, "application/json");
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: hostile_config_server LISTEN_IP PORT UPSTREAM_URL CONTROL_FILE\n";
    return 2;
  }
  const std::string upstream = argv[3], control_path = argv[4];
  // Blocked before any thread starts, so that only the wait below receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  FakeConfigServer server(argv[1], std::stoi(argv[2]));
  if (server.port() <= 0) {
    std::cerr << "cannot listen on " << argv[1] << ":" << argv[2] << "\n";
    return 1;
  }
  server.OnLogin(FakeConfigServer::Forward(upstream));
  auto pass = FakeConfigServer::Forward(upstream);
  auto garbage = FakeConfigServer::Raw("{\"Error\": \"\", \x01\x02 not json", 200, "application/json");
  auto status500 = FakeConfigServer::Raw("internal error", 500);
  auto wrong_types = FakeConfigServer::Forward(upstream, [](json& a) {
    a["Wireguard.Peers"] = "not a list";
    a["AccountID"] = 42;
  });
  auto invalid_values = FakeConfigServer::Forward(upstream, [](json& a) {
    a["Wireguard.SecureIP"] = "999.1.2.3";
    for (auto& p : a["Wireguard.Peers"]) {
      p["PublicKey"] = "not-a-key";
      p["AllowedIPs"] = "bogus/99";
    }
  });
  auto silence = server.Silence();
  server.OnDownload([&](const httplib::Request& q, httplib::Response& r) {
    json c = ReadControl(control_path);
    std::string mode = c.value("mode", "pass");
    // The control file may change before the log line is written.
    r.set_header(kAnsweredMode, mode);
    if (mode == "garbage") return garbage(q, r);
    if (mode == "status500") return status500(q, r);
    if (mode == "silence") return silence(q, r);
    if (mode == "wrong_types") return wrong_types(q, r);
    if (mode == "invalid_values") return invalid_values(q, r);
    if (mode == "huge") {
      return server.Huge(c.value("size", size_t{1} << 30), std::chrono::milliseconds(c.value("pause_ms", 0)))(
          q, r);
    }
    if (mode == "peers") return WithMadeUpPeers(upstream, c)(q, r);
    return pass(q, r);
  });
  server.OnEachRequest([&](const httplib::Request& q, const httplib::Response& r) {
    std::string mode = r.has_header(kAnsweredMode) ? r.get_header_value(kAnsweredMode)
                                                   : ReadControl(control_path).value("mode", "pass");
    std::printf("%s %s mode=%s status=%d bytes=%zu\n", q.method.c_str(), q.path.c_str(), mode.c_str(),
                r.status, r.content_length_ ? r.content_length_ : r.body.size());
    std::fflush(stdout);
  });
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
