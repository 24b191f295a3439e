// The name map as the agent writes it and the NSS module reads it: one writer, one reader, the
// lookups the module makes.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/fileutil.h"
#include "names/name_map.h"
#include "names/names.h"
#include "support/temp_dir.h"

namespace tavrolin::names {
namespace {

using testing::TempDir;

models::Peer P(const std::string& dns, const std::string& ip) {
  models::Peer p;
  p.PrivateDNS = dns;
  p.SecureIP = ip;
  return p;
}

models::Config Mesh() {
  models::Config c;
  c.Authenticated = true;
  c.Wireguard.PrivateDNS = "a1.demo.tavrolin.internal";
  c.Wireguard.SecureIP = "100.127.128.2";
  c.Wireguard.Peers = {
      P("a2.demo.tavrolin.internal", "100.127.128.3"),
      P("Web.Demo.Tavrolin.Internal", "100.127.128.4"),  // names are folded to lower case
      P("db.demo.tavrolin.internal", "100.127.128.5"),
      P("db.demo.tavrolin.internal.", "100.127.128.5"),  // the same node twice: still one name
      P("cam.demo.tavrolin.internal", "100.127.128.6"),
      P("cam.demo.tavrolin.internal", "100.127.128.7"),  // one name, two addresses
      P("google.com", "100.127.128.8"),                  // outside the mesh domain: never shadowed
      P("nodns.demo.tavrolin.internal", ""),             // no mesh address
      P("", "100.127.128.10"),
  };
  // The hub shares the short name "a2" with a peer: "a2" becomes ambiguous.
  c.Wireguard.Servers = {P("a2.tavrolin.internal", "100.127.128.1")};
  return c;
}

struct Map {
  tav_names_map m{};
  int opened = -1;
  Map(const std::string& path, uid_t owner) { opened = tav_names_open(&m, path.c_str(), owner); }
  ~Map() { tav_names_close(&m); }
  // "IP FULL" for every hit, sorted; empty when none.
  std::string Lookup(const std::string& name) const {
    tav_names_hit hits[8];
    size_t n = tav_names_lookup(&m, name.c_str(), hits, 8);
    std::set<std::string> out;
    for (size_t i = 0; i < n; ++i) out.insert(Text(hits[i]));
    std::string joined;
    for (const auto& s : out) joined += (joined.empty() ? "" : ",") + s;
    return joined;
  }
  std::string Reverse(const std::string& ip) const {
    unsigned char a[4];
    if (inet_pton(AF_INET, ip.c_str(), a) != 1) return "bad ip";
    tav_names_hit hit;
    return tav_names_reverse(&m, a, &hit) ? Text(hit) : "";
  }
  static std::string Text(const tav_names_hit& h) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, h.addr, ip, sizeof ip);
    return std::string(ip) + " " + std::string(h.full, h.full_len);
  }
};

