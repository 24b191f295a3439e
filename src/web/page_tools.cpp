// The SOCKS and tools pages, and the tools page's event stream of diagnostic output.
#include <httplib.h>

#include <cstdio>

#include "logging/logging.h"
#include "netwk/netwk.h"
#include "web/form.h"
#include "web/site.h"
#include "web/view.h"

namespace tavrolin::web {

namespace log = logging;

namespace {

bool On(const std::function<bool()>& f) {
  return f && f();
}

// One event per line; a line break inside would end the event early, so none stays.
std::string Event(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return "data: " + line + "\n\n";
}

void EventHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
}

// An answer that ends at once, with the stream's headers and the given events.
void ShortStream(httplib::Response& res, std::string body) {
  EventHeaders(res);
  res.set_content(std::move(body), "text/event-stream");
}

}  // namespace

void Site::Socks(const httplib::Request& req, httplib::Response& res) {
  const auto& s = deps_.services;
  if (req.method == "POST") {
    const std::string action = Form::Of(req).Get("action");
    if (action == "socks-start" && s.socks_start) {
      std::printf("Starting Socks\n");
      s.socks_start();
    } else if (action == "socks-stop" && s.socks_stop) {
      std::printf("Stopping Socks\n");
      s.socks_stop();
    }
    Redirect(res, "/socks");
    return;
  }
  if (!ShowsPage(req)) return;
  const emodels::EdgeConfig cfg = EdgeSettings();
  const models::Config agent = AgentConfig();
  const HostInfo host = Host();
  mustache::data view = PageView(req);
  mustache::data c;
  c.set("SocksIP", cfg.Socks.IP);
  c.set("SocksPort", std::to_string(cfg.Socks.Port));
  view.set("Config", c);
  view.set("RemoteIP", SenderIP(req));
  mustache::data socks;
  socks.set("Running", On(s.socks_running));
  view.set("SocksServer", socks);
  view.set("IP", host.IP);
  view.set("SecureIP", agent.Wireguard.SecureIP);
  view.set("PrivateDNS", agent.Wireguard.PrivateDNS);
  RenderPage(res, "socks.gohtml", std::move(view));
}

void Site::ApplySwitch(const Form& form) {
  const auto& s = deps_.services;
  const std::string action = form.Get("action");
  const bool on = form.Get("value") == "true";
  if (action == "socks") {
    if (on && s.socks_start) s.socks_start();
    if (!on && s.socks_stop) s.socks_stop();
  } else if (action == "monitor") {
    if (s.monitor_manage) s.monitor_manage(on);
  }
}

void Site::Tools(const httplib::Request& req, httplib::Response& res) {
  if (!ShowsPage(req)) {
    // The page's switches post here: a change of state is never a GET.
    if (req.method == "POST") ApplySwitch(Form::Of(req));
    Redirect(res, "/tools");
    return;
  }
  const auto& s = deps_.services;
  const models::Config agent = AgentConfig();
  const emodels::EdgeConfig edge = EdgeSettings();
  const HostInfo host = Host();
  mustache::data view = PageView(req);
  mustache::data c;
  c.set("SecureIP", agent.Wireguard.SecureIP);
  c.set("PrivateDNS", agent.Wireguard.PrivateDNS);
  view.set("Config", c);
  view.set("SocksPort", std::to_string(edge.Socks.Port));
  view.set("RemoteIP", SenderIP(req));
  mustache::data scanner, socks, mon;
  scanner.set("Running", On(s.scanner_running));
  socks.set("Running", On(s.socks_running));
  mon.set("Running", On(s.monitor_running));
  view.set("NetworkScanner", scanner);
  view.set("SocksServer", socks);
  view.set("NetworkMonitor", mon);
  view.set("IP", host.IP);
  view.set("MAC", host.MAC);
  view.set("RemoteActive", "TBD");
  RenderPage(res, "tools.gohtml", std::move(view));
}

void Site::ToolsStream(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET") return;
  const std::string dest = req.get_param_value("dest");
  const std::string action = req.get_param_value("action");
  // The switches moved to a POST of the tools page: a link or an image must not start them.
  if (action == "socks" || action == "monitor") {
    res.status = 405;
    res.set_header("Allow", "POST");
    res.set_content("Method Not Allowed: switches are posted to /tools\n", "text/plain; charset=utf-8");
    return;
  }
  // Tools run programs and hold workers: only the site's own page may start them. SameSite=Strict
  // keeps the cookie from other sites, not from other pages of the same site (another port).
  if (!SameOriginFetch(req.get_header_value("Host"), req.get_header_value("Sec-Fetch-Site"),
                       req.get_header_value("Origin"), req.get_header_value("Referer"))) {
    res.status = 403;
    res.set_content("Forbidden: not from this site's tools page\n", "text/plain; charset=utf-8");
    return;
  }
  if (dest.empty()) return;  // an empty 200
  const auto& s = deps_.services;
  // Nothing runs for a destination that a program could read as an option.
  if ((action != "ping" && action != "trace" && action != "speed") || dest[0] == '-' || !s.tool_stream) {
    return ShortStream(res, "");
  }
  auto counter = tool_streams_;
  if (counter->fetch_add(1) >= kMaxToolStreams) {
    counter->fetch_sub(1);
    return ShortStream(res, Event("Too many tests are running; please try again when one has finished."));
  }
  auto stream = s.tool_stream(action, dest);
  if (!stream.ok()) {
    counter->fetch_sub(1);
    return ShortStream(res, Event(stream.error().message()));
  }
  EventHeaders(res);
  std::shared_ptr<diag::LineStream> lines(std::move(*stream));
  res.set_chunked_content_provider(
      "text/event-stream",
      [lines](size_t, httplib::DataSink& sink) {
        std::string line;
        switch (lines->Pull(line, std::chrono::seconds(1))) {
          case diag::LineStream::Next::kLine: {
            const std::string ev = Event(std::move(line));
            // Asking whether the page still takes data sends what is written so far.
            return sink.write(ev.data(), ev.size()) && sink.is_writable();
          }
          case diag::LineStream::Next::kWaiting:
            // A comment the browser ignores; writing it is how a page that left is noticed.
            return sink.write(":\n\n", 3) && sink.is_writable();
          case diag::LineStream::Next::kEnded:
            sink.done();
            return true;
        }
        return false;
      },
      [lines, counter](bool) mutable {
        lines.reset();  // ends the program if it still runs
        counter->fetch_sub(1);
      });
}

}  // namespace tavrolin::web
