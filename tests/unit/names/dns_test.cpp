// The mesh DNS responder: answers built from the map, the responder on a loopback socket, and
// its registration kept in step by MeshDns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "names/dns_answer.h"
#include "names/dns_responder.h"
#include "names/mesh_dns.h"
#include "names/names.h"
#include "support/temp_dir.h"

namespace tavrolin::names {
namespace {

using testing::TempDir;

std::string Query(const std::string& name, uint16_t type, uint16_t id = 0x1234, uint8_t flags = 0x01) {
  std::string q = {static_cast<char>(id >> 8),
                   static_cast<char>(id & 0xff),
                   static_cast<char>(flags),
                   0,
                   0,
                   1,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q.push_back(0);
  q += {static_cast<char>(type >> 8), static_cast<char>(type & 0xff), 0, 1};
  return q;
}

uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

// "rcode=N aa=B ra=B: answers" with answers as "A 1.2.3.4" / "PTR name", for comparison.
std::string Describe(const std::string& r, const std::string& query) {
  if (r.size() < 12) return "short answer";
  if (r.substr(0, 2) != query.substr(0, 2)) return "wrong id";
  if (!(static_cast<uint8_t>(r[2]) & 0x80)) return "not a response";
  std::string out = "rcode=" + std::to_string(static_cast<uint8_t>(r[3]) & 0x0f);
  out += (static_cast<uint8_t>(r[2]) & 0x04) ? " aa" : "";
  out += (static_cast<uint8_t>(r[3]) & 0x80) ? " ra" : "";
  uint16_t qd = U16(r, 4), an = U16(r, 6);
  size_t at = 12;
  if (qd == 1) {
    if (r.compare(12, query.size() - 12, query, 12) != 0) return "question not echoed";
    at = query.size();
  }
  out += ":";
  for (uint16_t i = 0; i < an; ++i) {
    if (at + 12 > r.size() || U16(r, at) != 0xc00c) return out + " bad record";
    uint16_t type = U16(r, at + 2), len = U16(r, at + 10);
    uint32_t ttl = (static_cast<uint32_t>(U16(r, at + 6)) << 16) | U16(r, at + 8);
    at += 12;
    if (at + len > r.size() || ttl != kDnsTtl) return out + " bad rdata";
    if (type == 1 && len == 4) {
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, r.data() + at, ip, sizeof ip);
      out += std::string(" A ") + ip;
    } else if (type == 12) {
      std::string name;
      for (size_t p = at; p < at + len && r[p] != 0; p += 1 + static_cast<uint8_t>(r[p])) {
        name += (name.empty() ? "" : ".") + r.substr(p + 1, static_cast<uint8_t>(r[p]));
      }
      out += " PTR " + name;
    } else {
      out += " type " + std::to_string(type);
    }
    at += len;
  }
  return out;
}

models::Config Conf(const std::string& self_ip) {
  models::Config c;
  c.Authenticated = true;
  c.Wireguard.PrivateDNS = "a1.demo.tavrolin.internal";
  c.Wireguard.SecureIP = self_ip;
  models::Peer p;
  p.PrivateDNS = "a2.demo.tavrolin.internal";
  p.SecureIP = "100.127.128.3";
  c.Wireguard.Peers = {p};
  return c;
}

struct MapFile {
  TempDir dir;
  std::string path = dir.File("names");
  tav_names_map map{};
  explicit MapFile(const models::Config& c) {
    EXPECT_TRUE(Publish(c, path));
    EXPECT_EQ(tav_names_open(&map, path.c_str(), getuid()), 0);
  }
  ~MapFile() { tav_names_close(&map); }
};

TEST(MeshDnsAnswer, AuthoritativeAnswersFromTheMapAndNoRecursion) {
  MapFile f(Conf("100.127.128.2"));
  struct Case {
    std::string name;
    uint16_t type;
    std::string want;
  } cases[] = {
      {"a2.demo.tavrolin.internal", 1, "rcode=0 aa: A 100.127.128.3"},
      {"A2.Demo.Tavrolin.Internal", 1, "rcode=0 aa: A 100.127.128.3"},  // 0x20 case mixing
      {"a1.demo.tavrolin.internal", 255, "rcode=0 aa: A 100.127.128.2"},
      {"a2.demo.tavrolin.internal", 28, "rcode=0 aa:"},  // AAAA of a known name: no data
      {"nobody.demo.tavrolin.internal", 1, "rcode=3 aa:"},
      {"example.com", 1, "rcode=3 aa:"},  // never recursion
      {"3.128.127.100.in-addr.arpa", 12, "rcode=0 aa: PTR a2.demo.tavrolin.internal"},
      {"3.128.127.100.IN-ADDR.ARPA", 12, "rcode=0 aa: PTR a2.demo.tavrolin.internal"},
      {"9.128.127.100.in-addr.arpa", 12, "rcode=3 aa:"},
      {"128.127.100.in-addr.arpa", 12, "rcode=3 aa:"},
      {"03.128.127.100.in-addr.arpa", 12, "rcode=3 aa:"},
      {"3.128.127.300.in-addr.arpa", 12, "rcode=3 aa:"},
  };
  for (const auto& c : cases) {
    std::string q = Query(c.name, c.type);
    EXPECT_EQ(Describe(AnswerQuery(q, f.map), q), c.want) << c.name << " type " << c.type;
  }
  // A responder never answers a response, and says so when it cannot read the question.
  std::string response = Query("a2.demo.tavrolin.internal", 1, 7, 0x81);
  EXPECT_EQ(AnswerQuery(response, f.map), "");
  EXPECT_EQ(AnswerQuery("short", f.map), "");
  std::string cut = Query("a2.demo.tavrolin.internal", 1).substr(0, 20);
  EXPECT_EQ(Describe(AnswerQuery(cut, f.map), cut), "rcode=1 aa:");
  std::string dotted = Query("a2.demo.tavrolin.internal", 1);
  dotted[13] = '.';  // "a." inside one label is not the name a2...
  EXPECT_EQ(Describe(AnswerQuery(dotted, f.map), dotted), "rcode=1 aa:");
  std::string update = Query("a2.demo.tavrolin.internal", 1, 9, 0x28);  // opcode 5
  EXPECT_EQ(Describe(AnswerQuery(update, f.map), update), "rcode=4 aa:");
  tav_names_map none{};
  std::string q = Query("a2.demo.tavrolin.internal", 1);
  EXPECT_EQ(Describe(AnswerQuery(q, none), q), "rcode=3 aa:");
}

// One query over UDP to 127.0.0.1:port; the described answer or "no answer".
std::string Ask(uint16_t port, const std::string& q) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return "no answer";
  char buf[1024];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  return n > 0 ? Describe(std::string(buf, static_cast<size_t>(n)), q) : "no answer";
}

TEST(MeshDnsResponder, AnswersOverUdpFromTheCurrentMap) {
  TempDir dir;
  const std::string path = dir.File("names");
  ASSERT_TRUE(Publish(Conf("100.127.128.2"), path));
  DnsResponder r;
  ASSERT_TRUE(r.Start("127.0.0.1", 0, path, getuid()));
  ASSERT_NE(r.Port(), 0);
  EXPECT_EQ(Ask(r.Port(), Query("a2.demo.tavrolin.internal", 1)), "rcode=0 aa: A 100.127.128.3");
  // The map is read for every query: a withdrawn map answers nothing at once.
  ASSERT_TRUE(Withdraw(path));
  EXPECT_EQ(Ask(r.Port(), Query("a2.demo.tavrolin.internal", 1)), "rcode=3 aa:");
  r.Stop();
  EXPECT_FALSE(r.Running());
  EXPECT_FALSE(r.Start("not-an-ip", 0, path, getuid()));
}

TEST(MeshDnsRegistration, FollowsResolvedTheLinkAndTheNames) {
  TempDir dir;
  bool resolved = false;
  int link = 7;
  std::vector<std::string> calls;
  MeshDns::Seams seams;
  seams.resolved_running = [&] { return resolved; };
  seams.ifindex = [&](const std::string& name) { return name == "twg0" ? link : 0; };
  seams.register_link = [&](int index, const std::string& ip, const std::string& domain) {
    calls.push_back("register " + std::to_string(index) + " " + ip + " ~" + domain);
    return Ok();
  };
  seams.revert_link = [&](int index) {
    calls.push_back("revert " + std::to_string(index));
    return Ok();
  };
  seams.port = 0;
  seams.map_path = dir.File("names");
  seams.map_owner = getuid();
  MeshDns dns(seams);
  const models::Config conf = Conf("127.0.0.1");
  ASSERT_TRUE(Publish(conf, seams.map_path));

  // Without resolved nothing listens and nothing is registered.
  ASSERT_TRUE(dns.Update(conf, "twg0"));
  EXPECT_FALSE(dns.Running());
  EXPECT_TRUE(calls.empty());

  resolved = true;
  ASSERT_TRUE(dns.Update(conf, "twg0"));
  ASSERT_TRUE(dns.Running());
  EXPECT_EQ(Ask(dns.Port(), Query("a2.demo.tavrolin.internal", 1)), "rcode=0 aa: A 100.127.128.3");
  ASSERT_TRUE(dns.Update(conf, "twg0"));  // the next sync: nothing new to tell resolved
  link = 9;                               // the tunnel was rebuilt
  ASSERT_TRUE(dns.Update(conf, "twg0"));
  dns.Stop();
  EXPECT_FALSE(dns.Running());
  EXPECT_EQ(calls, (std::vector<std::string>{"register 7 127.0.0.1 ~tavrolin.internal",
                                             "register 9 127.0.0.1 ~tavrolin.internal", "revert 9"}));
  // A logged-out configuration (no mesh name) stops it too.
  calls.clear();
  ASSERT_TRUE(dns.Update(conf, "twg0"));
  models::Config out = conf;
  out.Wireguard.PrivateDNS.clear();
  ASSERT_TRUE(dns.Update(out, "twg0"));
  EXPECT_FALSE(dns.Running());
  EXPECT_EQ(calls, (std::vector<std::string>{"register 9 127.0.0.1 ~tavrolin.internal", "revert 9"}));
}

}  // namespace
}  // namespace tavrolin::names
