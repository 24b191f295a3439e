// The secrets are the fields the tables flag; BlankSecrets blanks or masks exactly those, at any
// depth, and leaves every other field as it was.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "models/agent_state.h"
#include "models/alert.h"
#include "models/app_state.h"
#include "models/config.h"
#include "models/peer_status.h"
#include "secret_fields.h"

namespace tavrolin::models {
namespace {

using testing::MarkAll;
using testing::Marked;

struct Expected {
  const char* record;
  std::set<std::string> secret_paths;
};

// Calls fn(name, record) for a default record of every type the models code.
template <class Fn>
void ForEachRecord(Fn&& fn) {
  fn("Alerts", Alerts{});
  fn("Relay", Relay{});
  fn("Peer", Peer{});
  fn("Wireguard", Wireguard{});
  fn("Config", Config{});
  fn("Credentials", Credentials{});
  fn("WgPeerState", WgPeerState{});
  fn("AgentState", AgentState{});
  fn("AppState", AppState{});
  fn("Alert", Alert{});
  fn("PeerInfo", PeerInfo{});
}

TEST(Secrets, TheTablesFlagKeysTokensAndPasswordsAtEveryDepth) {
  const std::vector<Expected> want = {
      {"Alerts", {"APIKey"}},
      {"Relay", {}},
      {"Peer", {}},
      {"Wireguard", {"PrivateKey"}},
      {"Config", {"AuthToken", "Alerts.APIKey", "Wireguard.PrivateKey"}},
      {"Credentials", {"Password"}},
      {"WgPeerState", {"PresharedKey"}},
      {"AgentState",
       {"AuthToken", "WgPeers.PresharedKey", "Config.AuthToken", "Config.Alerts.APIKey",
        "Config.Wireguard.PrivateKey"}},
      {"AppState", {}},
      {"Alert", {}},
      {"PeerInfo", {}},
  };
  size_t i = 0;
  ForEachRecord([&](const char* name, auto rec) {
    ASSERT_LT(i, want.size());
    EXPECT_STREQ(name, want[i].record);
    Marked m = MarkAll(rec, "t");
    std::set<std::string> paths(m.secret_paths.begin(), m.secret_paths.end());
    EXPECT_EQ(paths, want[i].secret_paths) << name;
    EXPECT_EQ(HasSecrets(&rec), !want[i].secret_paths.empty()) << name;
    EXPECT_FALSE(m.plain.empty()) << name;
    ++i;
  });
  EXPECT_EQ(i, want.size());
}

// Every text field after BlankSecrets, by path.
template <class T>
std::vector<std::pair<std::string, std::string>> Texts(T& rec) {
  struct Collect final : TextVisitor {
    std::vector<std::pair<std::string, std::string>> out;
    void Text(const std::string& path, std::string& text, bool) override { out.emplace_back(path, text); }
  } c;
  VisitTexts(rec, c);
  return c.out;
}

TEST(Secrets, BlankingReplacesOnlyTheFlaggedFields) {
  // The agent and the desktop bridge blank; the command line shows "********", the alert-hook
  // screen "(hidden)".
  for (const std::string mask : {"", "********", "(hidden)"}) {
    SCOPED_TRACE("mask '" + mask + "'");
    ForEachRecord([&](const char* name, auto rec) {
      SCOPED_TRACE(name);
      Marked m = MarkAll(rec, "b");
      auto before = rec;
      const auto texts_before = Texts(before);
      BlankSecrets(rec, mask);
      const auto texts_after = Texts(rec);
      ASSERT_EQ(texts_before.size(), texts_after.size());
      const std::set<std::string> secrets(m.secrets.begin(), m.secrets.end());
      for (size_t k = 0; k < texts_before.size(); ++k) {
        const auto& [path, was] = texts_before[k];
        EXPECT_EQ(texts_after[k].first, path);
        EXPECT_EQ(texts_after[k].second, secrets.count(was) ? mask : was) << path;
      }
    });
  }
}

TEST(Secrets, AnEmptySecretStaysEmptySoNoneSetStillShows) {
  Config c;
  c.Wireguard.PrivateKey = "key";
  c.Wireguard.Peers.resize(3);
  BlankSecrets(c, "********");
  EXPECT_EQ(c.Wireguard.PrivateKey, "********");
  EXPECT_EQ(c.AuthToken, "");
  EXPECT_EQ(c.Alerts.APIKey, "");
  EXPECT_EQ(c.Wireguard.Peers.size(), 3u);
}

TEST(Secrets, EveryEntryOfAMapIsBlanked) {
  AgentState s;
  for (const char* k : {"a", "b", "c"}) s.WgPeers[k].PresharedKey = std::string("psk-") + k;
  s.WgPeers["b"].PublicKey = "pub-b";
  BlankSecrets(s);
  for (const auto& [k, st] : s.WgPeers) EXPECT_EQ(st.PresharedKey, "") << k;
  EXPECT_EQ(s.WgPeers["b"].PublicKey, "pub-b");
}

}  // namespace
}  // namespace tavrolin::models
