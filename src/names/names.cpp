#include "names/names.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "core/fileutil.h"

namespace tavrolin::names {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Letters, digits and hyphens in dot-separated labels of 1 to 63 characters.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > TAV_NAMES_MAX_NAME) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') || ++label > 63) return false;
  }
  return label > 0;
}

std::optional<std::array<unsigned char, 4>> ParseIPv4(const std::string& text) {
  std::array<unsigned char, 4> a{};
  // The server hands out addresses as bare IPs; tolerate a "/32" suffix.
  std::string ip = text.substr(0, text.find('/'));
  if (inet_pton(AF_INET, ip.c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

void Put32(std::string& out, size_t at, uint32_t v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}
void Put16(std::string& out, size_t at, uint16_t v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}

}  // namespace

std::string MeshDomain(const models::Config& conf) {
  std::string own = Lower(conf.Wireguard.PrivateDNS);
  if (!ValidName(own)) return "";
  size_t first = own.find('.');
  size_t second = first == std::string::npos ? first : own.find('.', first + 1);
  return second == std::string::npos ? "" : own.substr(second + 1);
}

std::vector<Entry> EntriesFor(const models::Config& conf) {
  std::vector<Entry> out;
  const std::string domain = MeshDomain(conf);
  if (domain.empty()) return out;
  auto add = [&](const std::string& dns, const std::string& ip) {
    std::string full = Lower(dns);
    // Names outside the mesh domain are someone else's: never shadow them.
    if (!ValidName(full) || !full.ends_with("." + domain) || !ParseIPv4(ip)) return;
    out.push_back({full, ip.substr(0, ip.find('/'))});
  };
  add(conf.Wireguard.PrivateDNS, conf.Wireguard.SecureIP);
  for (const auto& p : conf.Wireguard.Peers) add(p.PrivateDNS, p.SecureIP);
  for (const auto& s : conf.Wireguard.Servers) add(s.PrivateDNS, s.SecureIP);
  return out;
}

std::string EncodeMap(const std::vector<Entry>& entries, std::string_view domain) {
  struct Rec {
    std::string key;
    uint32_t str;
    uint16_t key_len, full_len;
    std::array<unsigned char, 4> addr;
  };
  std::string strings(Lower(domain));
  std::vector<Rec> names;
  std::vector<Rec> addrs;
  std::map<std::string, std::set<std::string>> shorts;  // first label -> full names
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& e : entries) {
    std::string full = Lower(e.full);
    auto addr = ParseIPv4(e.ip);
    if (!ValidName(full) || !addr || !seen.insert({full, e.ip}).second) continue;
    uint32_t off = static_cast<uint32_t>(strings.size());
    strings += full;
    auto len = static_cast<uint16_t>(full.size());
    std::string first = full.substr(0, full.find('.'));
    names.push_back({full, off, len, len, *addr});
    if (first != full) {
      shorts[first].insert(full);
      names.push_back({first, off, static_cast<uint16_t>(first.size()), len, *addr});
    }
    addrs.push_back({std::string(reinterpret_cast<const char*>(addr->data()), 4), off, len, len, *addr});
  }
  // A short name shared by two nodes names neither: the full names still do.
  std::erase_if(names, [&](const Rec& r) {
    auto it = shorts.find(r.key);
    return r.key_len < r.full_len && it != shorts.end() && it->second.size() > 1;
  });
  std::stable_sort(names.begin(), names.end(), [](const Rec& a, const Rec& b) { return a.key < b.key; });
  // One name per address for reverse lookups: the first one given.
  std::stable_sort(addrs.begin(), addrs.end(), [](const Rec& a, const Rec& b) { return a.key < b.key; });
  addrs.erase(
      std::unique(addrs.begin(), addrs.end(), [](const Rec& a, const Rec& b) { return a.key == b.key; }),
      addrs.end());

  const size_t strings_off = TAV_NAMES_HEADER_SIZE + TAV_NAMES_RECORD_SIZE * (names.size() + addrs.size());
  std::string out(strings_off, '\0');
  std::memcpy(out.data(), TAV_NAMES_MAGIC, 8);
  Put32(out, 8, static_cast<uint32_t>(names.size()));
  Put32(out, 12, static_cast<uint32_t>(addrs.size()));
  Put32(out, 16, static_cast<uint32_t>(strings_off));
  Put32(out, 20, static_cast<uint32_t>(strings.size()));
  Put32(out, 24, 0);
  Put32(out, 28, static_cast<uint32_t>(Lower(domain).size()));
  size_t at = TAV_NAMES_HEADER_SIZE;
  for (const auto& r : names) {
    Put32(out, at, r.str);
    Put16(out, at + 4, r.key_len);
    Put16(out, at + 6, r.full_len);
    std::memcpy(out.data() + at + 8, r.addr.data(), 4);
    at += TAV_NAMES_RECORD_SIZE;
  }
  for (const auto& r : addrs) {
    std::memcpy(out.data() + at, r.addr.data(), 4);
    Put32(out, at + 4, r.str);
    Put32(out, at + 8, r.full_len);
    at += TAV_NAMES_RECORD_SIZE;
  }
  return out + strings;
}

Status Publish(const models::Config& conf, const std::string& path) {
  std::string domain = MeshDomain(conf);
  if (domain.empty()) return Withdraw(path);
  std::string dir = path.substr(0, path.rfind('/'));
  if (!dir.empty()) {
    if (Status s = fileutil::MkdirAll(dir, 0755); !s) return s;
  }
  return fileutil::WriteFileAtomic(path, EncodeMap(EntriesFor(conf), domain), 0644);
}

Status Withdraw(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fileutil::OsError("remove", path, errno);
  return Ok();
}

}  // namespace tavrolin::names
