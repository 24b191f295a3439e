// "tavrolin check": the first reason the node's own mesh name does not resolve, or that it does.
#include <string>

#include <gtest/gtest.h>

#include "names/host_setup.h"

namespace tavrolin::names {
namespace {

TEST(CheckNames, SaysWhyTheOwnNameDoesNotResolve) {
  models::Config conf;
  conf.Authenticated = true;
  conf.Wireguard.PrivateDNS = "a1.demo.tavrolin.internal";
  conf.Wireguard.SecureIP = "100.127.128.2";
  struct Case {
    const char* name;
    bool logged_in, module;
    std::string nsswitch;
    bool map;
    std::vector<std::string> resolved;
    std::string want;
  } cases[] = {
      {"resolves",
       true,
       true,
       "hosts: files tavrolin dns\n",
       true,
       {"100.127.128.2"},
       "Mesh names resolve: a1.demo.tavrolin.internal is 100.127.128.2\n"},
      {"logged out",
       false,
       true,
       "hosts: files tavrolin dns\n",
       true,
       {"100.127.128.2"},
       "Mesh names: this node has no mesh name (not logged in)\n"},
      {"no module",
       true,
       false,
       "hosts: files tavrolin dns\n",
       true,
       {"100.127.128.2"},
       "Mesh names do NOT resolve: libnss_tavrolin.so.2 is not installed\n"},
      {"not on the hosts line",
       true,
       true,
       "hosts: files dns\n",
       true,
       {},
       "Mesh names do NOT resolve: the hosts line of /etc/nsswitch.conf has no \"tavrolin\" (\"tavrolin "
       "install\" "
       "adds it)\n"},
      {"no map",
       true,
       true,
       "hosts: files tavrolin dns\n",
       false,
       {},
       "Mesh names do NOT resolve: no name map (the tunnel is stopped)\n"},
      {"answered elsewhere",
       true,
       true,
       "hosts: files tavrolin dns\n",
       true,
       {"10.0.0.9"},
       "Mesh names do NOT resolve: a1.demo.tavrolin.internal gives 10.0.0.9\n"},
      {"no answer",
       true,
       true,
       "hosts: files tavrolin dns\n",
       true,
       {},
       "Mesh names do NOT resolve: a1.demo.tavrolin.internal gives no address\n"},
  };
  for (const auto& c : cases) {
    CheckHost host;
    host.module_installed = [&] { return c.module; };
    host.read_nsswitch = [&]() -> Result<std::string> { return c.nsswitch; };
    host.map_present = [&] { return c.map; };
    host.resolve = [&](const std::string& name) {
      return name == "a1.demo.tavrolin.internal" ? c.resolved : std::vector<std::string>{};
    };
    models::Config cc = conf;
    cc.Authenticated = c.logged_in;
    EXPECT_EQ(CheckNames(cc, host), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavrolin::names
