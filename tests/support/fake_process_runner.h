// A ProcessRunner that records every command and answers from a script of canned results.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sys/process_runner.h"

namespace tavrolin::testing {

class FakeProcessRunner final : public sys::ProcessRunner {
 public:
  using sys::ProcessRunner::Run;

  // Canned answer for a command line (words joined by single spaces); later answers for the
  // same line queue up and the last one repeats.
  void On(const std::string& line, sys::ProcessResult result) {
    std::lock_guard lock(mu_);
    answers_[line].push_back(std::move(result));
  }
  void OnOutput(const std::string& line, std::string out, int exit_code = 0) {
    sys::ProcessResult r;
    r.exit_code = exit_code;
    r.out = out;
    r.combined = std::move(out);
    On(line, std::move(r));
  }
  // Fallback for commands without a canned answer (default: exit status 0, no output).
  void Otherwise(std::function<sys::ProcessResult(const sys::Command&)> fn) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(fn);
  }

  sys::ProcessResult Run(const sys::Command& cmd) override {
    std::lock_guard lock(mu_);
    std::string line = Join(cmd.argv);
    calls_.push_back(line);
    auto it = answers_.find(line);
    if (it != answers_.end() && !it->second.empty()) {
      sys::ProcessResult r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return r;
    }
    if (fallback_) return fallback_(cmd);
    sys::ProcessResult ok;
    ok.exit_code = 0;
    return ok;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  static std::string Join(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
      if (!s.empty()) s += ' ';
      s += a;
    }
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<sys::ProcessResult>> answers_;
  std::function<sys::ProcessResult(const sys::Command&)> fallback_;
  std::vector<std::string> calls_;
};

}  // namespace tavrolin::testing
