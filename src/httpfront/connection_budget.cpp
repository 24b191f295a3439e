#include "httpfront/connection_budget.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace tavrolin::httpfront {

std::string SourceKey(const std::string& ip) {
  in6_addr a{};
  if (ip.find(':') == std::string::npos || ::inet_pton(AF_INET6, ip.c_str(), &a) != 1) return ip;
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    return text;
  }
  std::fill(a.s6_addr + 8, a.s6_addr + 16, 0);
  ::inet_ntop(AF_INET6, &a, text, sizeof text);
  return std::string(text) + "/64";
}

ConnectionBudget::ConnectionBudget(size_t max_total, size_t max_per_source)
    : max_total_(max_total), max_per_source_(max_per_source) {}

Admission ConnectionBudget::TryAdmit(const std::string& source) {
  std::lock_guard lock(mu_);
  if (total_ >= max_total_) return Admission::kFull;
  size_t& mine = per_source_[source];
  if (mine >= max_per_source_) return Admission::kSourceFull;
  ++mine;
  ++total_;
  return Admission::kAdmitted;
}

void ConnectionBudget::Release(const std::string& source) {
  std::lock_guard lock(mu_);
  auto it = per_source_.find(source);
  if (it == per_source_.end()) return;
  if (--it->second == 0) per_source_.erase(it);
  --total_;
}

size_t ConnectionBudget::open() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace tavrolin::httpfront
