// Adds "tavrolin" to the hosts line of /etc/nsswitch.conf or takes it out again: the maintainer
// scripts' half of the edit that "tavrolin install" makes, from the same tested function.
#include <cstdio>
#include <string>

#include "names/nsswitch.h"

int main(int argc, char** argv) {
  using namespace tavrolin;
  std::string op = argc >= 2 ? argv[1] : "";
  if ((op != "add" && op != "remove") || argc > 3) {
    std::fprintf(stderr, "usage: tavrolin-nsswitch add|remove [FILE]\n");
    return 2;
  }
  std::string path = argc == 3 ? argv[2] : names::kNsswitchFile;
  auto changed = names::EditNsswitch(op == "add", path);
  if (!changed) {
    std::fprintf(stderr, "tavrolin-nsswitch: %s\n", changed.error().message().c_str());
    return 1;
  }
  return 0;
}
