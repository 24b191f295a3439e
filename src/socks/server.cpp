#include "socks/server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <asio.hpp>

#include "logging/logging.h"
#include "models/config.h"
#include "socks/session.h"
#include "sys/unique_fd.h"

namespace tavrolin::socks {

namespace log = logging;
using asio::ip::tcp;

struct SocksServerInst::Engine final : SessionOwner {
  explicit Engine(SocksOptions o) : opts(std::move(o)) {
    thread = std::jthread([this] { io.run(); });
  }
  ~Engine() override {
    OnIo([this] { CloseAll(); });
    work.reset();
    io.stop();
    thread.join();
  }

  const SocksOptions& Options() const override { return opts; }

  void SessionEnded(const std::shared_ptr<Session>& s) override {
    if (sessions.erase(s) == 0) return;
    auto it = per_source.find(s->source());
    if (it != per_source.end() && --it->second == 0) per_source.erase(it);
    --count;
  }

  // Runs fn on the io thread and waits for it (never called from the io thread).
  template <class F>
  auto OnIo(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto done = task.get_future();
    asio::post(io, [&task] { task(); });
    return done.get();
  }

  // io thread from here on.
  void Listen(sys::UniqueFd fd) {
    acceptor = std::make_unique<tcp::acceptor>(io);
    asio::error_code ec;
    acceptor->assign(tcp::v4(), fd.release(), ec);
    if (ec) {
      acceptor.reset();
      return;
    }
    acceptor->non_blocking(true, ec);
    AcceptLoop(acceptor.get());
  }

  void CloseListener() {
    if (!acceptor) return;
    asio::error_code ec;
    acceptor->close(ec);
    acceptor.reset();
  }

  void CloseAll() {
    CloseListener();
    auto all = sessions;
    for (const auto& s : all) s->Close();
  }

  // accept4 for close-on-exec descriptors, as many as are waiting at each wake-up.
  void AcceptLoop(tcp::acceptor* a) {
    a->async_wait(tcp::acceptor::wait_read, [this, a](const asio::error_code& ec) {
      if (ec || acceptor.get() != a) return;
      for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(a->native_handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
          // Out of descriptors and the like: try again a little later instead of spinning.
          log::Errorf("Socks accept: %s", std::strerror(errno));
          auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
          timer->async_wait([this, a, timer](const asio::error_code&) {
            if (acceptor.get() == a) AcceptLoop(a);
          });
          return;
        }
        Admit(sys::UniqueFd(fd));
      }
      AcceptLoop(a);
    });
  }

  void Admit(sys::UniqueFd fd) {
    tcp::socket s(io);
    asio::error_code ec;
    s.assign(tcp::v4(), fd.release(), ec);
    if (ec) return;
    tcp::endpoint peer = s.remote_endpoint(ec);
    if (ec) return;
    const asio::ip::address source = peer.address();
    if (!ServesClient(source, Clients())) return;  // closed unanswered
    if (count >= opts.max_connections || per_source[source] >= opts.max_connections_per_source) {
      if (per_source[source] == 0) per_source.erase(source);
      return;
    }
    ++per_source[source];
    ++count;
    auto session = std::make_shared<Session>(*this, std::move(s), source);
    sessions.insert(session);
    session->Begin();
  }

  const ClientCheck& Clients() {
    const auto now = std::chrono::steady_clock::now();
    if (opts.client_check && (!clients_read || now - clients_at >= opts.client_refresh)) {
      clients = opts.client_check();
      clients_at = now;
      clients_read = true;
    }
    return clients;
  }

  SocksOptions opts;
  std::atomic<size_t> count{0};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // io thread only:
  std::unique_ptr<tcp::acceptor> acceptor;
  std::set<std::shared_ptr<Session>> sessions;
  std::map<asio::ip::address, size_t> per_source;
  ClientCheck clients;
  std::chrono::steady_clock::time_point clients_at;
  bool clients_read = false;
  std::jthread thread;  // last: joined in the destructor before the members above go
};

