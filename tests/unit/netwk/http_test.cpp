// HTTPPostWithTimeout and IsInternetUp against real HTTP servers on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "core/settings.h"
#include "netwk/netwk.h"
#include "support/port_reservation.h"

namespace tavrolin::netwk {
namespace {

using testsupport::PortReservation;

// The probe targets are settings read once per process: point all three at loopback before
// anything reads them. The ports stay held for the whole run.
const PortReservation kProbeHolds[3];
const int kProbePorts[3] = {kProbeHolds[0].port(), kProbeHolds[1].port(), kProbeHolds[2].port()};
const bool kProbeEnv = [] {
  setenv("TAVROLIN_PROBE_URL1", ("http://127.0.0.1:" + std::to_string(kProbePorts[0])).c_str(), 1);
  setenv("TAVROLIN_PROBE_URL2", ("http://127.0.0.1:" + std::to_string(kProbePorts[1])).c_str(), 1);
  setenv("TAVROLIN_PROBE_SITE", ("127.0.0.1:" + std::to_string(kProbePorts[2])).c_str(), 1);
  return true;
}();

// An HTTP server on a loopback port, running until destroyed.
class Server {
 public:
  explicit Server(int port = 0) {
    port_ =
        port != 0 ? (svr_.bind_to_port("127.0.0.1", port) ? port : -1) : svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (port_ > 0 && !svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    svr_.stop();
    thread_.join();
  }
  httplib::Server& svr() { return svr_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HTTPPostWithTimeout, SendsBodyAndContentType) {
  Server s;
  std::string got_body, got_type;
  s.svr().Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
    got_body = req.body;
    got_type = req.get_header_value("Content-Type");
    res.set_content("{\"ok\":true}", "application/json");
  });
  auto r = HTTPPostWithTimeout(s.url("/hook"), "application/json", "{\"a\":1}", std::chrono::seconds(2));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), "{\"ok\":true}");
  EXPECT_EQ(got_body, "{\"a\":1}");
  EXPECT_EQ(got_type, "application/json");
}

TEST(HTTPPostWithTimeout, Failures) {
  Server s;
  s.svr().Post("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 418; });
  s.svr().Post("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    res.set_content("late", "text/plain");
  });
  auto status = HTTPPostWithTimeout(s.url("/teapot"), "text/plain", "x", std::chrono::seconds(2));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "non-200 status code: 418");

  auto slow = HTTPPostWithTimeout(s.url("/slow"), "text/plain", "x", std::chrono::milliseconds(150));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message().rfind("executing request: ", 0), 0u) << slow.error().message();
  ASSERT_NE(slow.error().cause(), nullptr);

  const PortReservation closed_hold;  // bound, never listening: connections are refused
  const int closed = closed_hold.port();
  auto refused = HTTPPostWithTimeout("http://127.0.0.1:" + std::to_string(closed), "text/plain", "x",
                                     std::chrono::seconds(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("executing request: ", 0), 0u);

  auto bad = HTTPPostWithTimeout("not a url at all", "text/plain", "x", std::chrono::seconds(1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("creating request: ", 0), 0u) << bad.error().message();
}

TEST(IsInternetUp, ProbesInOrderUntilA200) {
  ASSERT_TRUE(kProbeEnv);
  auto urls = InternetProbeURLs();
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[2], "http://127.0.0.1:" + std::to_string(kProbePorts[2]));

  // Nothing listening anywhere.
  EXPECT_FALSE(IsInternetUp());

  std::atomic<int> first_hits{0}, third_hits{0};
  {
    // First answers 503, second is closed, the site redirects to a page that answers 200.
    Server first(kProbePorts[0]);
    first.svr().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
      ++first_hits;
      EXPECT_EQ(req.method, "HEAD");
      res.status = 503;
    });
    Server third(kProbePorts[2]);
    third.svr().Get("/", [&](const httplib::Request&, httplib::Response& res) {
      ++third_hits;
      res.set_redirect("/landing");
    });
    third.svr().Get("/landing", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    EXPECT_TRUE(IsInternetUp());
    EXPECT_EQ(first_hits.load(), 1);
    EXPECT_EQ(third_hits.load(), 1);
  }
  {
    // A 200 from the first target ends the probe.
    Server first(kProbePorts[0]);
    first.svr().Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    Server third(kProbePorts[2]);
    third.svr().Get("/", [&](const httplib::Request&, httplib::Response& res) { ++third_hits; });
    EXPECT_TRUE(IsInternetUp());
    EXPECT_EQ(third_hits.load(), 1);
  }
  {
    // Answers other than 200 everywhere.
    Server first(kProbePorts[0]), second(kProbePorts[1]), third(kProbePorts[2]);
    for (Server* s : {&first, &second, &third}) {
      s->svr().Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    }
    EXPECT_FALSE(IsInternetUp());
  }
}

TEST(IsInternetUp, AStopEndsTheCheck) {
  ASSERT_TRUE(kProbeEnv);
  // The first probe hangs until the stop (at most 5 s); the others would answer 200.
  std::atomic<int> later_hits{0};
  std::atomic<bool> entered{false};
  std::stop_source stop;
  Server first(kProbePorts[0]), second(kProbePorts[1]), third(kProbePorts[2]);
  first.svr().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    entered = true;
    for (int i = 0; i < 500 && !stop.stop_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = 200;
  });
  for (Server* s : {&second, &third}) {
    s->svr().Get("/", [&](const httplib::Request&, httplib::Response& res) {
      ++later_hits;
      res.status = 200;
    });
  }
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(IsInternetUp(already.get_token()));
  EXPECT_FALSE(entered);

  std::jthread stopper([&](std::stop_token done) {
    while (!entered && !done.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request_stop();
  });
  EXPECT_FALSE(IsInternetUp(stop.get_token()));
  EXPECT_EQ(later_hits.load(), 0);
}

}  // namespace
}  // namespace tavrolin::netwk