TEST(NameMap, AnswersMeshNamesAndNothingElse) {
  TempDir dir;
  const std::string path = dir.File("names");
  ASSERT_TRUE(Publish(Mesh(), path));
  Map map(path, getuid());
  ASSERT_EQ(map.opened, 0);
  struct Case {
    std::string query;
    std::string want;
  } cases[] = {
      {"a1.demo.tavrolin.internal", "100.127.128.2 a1.demo.tavrolin.internal"},  // this node
      {"a2.demo.tavrolin.internal", "100.127.128.3 a2.demo.tavrolin.internal"},
      {"A2.DEMO.tavrolin.internal.", "100.127.128.3 a2.demo.tavrolin.internal"},  // case, rooted
      {"a1", "100.127.128.2 a1.demo.tavrolin.internal"},                          // unique short name
      {"WEB", "100.127.128.4 web.demo.tavrolin.internal"},
      {"db", "100.127.128.5 db.demo.tavrolin.internal"},
      {"cam", "100.127.128.6 cam.demo.tavrolin.internal,100.127.128.7 cam.demo.tavrolin.internal"},
      {"a2", ""},  // peer and hub share it
      {"a2.tavrolin.internal", "100.127.128.1 a2.tavrolin.internal"},
      {"nobody.demo.tavrolin.internal", ""},  // unknown under the domain
      {"nobody", ""},
      {"google.com", ""},  // outside the domain, even though a peer claimed it
      {"google", ""},
      {"a2.demo.tavrolin.internal.evil.com", ""},
      {"demo.tavrolin.internal", ""},
      {"tavrolin.internal", ""},
      {"nodns.demo.tavrolin.internal", ""},
      {"", ""},
      {".", ""},
      {"a", ""},
      {std::string(300, 'a'), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(map.Lookup(c.query), c.want) << c.query;
  EXPECT_EQ(map.Reverse("100.127.128.3"), "100.127.128.3 a2.demo.tavrolin.internal");
  EXPECT_EQ(map.Reverse("100.127.128.1"), "100.127.128.1 a2.tavrolin.internal");
  EXPECT_EQ(map.Reverse("100.127.128.8"), "");  // the name outside the domain was left out
  EXPECT_EQ(map.Reverse("100.127.128.99"), "");
  EXPECT_EQ(map.Reverse("10.0.0.1"), "");
}

TEST(NameMap, MissingEmptyForeignOrBrokenFilesAnswerNothing) {
  TempDir dir;
  const std::string good = dir.File("names");
  ASSERT_TRUE(Publish(Mesh(), good));
  auto bytes = fileutil::ReadFile(good);
  ASSERT_TRUE(bytes);
  struct stat st {};
  ASSERT_EQ(stat(good.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // world-readable, written by the owner only

  // Not owned by whom the reader trusts (the module trusts root only).
  EXPECT_NE(Map(good, getuid() + 1).opened, 0);
  // World-writable: anyone could have written it.
  const std::string writable = dir.File("writable");
  ASSERT_TRUE(fileutil::WriteFile(writable, *bytes, 0644));
  ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
  EXPECT_NE(Map(writable, getuid()).opened, 0);
  // A symlink to a good map is not followed.
  const std::string link = dir.File("link");
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  EXPECT_NE(Map(link, getuid()).opened, 0);

  std::string truncated = bytes->substr(0, bytes->size() - 5);
  std::string bad_magic = *bytes;
  bad_magic[0] = 'X';
  std::string huge_count = *bytes;
  huge_count[8] = '\xff';
  huge_count[9] = '\xff';
  std::string bad_strings = *bytes;
  bad_strings[20] = '\xff';
  for (const auto& [what, content] : std::map<std::string, std::string>{{"empty", ""},
                                                                        {"header only", bytes->substr(0, 32)},
                                                                        {"truncated", truncated},
                                                                        {"bad magic", bad_magic},
                                                                        {"huge count", huge_count},
                                                                        {"bad strings", bad_strings}}) {
    const std::string path = dir.File("broken");
    ASSERT_TRUE(fileutil::WriteFile(path, content, 0644));
    Map map(path, getuid());
    EXPECT_EQ(map.Lookup("a1"), "") << what;
    EXPECT_EQ(map.Reverse("100.127.128.2"), "") << what;
  }
  Map missing(dir.File("none"), getuid());
  EXPECT_NE(missing.opened, 0);
  EXPECT_EQ(missing.Lookup("a1.demo.tavrolin.internal"), "");
}

TEST(NameMap, LoggedOutOrWithoutDomainWithdrawsTheMap) {
  TempDir dir;
  const std::string path = dir.File("run/names");  // the directory is made
  ASSERT_TRUE(Publish(Mesh(), path));
  EXPECT_EQ(Map(path, getuid()).Lookup("a1"), "100.127.128.2 a1.demo.tavrolin.internal");
  models::Config no_name = Mesh();
  no_name.Wireguard.PrivateDNS = "a1";
  ASSERT_TRUE(Publish(no_name, path));
  EXPECT_FALSE(fileutil::Exists(path));
  ASSERT_TRUE(Publish(Mesh(), path));
  ASSERT_TRUE(Withdraw(path));
  EXPECT_FALSE(fileutil::Exists(path));
  EXPECT_TRUE(Withdraw(path));  // nothing to remove is fine
}

// The module keeps its mapping while the file stays the same and maps again after a sync renamed
// a new map over it or a logout removed it.
TEST(NameMap, AKeptMappingNoticesANewOrRemovedMap) {
  TempDir dir;
  const std::string path = dir.File("names");
  ASSERT_TRUE(Publish(Mesh(), path));
  Map map(path, getuid());
  ASSERT_EQ(map.opened, 0);
  EXPECT_TRUE(tav_names_unchanged(&map.m, path.c_str()));
  models::Config next = Mesh();
  next.Wireguard.Peers.pop_back();
  ASSERT_TRUE(Publish(next, path));
  EXPECT_FALSE(tav_names_unchanged(&map.m, path.c_str()));
  Map again(path, getuid());
  EXPECT_TRUE(tav_names_unchanged(&again.m, path.c_str()));
  ASSERT_TRUE(Withdraw(path));
  EXPECT_FALSE(tav_names_unchanged(&again.m, path.c_str()));
  tav_names_map none{};
  EXPECT_FALSE(tav_names_unchanged(&none, path.c_str()));
}

// Every one of many peers is found by full name, short name and address, against a plain map.
TEST(NameMap, LargeMeshAgreesWithAPlainTable) {
  TempDir dir;
  models::Config c = Mesh();
  c.Wireguard.Servers.clear();
  c.Wireguard.Peers.clear();
  std::mt19937 rng(7);
  std::map<std::string, std::string> want;  // full name -> ip
  std::map<std::string, std::string> by_ip;
  for (int i = 0; i < 10000; ++i) {
    std::string name = "n" + std::to_string(rng() % 1000000) + "-" + std::to_string(i);
    uint32_t host = 0x647f8000u + 3 + static_cast<uint32_t>(i);
    in_addr a{htonl(host)};
    std::string ip = inet_ntoa(a);
    c.Wireguard.Peers.push_back(P(name + ".demo.tavrolin.internal", ip));
    want[name] = ip;
    by_ip[ip] = name + ".demo.tavrolin.internal";
  }
  const std::string path = dir.File("names");
  ASSERT_TRUE(Publish(c, path));
  Map map(path, getuid());
  ASSERT_EQ(map.opened, 0);
  for (const auto& [name, ip] : want) {
    const std::string full = name + ".demo.tavrolin.internal";
    ASSERT_EQ(map.Lookup(full), ip + " " + full);
    ASSERT_EQ(map.Lookup(name), ip + " " + full);
    ASSERT_EQ(map.Reverse(ip), ip + " " + full);
    ASSERT_EQ(map.Lookup(name + "x"), "");
  }
}

}  // namespace
}  // namespace tavrolin::names
