#include "idserver/probes.h"

#include <array>
#include <memory>
#include <optional>

namespace tavrolin::idserver {
namespace {

// Returns exactly one exchange and keeps its outcome.
class SingleJob final : public ProbeJob {
 public:
  explicit SingleJob(Exchange ex) : ex_(std::move(ex)) {}
  std::optional<Exchange> Next(const Outcome* last) override {
    if (last == nullptr) return ex_;
    outcome_ = *last;
    return std::nullopt;
  }
  const Outcome& outcome() const { return outcome_; }

 private:
  Exchange ex_;
  Outcome outcome_;
};

Outcome RunOne(Exchange ex, const ProbeSettings& settings) {
  SingleJob job(std::move(ex));
  ProbeJob* jobs[] = {&job};
  RunProbeJobs(jobs, settings.engine);
  return job.outcome();
}

// The steps of one peer's check, in order, stopping at the first match.
class ReachJob final : public ProbeJob {
 public:
  ReachJob(const ProbeTarget& target, const std::string& body, const ProbeSettings& settings)
      : target_(target), body_(body), settings_(settings) {}

  std::optional<Exchange> Next(const Outcome* last) override {
    if (last != nullptr && Matches(kSteps[step_], *last)) {
      result_ = {true, kSteps[step_].local};
      return std::nullopt;
    }
    if (last != nullptr) ++step_;
    for (; step_ < kSteps.size(); ++step_) {
      const Step& s = kSteps[step_];
      const std::string& address = s.local ? target_.local_ip : target_.secure_ip;
      if (address.empty()) continue;
      // Without a known MAC list no RPC reply can prove anything: skip the round trip.
      if (!s.http && target_.macs.empty()) continue;
      Exchange ex;
      ex.kind = s.http ? Exchange::Kind::Http : Exchange::Kind::Rpc;
      ex.host = address;
      ex.port = s.http ? settings_.http_port : settings_.rpc_port;
      ex.payload = s.http ? body_ : std::string();
      return ex;
    }
    return std::nullopt;
  }

  const Reachability& result() const { return result_; }
  const ProbeTarget& target() const { return target_; }

 private:
  struct Step {
    bool http;
    bool local;
  };
  static constexpr std::array<Step, 4> kSteps{{{true, true}, {true, false}, {false, true}, {false, false}}};

  bool Matches(const Step& s, const Outcome& out) const {
    if (!out.ok) return false;
    if (s.http) return out.greeted && !target_.guid.empty() && out.text == target_.guid;
    return !target_.macs.empty() && out.text == target_.macs;
  }

  ProbeTarget target_;
  const std::string& body_;
  const ProbeSettings& settings_;
  size_t step_ = 0;
  Reachability result_;
};

}  // namespace

Result<std::string> IdentifyRemoteHost(const std::string& address, const SelfIdentity& self,
                                       const ProbeSettings& settings) {
  Exchange ex;
  ex.kind = Exchange::Kind::Http;
  ex.host = address;
  ex.port = settings.http_port;
  ex.payload = BuildIdentityRequestBody(self.guid, self.node_id);
  Outcome out = RunOne(std::move(ex), settings);
  if (!out.ok) return out.error;
  return out.text;
}

Result<std::string> IdentifyRemoteHostRPC(const std::string& address, const std::string& argument,
                                          const ProbeSettings& settings) {
  Exchange ex;
  ex.kind = Exchange::Kind::Rpc;
  ex.host = address;
  ex.port = settings.rpc_port;
  ex.payload = argument;
  Outcome out = RunOne(std::move(ex), settings);
  if (!out.ok) return out.error;
  return out.text;
}

Reachability IsHostReachable(const ProbeTarget& target, const SelfIdentity& self,
                             const ProbeSettings& settings) {
  const std::string body = BuildIdentityRequestBody(self.guid, self.node_id);
  ReachJob job(target, body, settings);
  ProbeJob* jobs[] = {&job};
  RunProbeJobs(jobs, settings.engine);
  return job.result();
}

ReachMaps ReachableHostMap(const std::vector<ProbeTarget>& targets, const SelfIdentity& self,
                           const ProbeSettings& settings) {
  ReachMaps maps;
  if (targets.empty()) return maps;
  const std::string body = BuildIdentityRequestBody(self.guid, self.node_id);
  std::vector<std::unique_ptr<ReachJob>> jobs;
  std::vector<ProbeJob*> raw;
  jobs.reserve(targets.size());
  raw.reserve(targets.size());
  for (const ProbeTarget& t : targets) {
    jobs.push_back(std::make_unique<ReachJob>(t, body, settings));
    raw.push_back(jobs.back().get());
  }
  RunProbeJobs(raw, settings.engine);
  for (const auto& job : jobs) {
    maps.first[job->target().key] = job->result().reachable;
    maps.second[job->target().key] = job->result().local;
  }
  return maps;
}

}  // namespace tavrolin::idserver
