// The device store: LAN networks and hosts, one tab-indented JSON file per record under
// /etc/tavrolin/data/{networks,nodes}/KEY.json. Keys are IPv4 addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/timefmt.h"

namespace tavrolin::emodels {

using timefmt::Time;

struct Network {
  std::string Name;
  std::string IFname;
  std::string HostIPMask;
  std::string HostIP;
  int HostMask = 0;
  std::string NetIPMask;
  std::string NetIP;
  int NetMask = 0;
  uint32_t IPint = 0;
  Time LastScan{};
  Time Updated{};
  bool operator==(const Network&) const = default;
};

struct Port {
  std::string Name;
  int PortNum = 0;
  std::string Protocol;
  bool Enabled = false;
  std::string ProxyProtocol;
  int SourcePort = 0;
  std::string Service;
  std::string OpenAs;
  std::string Command;
  Time Updated{};
  bool operator==(const Port&) const = default;
};

struct Forward {
  std::string Name;
  std::string Nodename;
  std::string IP;
  uint32_t IPint = 0;
  int PortNum = 0;
  std::string Protocol;
  std::string Method;
  std::string Service;
  std::string SourceIP;
  int SourcePort = 0;
  std::string OpenAs;
  std::string Command;
  bool Enabled = false;
  Time Updated{};
  bool operator==(const Forward&) const = default;
};

struct Node {
  std::string Name;
  std::string Hostname;
  std::string IP;
  uint32_t IPint = 0;
  std::string Network;
  std::string MAC;
  std::string Vendor;
  std::string Notes;
  std::vector<Port> Ports;
  std::vector<Forward> Forwards;
  // Reserved; kept as found in the file (null when never filled).
  nlohmann::ordered_json ProxyMap;
  nlohmann::ordered_json ForwardsMap;
  Time Created{};
  Time Updated{};
  bool operator==(const Node&) const = default;
};

// Record text: JSON indented with one tab, no trailing newline.
std::string EncodeNetwork(const Network& n);
std::string EncodeNode(const Node& n);
// Decodes into the record; fields decoded before an error keep their values.
Status DecodeNetwork(const std::string& text, Network& n);
Status DecodeNode(const std::string& text, Node& n);

// True for a dotted-quad IPv4 address in its usual form (no leading zeros, no spaces).
bool IsIPv4Key(const std::string& text);
// The address as a number, most significant octet first; 0 when it does not parse.
uint32_t IPv4ToInt(const std::string& text);
// Class-based default prefix length: 8 below 128, 16 below 192, else 24.
int ClassMask(const std::string& ip);

class Store {
 public:
  explicit Store(std::string dir);

  // Creates the store's directories (0755) where missing.
  Status Init();

  void SaveNetwork(const Network& n);
  Network FindNetwork(const std::string& net_ip) const;
  std::vector<Network> GetNetworks() const;
  void DeleteNetwork(const std::string& net_ip);

  void SaveNode(const Node& n);
  Node GetNode(const std::string& ip) const;
  std::vector<Node> GetNodes() const;
  std::vector<Node> GetNodesByCIDR(const std::string& cidr) const;
  void DeleteNode(const std::string& ip);
  // Reads the node, lets change edit it and writes it, all under the nodes lock, so the
  // scanner and the pages never lose each other's changes. change returns false to write nothing.
  void UpdateNode(const std::string& ip, const std::function<bool(Node&)>& change);

  // Mesh-side ports of enabled forwards and ports (duplicates kept).
  std::vector<int> GetUsedPorts() const;
  // Ports start..start+range (both ends) that are not used, ascending.
  std::vector<int> GetAvailablePorts(int start, int range) const;

  const std::string& dir() const { return dir_; }

 private:
  Status WriteRecord(const std::string& collection, const std::string& key, const std::string& text);
  // Writes under the collection's lock; a failure is logged.
  void SaveRecord(const std::string& collection, const std::string& key, const std::string& text,
                  std::mutex& mu);
  void DeleteRecord(const std::string& collection, const std::string& key, std::mutex& mu);
  std::string RecordPath(const std::string& collection, const std::string& key) const;

  std::string dir_;
  // One lock per collection serialises its writes and deletes.
  std::mutex networks_mu_;
  std::mutex nodes_mu_;
};

// The process's store at /etc/tavrolin/data.
Store& GetStore();

}  // namespace tavrolin::emodels
