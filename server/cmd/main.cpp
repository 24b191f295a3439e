// tavrolin-server: composition root. "init" writes the settings and the database, "serve" runs
// the API (and the hub when configured), everything else is an admin command.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "logging/logging.h"
#include "server/admin.h"
#include "server/crypto.h"
#include "server/http_server.h"
#include "server/server.h"
#include "server/server_config.h"
#include "sys/notify.h"

using namespace tavrolin;
using namespace tavrolin::server;

namespace {

// A relative SQLite path would name a different file for every working directory: the service
// runs in "/", admin commands wherever the operator stands. It is fixed to where init ran.
std::string AbsoluteDatabase(const std::string& url) {
  for (const char* pg : {"postgresql://", "postgres://", "postgres:"}) {
    if (url.rfind(pg, 0) == 0) return url;
  }
  const bool prefixed = url.rfind("sqlite:", 0) == 0;
  const std::string path = prefixed ? url.substr(7) : url;
  if (path.empty() || path[0] == '/' || path == ":memory:" || path.rfind("file:", 0) == 0) return url;
  std::error_code ec;
  const auto here = std::filesystem::current_path(ec);
  if (ec) return url;
  return (prefixed ? "sqlite:" : "") + (here / path).lexically_normal().string();
}

int Init(const std::string& path, const std::vector<std::string>& args) {
  bool force = false;
  ServerConfig c;
  c.node_quota = kInitNodeQuota;  // files written before quotas existed keep no limit
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << "error: " << a << " needs a value\n";
        std::exit(2);
      }
      return args[++i];
    };
    if (a == "--force") {
      force = true;
    } else if (a == "--listen") {
      c.listen = value();
    } else if (a == "--database") {
      c.database = AbsoluteDatabase(value());
    } else if (a == "--network") {
      c.network = value();
    } else if (a == "--hub-endpoint") {
      c.hub_endpoint = value();
    } else if (a == "--hub-port") {
      c.hub_listen_port = std::atoi(value().c_str());
    } else if (a == "--hub-interface") {
      c.hub_interface = value();
    } else if (a == "--tls-cert") {
      c.tls_cert = value();
    } else if (a == "--tls-key") {
      c.tls_key = value();
    } else if (a == "--metrics") {
      c.metrics_listen = MetricsAddress(value());
    } else if (a == "--domain") {
      c.private_domain = value();
    } else {
      std::cerr << "error: unknown option " << a << "\n";
      return 2;
    }
  }
  if (std::filesystem::exists(path) && !force) {
    std::cerr << "error: " << path << " exists already (use --force to replace it)\n";
    return 1;
  }
  if (auto net = ParseMeshNet(c.network); !net.ok()) {
    std::cerr << "error: " << net.error().message() << "\n";
    return 1;
  }
  c.hub_private_key = NewPrivateKey();
  if (Status st = SaveServerConfig(path, c); !st.ok()) {
    std::cerr << "error: " << st.error().message() << "\n";
    return 1;
  }
  auto store = OpenStore(c);
  if (!store.ok()) {
    std::cerr << "error: " << store.error().message() << "\n";
    return 1;
  }
  std::cout << "wrote " << path << " and prepared the database\n"
            << "next: tavrolin-server account add NAME; tavrolin-server user add NAME USER; tavrolin-server "
               "serve\n";
  if (c.hub_endpoint.empty()) {
    std::cout
        << "no hub: nodes that cannot reach each other directly need one (init --hub-endpoint HOST:PORT)\n";
  }
  return 0;
}

int Serve(const ServerConfig& c) {
  TuneMalloc();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto server = Server::Create(c, sys::DefaultRunner());
  if (!server.ok()) {
    logging::Errorf("%v", server.error());
    return 1;
  }
  auto port = (*server)->Start();
  if (!port.ok()) {
    logging::Errorf("%v", port.error());
    return 1;
  }
  logging::Infof("tavrolin-server listening on port %d", *port);
  sys::NotifyReady();
  sys::NotifyStatus(Sprintf("listening on port %d", *port));
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    logging::Infof("stopping on signal %d", sig);
    sys::NotifyStopping();
    (*server)->Stop();
  });
  Status st = (*server)->Wait();
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (!st.ok()) {
    logging::Errorf("%v", st.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string path = kDefaultConfigPath;
  if (const char* env = std::getenv("TAVROLIN_SERVER_CONFIG"); env != nullptr && *env != '\0') path = env;
  while (!args.empty() && args[0].rfind("--config", 0) == 0) {
    if (args[0].size() > 9 && args[0][8] == '=') {
      path = args[0].substr(9);
      args.erase(args.begin());
    } else if (args.size() >= 2) {
      path = args[1];
      args.erase(args.begin(), args.begin() + 2);
    } else {
      break;
    }
  }
  if (!args.empty() && args[0] == "--debug") {
    logging::SetLevel(logging::Level::Debug);
    args.erase(args.begin());
  }
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    (args.empty() ? std::cerr : std::cout) << UsageText();
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "init") return Init(path, args);
  auto cfg = LoadServerConfig(path);
  if (!cfg.ok()) {
    std::cerr << "error: " << cfg.error().message() << "\n";
    return 1;
  }
  if (args[0] == "serve") return Serve(*cfg);
  auto store = OpenStore(*cfg);
  if (!store.ok()) {
    std::cerr << "error: " << store.error().message() << "\n";
    return 1;
  }
  return RunAdmin(**store, NodeQuotasOf(*cfg), args, std::cout, std::cerr, ReadPasswordFromTerminal);
}
