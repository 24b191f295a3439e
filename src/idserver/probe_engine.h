// Runs many identity exchanges at once on the calling thread: HTTP through libcurl's multi
// interface driven by socket events, RPC over non-blocking sockets in the same epoll set. Each peer is a
// small state machine (ProbeJob) that asks for its next exchange once the previous one has settled, so a
// thousand silent peers cost one thread and about one time-out per step, not a thread each.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "idserver/identity.h"

namespace tavrolin::idserver {

struct Exchange {
  enum class Kind { Http, Rpc };
  Kind kind = Kind::Http;
  std::string host;  // address without port
  uint16_t port = 0;
  std::string payload;  // HTTP: the request body; RPC: the text argument of the call
};

// How one exchange ended. ok false: error holds the reason (refused, time-out, bad status...).
struct Outcome {
  bool ok = false;
  std::string text;      // HTTP: ParseIdentityReply's text; RPC: the reply text
  bool greeted = false;  // HTTP only: the reply carried the greeting words
  Error error;
};

class ProbeJob {
 public:
  virtual ~ProbeJob() = default;
  // The next exchange to run, or nullopt when the job has its answer. last is null on the
  // first call and otherwise the outcome of the exchange this job asked for before.
  virtual std::optional<Exchange> Next(const Outcome* last) = 0;
};

struct EngineOptions {
  std::chrono::milliseconds timeout = IdentifyTimeout;  // per HTTP exchange; per RPC connect and reply
  size_t max_in_flight = 0;                             // open exchanges at once; 0 = from the fd limit
  std::string rpc_method = "IdServer.Identify";
  std::stop_token stop;  // ends the run early (within a wait of at most 100 ms)
};

// Runs every job to completion. Jobs are started in order, in batches with the ready sockets
// served in between, so that all start within a few ms; at most max_in_flight exchanges (one
// socket each) are open at any moment. Each exchange has the full time-out from its own start.
void RunProbeJobs(std::span<ProbeJob* const> jobs, const EngineOptions& options);

// The in-flight bound used when EngineOptions::max_in_flight is 0.
size_t DefaultMaxInFlight();

}  // namespace tavrolin::idserver
