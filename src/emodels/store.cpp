#include "emodels/store.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "core/fileutil.h"
#include "core/paths.h"
#include "logging/logging.h"

namespace tavrolin::emodels {

namespace log = logging;
namespace fs = std::filesystem;

namespace {

constexpr char kNetworks[] = "networks";
constexpr char kNodes[] = "nodes";

// Every record of a collection in file-name order, decoded into fresh records.
template <class T>
std::vector<T> ReadAll(const std::string& dir, Status (*decode)(const std::string&, T&)) {
  std::vector<T> out;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".json" && IsIPv4Key(p.stem().string())) files.push_back(p);
  }
  if (ec) {
    log::Debugf("Error %v", fileutil::OsError("open", dir, ec.value()));
    return out;
  }
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    auto text = fileutil::ReadFile(p.string());
    if (!text) {
      log::Debugf("Error %v", text.error());
      continue;
    }
    T rec;
    if (Status s = decode(*text, rec); !s) log::Debugf("Error %v", s.error());
    out.push_back(std::move(rec));
  }
  return out;
}

// Every record of a collection, by address.
template <class T>
std::vector<T> ReadAllByIP(const std::string& dir, Status (*decode)(const std::string&, T&)) {
  std::vector<T> v = ReadAll<T>(dir, decode);
  std::sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.IPint < b.IPint; });
  return v;
}

template <class T>
T ReadOne(const std::string& path, Status (*decode)(const std::string&, T&)) {
  T rec;
  auto text = fileutil::ReadFile(path);
  if (text) (void)decode(*text, rec);
  return rec;
}

}  // namespace

Store::Store(std::string dir) : dir_(std::move(dir)) {}

Status Store::Init() {
  for (const char* c : {kNetworks, kNodes}) {
    if (Status s = fileutil::MkdirAll(dir_ + "/" + c, 0755); !s) return s;
  }
  return Ok();
}

std::string Store::RecordPath(const std::string& collection, const std::string& key) const {
  return dir_ + "/" + collection + "/" + key + ".json";
}

Status Store::WriteRecord(const std::string& collection, const std::string& key, const std::string& text) {
  if (key.empty()) return Error("Missing resource - unable to save record (no name)!");
  // The key becomes a file name: only an address, never a path.
  if (!IsIPv4Key(key)) return Errorf("invalid record key %q: not an IPv4 address", key);
  if (Status s = fileutil::MkdirAll(dir_ + "/" + collection, 0755); !s) return s;
  return fileutil::WriteFileAtomic(RecordPath(collection, key), text, 0644);
}

void Store::DeleteRecord(const std::string& collection, const std::string& key, std::mutex& mu) {
  if (!IsIPv4Key(key)) {
    log::Debugf("Error %v", Errorf("invalid record key %q: not an IPv4 address", key));
    return;
  }
  std::lock_guard lock(mu);
  std::error_code ec;
  if (!fs::remove(RecordPath(collection, key), ec) || ec) {
    log::Debugf("Error %v", Errorf("Unable to find file or directory named %v\n", collection + "/" + key));
  }
}

void Store::SaveRecord(const std::string& collection, const std::string& key, const std::string& text,
                       std::mutex& mu) {
  std::lock_guard lock(mu);
  if (Status s = WriteRecord(collection, key, text); !s) log::Debugf("Error %v", s.error());
}

void Store::SaveNetwork(const Network& n) {
  SaveRecord(kNetworks, n.NetIP, EncodeNetwork(n), networks_mu_);
}

Network Store::FindNetwork(const std::string& net_ip) const {
  if (!IsIPv4Key(net_ip)) return Network{};
  return ReadOne<Network>(RecordPath(kNetworks, net_ip), DecodeNetwork);
}

std::vector<Network> Store::GetNetworks() const {
  return ReadAllByIP<Network>(dir_ + "/" + kNetworks, DecodeNetwork);
}

void Store::DeleteNetwork(const std::string& net_ip) {
  DeleteRecord(kNetworks, net_ip, networks_mu_);
}

void Store::SaveNode(const Node& n) {
  SaveRecord(kNodes, n.IP, EncodeNode(n), nodes_mu_);
}

Node Store::GetNode(const std::string& ip) const {
  if (!IsIPv4Key(ip)) return Node{};
  return ReadOne<Node>(RecordPath(kNodes, ip), DecodeNode);
}

std::vector<Node> Store::GetNodes() const {
  return ReadAllByIP<Node>(dir_ + "/" + kNodes, DecodeNode);
}

std::vector<Node> Store::GetNodesByCIDR(const std::string& cidr) const {
  std::vector<Node> out;
  for (auto& n : GetNodes()) {
    if (n.Network == cidr) out.push_back(std::move(n));
  }
  return out;
}

void Store::DeleteNode(const std::string& ip) {
  DeleteRecord(kNodes, ip, nodes_mu_);
}

void Store::UpdateNode(const std::string& ip, const std::function<bool(Node&)>& change) {
  std::lock_guard lock(nodes_mu_);
  Node n = GetNode(ip);
  if (!change(n)) return;
  if (Status s = WriteRecord(kNodes, n.IP, EncodeNode(n)); !s) log::Debugf("Error %v", s.error());
}

std::vector<int> Store::GetUsedPorts() const {
  std::vector<int> used;
  for (const Node& n : GetNodes()) {
    for (const Forward& f : n.Forwards) {
      if (f.Enabled && f.SourcePort > 0) used.push_back(f.SourcePort);
    }
    for (const Port& p : n.Ports) {
      if (p.Enabled && p.SourcePort > 0) used.push_back(p.SourcePort);
    }
  }
  return used;
}

std::vector<int> Store::GetAvailablePorts(int start, int range) const {
  std::vector<int> used = GetUsedPorts();
  std::set<int> taken(used.begin(), used.end());
  std::vector<int> out;
  // Nothing above the last TCP port, whatever the settings say.
  const long last = std::min(static_cast<long>(start) + range, 65535L);
  for (long p = std::max(start, 0); p <= last; ++p) {
    if (!taken.count(static_cast<int>(p))) out.push_back(static_cast<int>(p));
  }
  return out;
}

Store& GetStore() {
  static Store* store = new Store(std::string(config::ConfigDir) + "/data");
  return *store;
}

}  // namespace tavrolin::emodels