namespace {

// A listening IPv4 socket, close-on-exec and non-blocking, that a restart can bind at once.
Result<sys::UniqueFd> ListenOn(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  asio::error_code ec;
  auto addr = asio::ip::make_address_v4(address, ec);
  if (ec) return Errorf("listen tcp %s:%d: invalid address", address, port);
  a.sin_addr.s_addr = htonl(addr.to_uint());
  sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Errorf("listen tcp %s:%d: socket: %s", address, port, std::strerror(errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Errorf("listen tcp %s:%d: bind: %s", address, port, std::strerror(errno));
  }
  if (::listen(fd.get(), 1024) != 0) {
    return Errorf("listen tcp %s:%d: listen: %s", address, port, std::strerror(errno));
  }
  return fd;
}

}  // namespace

SocksServerInst::SocksServerInst(SocksOptions options) : options_(std::move(options)) {}

SocksServerInst::~SocksServerInst() {
  Shutdown();
}

Status SocksServerInst::Start() {
  std::lock_guard lock(mu_);
  if (!engine_) engine_ = std::make_shared<Engine>(options_);
  const std::string address = options_.address + ":" + std::to_string(options_.port);
  if (running_) {
    engine_->OnIo([e = engine_.get()] { e->CloseListener(); });
    running_ = false;
    log::Debugf("Socks has stopped");
  }
  auto fd = ListenOn(options_.address, options_.port);
  if (!fd.ok()) {
    log::Errorf("%v", fd.error());
    return fd.error();
  }
  engine_->OnIo(
      [e = engine_.get(), f = std::make_shared<sys::UniqueFd>(std::move(*fd))] { e->Listen(std::move(*f)); });
  running_ = true;
  log::Debugf("Socks is listening on %s\n", address);
  return Ok();
}

Status SocksServerInst::Stop() {
  std::lock_guard lock(mu_);
  if (!running_) return Ok();
  engine_->OnIo([e = engine_.get()] { e->CloseListener(); });
  running_ = false;
  log::Debugf("Socks has stopped");
  return Ok();
}

void SocksServerInst::Shutdown() {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(mu_);
    engine = std::move(engine_);
    running_ = false;
  }
  engine.reset();  // closes everything and joins the thread
}

bool SocksServerInst::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::string SocksServerInst::GetServer() const {
  return options_.address;
}

int SocksServerInst::GetPort() const {
  return options_.port;
}

size_t SocksServerInst::Connections() const {
  std::lock_guard lock(mu_);
  return engine_ ? engine_->count.load() : 0;
}

namespace {

// An address of a peer record ("100.64.0.7" or "100.64.0.7/32").
std::optional<asio::ip::address> PeerAddress(const std::string& text) {
  asio::error_code ec;
  auto a = asio::ip::make_address(text.substr(0, text.find('/')), ec);
  if (ec || a.is_unspecified() || a.is_loopback()) return std::nullopt;
  return a;
}

}  // namespace

ClientCheck AccountClients(const models::Config& conf) {
  auto allowed = std::make_shared<std::set<asio::ip::address>>();
  if (auto a = PeerAddress(conf.Wireguard.SecureIP)) allowed->insert(*a);
  for (const auto& p : conf.Wireguard.Peers) {
    if (auto a = PeerAddress(p.SecureIP)) allowed->insert(*a);
  }
  return [allowed](const asio::ip::address& a) { return allowed->count(a) > 0; };
}

SocksServerInst& GetSocksServer() {
  // Never destroyed: the edge node shuts it down when the agent stops.
  static SocksServerInst* inst = [] {
    SocksOptions o;
    o.client_check = [] { return AccountClients(models::GetConfigCopy()); };
    return new SocksServerInst(std::move(o));
  }();
  return *inst;
}

}  // namespace tavrolin::socks
