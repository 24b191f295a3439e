// Writes a name map and an /etc/hosts with the same N names for bench/names_lookup.sh, and times
// lookups through the C library in one process (without getent's start-up).
// Usage: names-map-gen N MAP_FILE HOSTS_FILE | names-map-gen lookup NAME COUNT
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/fileutil.h"
#include "names/names.h"

int main(int argc, char** argv) {
  using namespace tavrolin;
  if (argc == 4 && std::string(argv[1]) == "lookup") {
    const int count = std::stoi(argv[3]);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      addrinfo* res = nullptr;
      if (getaddrinfo(argv[2], nullptr, &hints, &res) != 0) {
        std::fprintf(stderr, "%s does not resolve\n", argv[2]);
        return 1;
      }
      freeaddrinfo(res);
    }
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("%.2f\n", took.count() / count);
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: names-map-gen N MAP_FILE HOSTS_FILE\n");
    return 2;
  }
  const int n = std::stoi(argv[1]);
  std::vector<names::Entry> entries;
  std::string hosts = "127.0.0.1\tlocalhost\n";
  for (int i = 0; i < n; ++i) {
    std::string ip = "100.64." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    std::string name = "node-" + std::to_string(i);
    entries.push_back({name + ".demo.tavrolin.internal", ip});
    hosts += ip + "\t" + name + ".demo.example " + name + "-lan\n";
  }
  if (auto s = fileutil::WriteFileAtomic(argv[2], names::EncodeMap(entries, "tavrolin.internal"), 0644); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  if (auto s = fileutil::WriteFileAtomic(argv[3], hosts, 0644); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
