// Records with every text field filled by a marker of its own, walked through the field tables
// (one element in every list and map), for tests that a front end shows no secret: the tables'
// flags say which markers are secrets. Shared by the models, agent, bridge and command-line tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "models/secrets.h"

namespace tavrolin::models::testing {

struct Marked {
  std::vector<std::string> secrets;  // the markers put into secret fields
  std::vector<std::string> plain;    // the markers put into every other text field
  std::vector<std::string> secret_paths;
};

// Fills every text field of rec; markers start with prefix, so that records marked with
// prefixes none of which ends another never share one. A marker is plain text (no JSON escapes) and no marker
// is part of another.
template <class T>
Marked MarkAll(T& rec, const std::string& prefix) {
  class Filler final : public TextVisitor {
   public:
    Filler(Marked& m, const std::string& prefix) : m_(m), prefix_(prefix) {}
    void Text(const std::string& path, std::string& text, bool secret) override {
      char n[8];
      std::snprintf(n, sizeof n, "%04d", ++count_);
      text = prefix_ + (secret ? "SECRET" : "plain") + n + "z";
      (secret ? m_.secrets : m_.plain).push_back(text);
      if (secret) m_.secret_paths.push_back(path);
    }
    bool Grow(const std::string&) override { return true; }

   private:
    Marked& m_;
    std::string prefix_;
    int count_ = 0;
  };
  Marked m;
  Filler f(m, prefix);
  VisitTexts(rec, f);
  return m;
}

// The markers of list found in text.
inline std::vector<std::string> FoundIn(const std::string& text, const std::vector<std::string>& list) {
  std::vector<std::string> found;
  for (const auto& s : list) {
    if (text.find(s) != std::string::npos) found.push_back(s);
  }
  return found;
}

}  // namespace tavrolin::models::testing
