// The command line's text screens: status, WireGuard views, settings, alerts, the alert hook
// settings and the usage screen. Every screen writes to the streams of its Env so tests can
// compare the output byte for byte.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stop_token>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/result.h"
#include "core/timefmt.h"
#include "models/config.h"
#include "rpc/rpcclient.h"
#include "sys/wg_device.h"

namespace tavrolin::screens {

// Thrown by screens that end the program (the usage screen, an unusable WireGuard interface);
// main turns it into the exit status.
struct ExitRequest {
  int code;
};

struct Env {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // The configuration as the front end sees it, and the manager that owns it.
  models::ConfigManager* config = nullptr;
  rpcclient::ClientInterface* rpc = nullptr;
  // Whether the internet answers; a stop ends the check early (its answer is then not used).
  std::function<bool(std::stop_token)> internet_up;
  sys::WgDeviceOpener open_wg;
  std::function<Result<std::string>(const std::string&)> if_ip;
  std::function<timefmt::Time()> now;
  std::string program;  // argument 0 as invoked
  std::string node_type, version, build;

  models::Config ConfigCopy() const { return config->GetConfigCopyClient(); }
  // The configuration to show: the agent's, or config.json when the agent is not running.
  Result<client::ConfigView> View() const { return client::AgentCalls(*rpc, *config).GetConfigView(); }
};

// Exit statuses of the screens: 1 when the agent could not be asked or refused.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;

// The real environment on the process's streams, configuration and agent socket.
Env DefaultEnv(const std::string& program);

int Status(Env& env, const std::string& search);
// The same state as one JSON document with stable keys and no secrets.
int StatusJSON(Env& env, const std::string& search);
void StatusWG(Env& env, const std::string& search);
void StatusWGF(Env& env, const std::string& search);
void StatusWG1(Env& env, const std::string& search);
// The devices and peers of the WireGuard views as one JSON document; no private or preshared key.
void StatusWGJSON(Env& env, const std::string& search);
int Config(Env& env);
int Alerts(Env& env, const std::string& search);
// args begins with the command word. A refusal by the agent is returned without a message, so
// the caller can re-run the command elevated; other failures are printed.
tavrolin::Status AlertsWebhook(Env& env, const std::vector<std::string>& args);
tavrolin::Status UpdateAlertsConfig(Env& env, bool enabled, const std::string& url, const std::string& apikey,
                                    const std::string& types);
// Prints the usage screen on standard error and throws ExitRequest{2}.
[[noreturn]] void Usage(Env& env, const std::vector<std::string>& messages = {});

// The first address of the interface without its prefix length; empty when it has none.
Result<std::string> GetIfIP(const std::string& name);
// "512B", "1.5K", "1.0M" … (powers of 1024).
std::string CountIEC(int64_t n);

}  // namespace tavrolin::screens
