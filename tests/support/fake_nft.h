// An nftables handle that keeps a set of table names and records every batch.
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sys/nft_context.h"

namespace tavrolin::testing {

class FakeNft final : public sys::Nft {
 public:
  Result<std::string> Run(const std::string& commands, bool json) override {
    batches.push_back(commands);
    if (fail_next) {
      fail_next = false;
      return Error("Error: Could not process rule: Operation not permitted");
    }
    if (commands == "list tables") {
      std::string out = R"({"nftables": [{"metainfo": {"version": "1.0.6"}})";
      for (const auto& t : tables) {
        auto sp = t.find(' ');
        out += R"(, {"table": {"family": ")" + t.substr(0, sp) + R"(", "name": ")" + t.substr(sp + 1) +
               R"(", "handle": 1}})";
      }
      return out + "]}";
    }
    std::istringstream in(commands);
    std::set<std::string> next = tables;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string verb, kind, family, name;
      words >> verb >> kind >> family >> name;
      if (kind != "table") continue;
      if (verb == "add") next.insert(family + " " + name);
      if (verb == "delete") {
        if (next.erase(family + " " + name) == 0) return Error("Error: No such file or directory");
      }
    }
    tables = next;
    return std::string();
  }

  std::set<std::string> tables;  // "family name"
  std::vector<std::string> batches;
  bool fail_next = false;
};

}  // namespace tavrolin::testing
