// The internet monitor's settings page: the smart plug and the power-reset rules.
#include <httplib.h>

#include <charconv>
#include <cstdio>

#include "logging/logging.h"
#include "sys/wg_device.h"
#include "util/text.h"
#include "web/form.h"
#include "web/site.h"
#include "web/view.h"

namespace tavrolin::web {

namespace log = logging;

namespace {

bool IsIP(const std::string& text) {
  return !text.empty() && text.find('/') == std::string::npos && sys::IpPrefix::Parse(text).has_value();
}

int IntOr(const std::string& text, int fallback) {
  const std::string t = util::TrimSpace(text);
  int v = 0;
  const char* first = t.data() + (t.starts_with('+') ? 1 : 0);
  auto [end, ec] = std::from_chars(first, t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return fallback;
  return v;
}

mustache::data MonitorView(const emodels::MonitorConfig& c) {
  mustache::data d;
  d.set("Name", c.Name);
  d.set("PlugIP", c.PlugIP);
  d.set("TargetIP", c.TargetIP);
  d.set("PollTime", std::to_string(c.PollTime));
  d.set("ErrorLimit", std::to_string(c.ErrorLimit));
  d.set("OffTime", std::to_string(c.OffTime));
  d.set("BootTime", std::to_string(c.BootTime));
  return d;
}

}  // namespace

void Site::MonitorConfig(const httplib::Request& req, httplib::Response& res) {
  const auto& s = deps_.services;
  // The page with the settings c; refused settings keep their typed values and show why.
  auto show = [&](const emodels::MonitorConfig& c, const std::vector<emodels::SettingError>& errors) {
    const emodels::MonitorLog l =
        deps_.monitor_files ? deps_.monitor_files->GetMonitorLog() : emodels::NewMonitorLog();
    const emodels::EdgeConfig cfg = EdgeSettings();
    mustache::data view = PageView(req);
    mustache::data config;
    config.set("MonitorAuto", cfg.Monitor.Auto);
    view.set("Config", config);
    mustache::data mon;
    mon.set("Running", s.monitor_running && s.monitor_running());
    view.set("NetworkMonitor", mon);
    view.set("Monitor", MonitorView(c));
    view.set("HasPlugIP", !c.PlugIP.empty());
    view.set("HasTargetIP", !c.TargetIP.empty());
    mustache::data list{mustache::data::type::list};
    mustache::data by_field;
    for (const auto& e : errors) {
      list.push_back(mustache::data(e.message));
      by_field.set(e.field, e.message);
    }
    mustache::data errs;
    errs.set("List", list);
    errs.set("Field", by_field);
    view.set("Errors", errs);
    view.set("HasErrors", !errors.empty());
    mustache::data log_view;
    log_view.set("Status", l.Status);
    mustache::data lines{mustache::data::type::list};
    for (const auto& line : l.Log) lines.push_back(mustache::data(line));
    log_view.set("Log", lines);
    view.set("MonitorLog", log_view);
    RenderPage(res, "monitor-config.gohtml", std::move(view));
  };
  if (req.method == "POST") {
    const Form form = Form::Of(req);
    // The page carries the monitor's switch: a form without it turns the monitor off.
    const bool want = form.Get("monitor") == "true";
    const bool running = s.monitor_running && s.monitor_running();
    if (want != running && s.monitor_manage) {
      s.monitor_manage(want);
      log::Debugf("Monitor is %v", s.monitor_running && s.monitor_running());
    }
    const std::string action = form.Get("action");
    std::string to = "/monitor/config";
    if (action == "save" || action == "update") {
      if (deps_.monitor_files) {
        emodels::MonitorConfig c = deps_.monitor_files->GetMonitor();
        c.Name = util::TrimSpace(form.Get("name"));
        c.PlugIP = util::TrimSpace(form.Get("plugip"));
        if (!IsIP(c.PlugIP)) log::Debugf("PlugIP is not valid");
        c.TargetIP = util::TrimSpace(form.Get("targetip"));
        if (!IsIP(c.TargetIP)) c.TargetIP = "1.1.1.1";
        c.PollTime = IntOr(form.Get("polltime"), 30);
        c.ErrorLimit = IntOr(form.Get("errorlimit"), 3);
        c.OffTime = IntOr(form.Get("offtime"), 10);
        c.BootTime = IntOr(form.Get("boottime"), 300);
        // Nothing of a form with a refused setting is stored, and the plug is left alone.
        const auto errors = emodels::CheckMonitorConfig(c, AgentConfig().Wireguard.Network);
        if (!errors.empty()) {
          for (const auto& e : errors) log::Warnf("Monitor settings refused: %s", e.message);
          show(c, errors);
          if (res.status == 200) res.status = 400;
          return;
        }
        c.Updated = deps_.now();
        deps_.monitor_files->SaveMonitor(c);
      }
      // A plug that does not answer as programmed is programmed once and checked again.
      if (s.plug_okay && !s.plug_okay() && s.plug_program) {
        s.plug_program();
        s.plug_okay();
      }
      if (action == "save") to = "/tools";
    } else if (action == "close") {
      to = "/tools";
    } else if (action == "plug-prog" && s.plug_program) {
      std::printf("Program Plug\n");
      s.plug_program();
    } else if (action == "plug-stat" && s.plug_okay) {
      std::printf("Program Plug\n");
      s.plug_okay();
    } else if (action == "plug-reboot" && s.plug_reboot) {
      s.plug_reboot();
    }
    Redirect(res, to);
    return;
  }
  if (!ShowsPage(req)) return;
  show(deps_.monitor_files ? deps_.monitor_files->GetMonitor() : emodels::NewMonitor(), {});
}

}  // namespace tavrolin::web
