#include "idserver/probe_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/port_reservation.h"

namespace tavrolin::idserver {
namespace {

// What the engine did, in order: a job asked for its first exchange, or a job got an outcome.
struct Journal {
  enum class Event { Start, Outcome };
  std::vector<Event> events;
};

class RecordingJob final : public ProbeJob {
 public:
  RecordingJob(Journal& journal, Exchange ex) : journal_(journal), ex_(std::move(ex)) {}
  std::optional<Exchange> Next(const Outcome* last) override {
    journal_.events.push_back(last == nullptr ? Journal::Event::Start : Journal::Event::Outcome);
    if (last == nullptr) return ex_;
    failed_ = !last->ok;
    return std::nullopt;
  }
  bool failed() const { return failed_; }

 private:
  Journal& journal_;
  Exchange ex_;
  bool failed_ = false;
};

// The bound on open exchanges is the bound on the prober's descriptors: the engine fills up to
// it and never past it, and every job still gets its outcome. The peers refuse at once, so
// exchanges end (and slots free up) while others are still being started.
TEST(ProbeEngine, OpenExchangesStayWithinTheCapAndEveryJobEnds) {
  testsupport::PortReservation refusing;  // bound, never listening
  ASSERT_NE(refusing.port(), 0);
  constexpr size_t kJobs = 150;
  struct Case {
    size_t cap;
    size_t most_open;  // 0: anything up to the default bound
  } cases[] = {{1, 1}, {7, 7}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    Journal journal;
    std::vector<std::unique_ptr<RecordingJob>> jobs;
    std::vector<ProbeJob*> raw;
    for (size_t i = 0; i < kJobs; ++i) {
      // HTTP: libcurl connects only once the engine serves its transfers. (A refused RPC
      // connect may fail inside connect() itself, before its exchange counts as open.)
      Exchange ex;
      ex.kind = Exchange::Kind::Http;
      ex.host = "127.0.0.1";
      ex.port = refusing.port();
      jobs.push_back(std::make_unique<RecordingJob>(journal, ex));
      raw.push_back(jobs.back().get());
    }
    EngineOptions options;
    options.max_in_flight = c.cap;
    RunProbeJobs(raw, options);

    size_t open = 0;
    size_t most_open = 0;
    for (const Journal::Event e : journal.events) {
      if (e == Journal::Event::Start) {
        most_open = std::max(most_open, ++open);
      } else {
        --open;
      }
    }
    EXPECT_EQ(journal.events.size(), 2 * kJobs);
    EXPECT_EQ(open, 0u);
    if (c.most_open != 0) {
      EXPECT_EQ(most_open, c.most_open);
    } else {
      EXPECT_LE(most_open, DefaultMaxInFlight());
    }
    for (const auto& j : jobs) EXPECT_TRUE(j->failed());
  }
}

}  // namespace
}  // namespace tavrolin::idserver
