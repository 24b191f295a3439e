#include "scanner/lookup.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "core/fileutil.h"
#include "core/text.h"
#include "logging/logging.h"
#include "scanner/oui_table.h"

namespace tavrolin::scanner {

namespace log = logging;

std::string LookupServiceName(int port) {
  static const std::map<int, std::string> kServices = {
      {21, "ftp"},      {22, "ssh"},       {23, "telnet"},   {25, "smtp"},      {53, "dns"},
      {69, "tftp"},     {80, "http"},      {110, "pop3"},    {137, "netbios"},  {138, "netbios"},
      {139, "netbios"}, {143, "imap"},     {161, "snmp"},    {443, "https"},    {445, "microsoft"},
      {554, "rtsp"},    {990, "ftps"},     {992, "telnets"}, {993, "imaps"},    {995, "pop3s"},
      {1080, "socks"},  {1194, "openvpn"}, {1433, "ms-sql"}, {1812, "radius"},  {2049, "nfs"},
      {3306, "mysql"},  {3389, "rdp"},     {5060, "sip"},    {5061, "sip-tls"}, {5432, "postgresql"},
      {6000, "x11"},    {8080, "http"},    {8443, "https"},
  };
  auto it = kServices.find(port);
  return it == kServices.end() ? "unknown" : it->second;
}

std::string LookupVendor(const std::string& mac) {
  const std::string unknown = "Unknown Vendor";
  if (mac.size() != 17) return unknown;
  std::string hex;
  for (char c : mac.substr(0, 8)) {
    if (c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return unknown;
  const uint32_t prefix = std::stoul(hex, nullptr, 16);
  const OuiEntry* end = kOuiTable + kOuiTableSize;
  const OuiEntry* it =
      std::lower_bound(kOuiTable, end, prefix, [](const OuiEntry& e, uint32_t p) { return e.prefix < p; });
  return it != end && it->prefix == prefix ? std::string(it->name) : unknown;
}

ArpTable::ArpTable(std::string path) : path_(std::move(path)) {}

std::string ArpTable::FromCache(const std::string& ip) {
  std::shared_lock lock(mu_);
  auto it = cache_.find(ip);
  return it == cache_.end() ? std::string() : it->second;
}

void ArpTable::Refresh() {
  auto text = fileutil::ReadFile(path_);
  std::map<std::string, std::string> fresh;
  if (text) {
    std::istringstream in(*text);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string ip, type, flags, mac;
      if (fields >> ip >> type >> flags >> mac) fresh[ip] = mac;
    }
  }
  std::unique_lock lock(mu_);
  cache_.swap(fresh);
}

std::string ArpTable::LookupMAC(const std::string& ip) {
  std::string mac = FromCache(ip);
  if (mac.empty()) {
    Refresh();
    mac = FromCache(ip);
  }
  return mac.empty() ? LocalInterfaceMAC(ip) : mac;
}

ArpTable& GetArpTable() {
  static ArpTable* t = new ArpTable();
  return *t;
}

std::string LocalInterfaceMAC(const std::string& ip) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    log::Errorf("%s", fileutil::OsError("getifaddrs", "", errno).message());
    return "";
  }
  std::string found_iface;
  std::set<std::string> seen;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    // Only the interface's first address counts.
    if (!seen.insert(a->ifa_name).second) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (ip == text) {
      found_iface = a->ifa_name;
      break;
    }
  }
  freeifaddrs(list);
  if (found_iface.empty()) return "";
  auto mac = fileutil::ReadFile("/sys/class/net/" + found_iface + "/address");
  if (!mac) return "";
  std::string m = *mac;
  while (!m.empty() && std::isspace(static_cast<unsigned char>(m.back()))) m.pop_back();
  if (m == "00:00:00:00:00:00") return "";
  return text::ToLower(m);
}

}  // namespace tavrolin::scanner
