#include "idserver/presence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "presence_fixture.h"

namespace tavrolin::idserver {
namespace {

using namespace std::chrono_literals;
using testing::PresenceFixture;

class PresenceTest : public PresenceFixture {};

TEST_F(PresenceTest, OnlineWindowBoundary) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;  // since the last contact; negative: never heard from
    bool was_online;
    bool now_online;
    int event;  // alert raised, 0: none
  } cases[] = {
      {"online, 299 s ago: stays online", 299s, true, true, 0},
      {"online, 299.999 s ago: stays online", 299999ms, true, true, 0},
      {"online, 300 s ago: goes offline", 300s, true, false, 2},
      {"online, an hour ago: goes offline", 1h, true, false, 2},
      {"offline, just now: goes online", 0s, false, true, 1},
      {"offline, 299 s ago: goes online", 299s, false, true, 1},
      {"offline, 300 s ago: stays offline", 300s, false, false, 0},
      {"never heard from: stays offline", -1s, false, false, 0},
      {"online but never heard from: goes offline", -1s, true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const timefmt::Time last = c.age < 0s ? timefmt::ZeroTime() : now_ - c.age;
    Put("laptop.acme", c.was_online, last);
    CalcPeerOnlineStatus("laptop.acme", env_);
    const models::PeerInfo after = Get("laptop.acme");
    EXPECT_EQ(after.IsOnline, c.now_online);
    EXPECT_EQ(after.LastContact, last);
    if (c.event == 0) {
      EXPECT_TRUE(alerts_.empty());
    } else {
      ASSERT_EQ(alerts_.size(), 1u);
      EXPECT_EQ(alerts_[0].Event, c.event);
    }
  }
}

TEST_F(PresenceTest, AlertTextsUseTheNameBeforeTheFirstDot) {
  Put("laptop.acme.corp", false, now_);
  CalcPeerOnlineStatus("laptop.acme.corp", env_);
  ASSERT_EQ(alerts_.size(), 1u);
  const models::Alert up = alerts_[0];
  EXPECT_EQ(up.Event, 1);
  EXPECT_EQ(up.Short, "laptop connected");
  EXPECT_EQ(up.Message, "Head Office connected to laptop");
  EXPECT_EQ(up.SourceID, "me.acme");
  EXPECT_EQ(up.SourceName, "Head Office");
  EXPECT_EQ(up.RemoteID, "laptop.acme.corp");
  EXPECT_EQ(up.RemoteName, "laptop");
  EXPECT_EQ(up.ID.size(), 36u);

  now_ += 301s;
  CalcPeerOnlineStatus("laptop.acme.corp", env_);
  ASSERT_EQ(alerts_.size(), 2u);
  const models::Alert down = alerts_[1];
  EXPECT_EQ(down.Event, 2);
  EXPECT_EQ(down.Short, "laptop disconnected");
  EXPECT_EQ(down.Message, "Head Office lost contact with laptop");
  EXPECT_NE(down.ID, up.ID);

  Put("nodots", false, now_);
  CalcPeerOnlineStatus("nodots", env_);
  ASSERT_EQ(alerts_.size(), 3u);
  EXPECT_EQ(alerts_[2].Short, "nodots connected");
}

TEST_F(PresenceTest, AbsentEntryChangesNothing) {
  CalcPeerOnlineStatus("ghost.acme", env_);
  EXPECT_TRUE(alerts_.empty());
  EXPECT_TRUE(table_->Copy().empty());
}

// Which peers' alerts go to the hook, by the comma-separated node-type setting.
TEST_F(PresenceTest, NodeTypeFilter) {
  struct Case {
    const char* types;
    const char* node_id;  // laptop: Client, gate: EdgeNode, bare: no type, stranger: not configured
    bool sent;
  } cases[] = {
      {"Client,EdgeNode", "gate.acme", true},
      {"Client,EdgeNode", "laptop.acme", true},
      {"Client, EdgeNode", "gate.acme", false},  // the piece is " EdgeNode"
      {"Client, EdgeNode", "laptop.acme", true},
      {"EdgeNode", "laptop.acme", false},
      {"", "bare.acme", true},  // an empty setting matches peers without a type
      {"", "laptop.acme", false},
      {"", "stranger.acme", true},
      {"Client,", "bare.acme", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.types) + " / " + c.node_id);
    Reset();
    config_.Alerts.NodeTypes = c.types;
    Put(c.node_id, false, now_);
    CalcPeerOnlineStatus(c.node_id, env_);
    EXPECT_EQ(alerts_.size(), 1u);  // the alert list gets it either way
    EXPECT_EQ(sent_.size(), c.sent ? 1u : 0u);
  }
}

// A contact recorded while the recalculation runs keeps its time; only the flag is written.
TEST_F(PresenceTest, ContactRecordedMeanwhileSurvives) {
  Put("laptop.acme", false, now_ - 10s);
  const timefmt::Time later = now_ + 1s;
  env_.add_alert = [&](models::Alert a) {
    std::unique_lock lock(table_->Mu);
    table_->Peers["laptop.acme"].LastContact = later;
    alerts_.push_back(std::move(a));
  };
  CalcPeerOnlineStatus("laptop.acme", env_);
  const models::PeerInfo after = Get("laptop.acme");
  EXPECT_TRUE(after.IsOnline);
  EXPECT_EQ(after.LastContact, later);
}

TEST_F(PresenceTest, AllPeersAreRecalculatedAndTheFileSaved) {
  Put("laptop.acme", false, now_ - 5s);
  Put("gate.acme", true, now_ - 400s);
  Put("bare.acme", true, now_ - 20s);
  CalcPeersOnlineStatus(env_);
  EXPECT_TRUE(Get("laptop.acme").IsOnline);
  EXPECT_FALSE(Get("gate.acme").IsOnline);
  EXPECT_TRUE(Get("bare.acme").IsOnline);
  EXPECT_EQ(alerts_.size(), 2u);
  table_->Flush();
  std::ifstream in(table_->path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), models::EncodePeerStatusFile(table_->Copy()));
}

TEST(OnlineWindowSetting, OverrideForWholeSystemTests) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {nullptr, 300s}, {"20", 20s},   {"1m30s", 90s}, {"2.5s", 2500ms},
      {"junk", 300s},  {"-5s", 300s}, {"0", 300s},
  };
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("TAVROLIN_ONLINE_WINDOW", c.value, 1);
    } else {
      ::unsetenv("TAVROLIN_ONLINE_WINDOW");
    }
    EXPECT_EQ(OnlineWindowInForce(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("TAVROLIN_ONLINE_WINDOW");
}

}  // namespace
}  // namespace tavrolin::idserver
