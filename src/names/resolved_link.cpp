#include "names/resolved_link.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <functional>

namespace tavrolin::names {
namespace {

constexpr char kService[] = "org.freedesktop.resolve1";
constexpr char kPath[] = "/org/freedesktop/resolve1";
constexpr char kManager[] = "org.freedesktop.resolve1.Manager";
constexpr uint64_t kCallTimeoutUsec = 2'000'000;

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

Error BusError(const char* what, int r, const sd_bus_error* e = nullptr) {
  std::string why =
      e && sd_bus_error_is_set(e) ? std::string(e->message ? e->message : e->name) : std::strerror(-r);
  return Errorf("resolved %s: %s", what, why);
}

// One method call on the resolve1 manager; fill appends the arguments.
Status Call(const char* method, const std::function<int(sd_bus_message*)>& fill) {
  Bus b;
  int r = sd_bus_open_system(&b.bus);
  if (r < 0) return BusError("bus", r);
  sd_bus_message* m = nullptr;
  r = sd_bus_message_new_method_call(b.bus, &m, kService, kPath, kManager, method);
  if (r >= 0) r = fill(m);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_call(b.bus, m, kCallTimeoutUsec, &err, &reply);
  Status s = r < 0 ? Status(BusError(method, r, &err)) : Ok();
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return s;
}

}  // namespace

bool ResolvedRunning() {
  Bus b;
  if (sd_bus_open_system(&b.bus) < 0) return false;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int has = 0;
  int r = sd_bus_call_method(b.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &err, &reply, "s", kService);
  if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  return r >= 0 && has;
}

Status RegisterLink(int ifindex, const std::string& dns_ip, const std::string& domain) {
  unsigned char addr[4];
  if (inet_pton(AF_INET, dns_ip.c_str(), addr) != 1) return Errorf("not an IPv4 address: %q", dns_ip);
  Status s = Call("SetLinkDNS", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "i", ifindex);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
    if (r >= 0) r = sd_bus_message_append(m, "i", AF_INET);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', addr, sizeof addr);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
  if (!s) return s;
  // Routing-only: resolved sends names under the domain here and nothing else.
  s = Call("SetLinkDomains", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ia(sb)", ifindex, 1, domain.c_str(), 1);
  });
  if (!s) return s;
  // Older resolved lacks it; routing-only domains keep the link off the default route anyway.
  (void)Call("SetLinkDefaultRoute",
             [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", ifindex, 0); });
  return Ok();
}

Status RevertLink(int ifindex) {
  return Call("RevertLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", ifindex); });
}

}  // namespace tavrolin::names
