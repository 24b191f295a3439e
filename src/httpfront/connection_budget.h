// Counts open connections, in all and per source address, so that no one host can take them all.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace tavrolin::httpfront {

// The address a budget counts a peer by: IPv6 by its /64, since one holder has all of its
// addresses (an IPv4-mapped one as IPv4); anything else as it is.
std::string SourceKey(const std::string& ip);

enum class Admission { kAdmitted, kSourceFull, kFull };

class ConnectionBudget {
 public:
  ConnectionBudget(size_t max_total, size_t max_per_source);

  Admission TryAdmit(const std::string& source);
  void Release(const std::string& source);
  size_t open() const;

 private:
  const size_t max_total_, max_per_source_;
  mutable std::mutex mu_;  // guards total_ and per_source_
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> per_source_;
};

// One admitted connection's share of the budget, given back when the ticket goes.
class BudgetTicket {
 public:
  BudgetTicket() = default;
  BudgetTicket(ConnectionBudget* budget, std::string source) : budget_(budget), source_(std::move(source)) {}
  BudgetTicket(BudgetTicket&& o) noexcept
      : budget_(std::exchange(o.budget_, nullptr)), source_(std::move(o.source_)) {}
  BudgetTicket& operator=(BudgetTicket&&) = delete;
  BudgetTicket(const BudgetTicket&) = delete;
  ~BudgetTicket() {
    if (budget_) budget_->Release(source_);
  }
  const std::string& source() const { return source_; }

 private:
  ConnectionBudget* budget_ = nullptr;
  std::string source_;
};

}  // namespace tavrolin::httpfront
