#include "idserver/probe_engine.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "idserver/rpc_frame.h"
#include "netwk/http_client.h"
#include "sys/unique_fd.h"

namespace tavrolin::idserver {
namespace {

using Clock = std::chrono::steady_clock;

// Exchanges opened per round of the loop. libcurl starts a batch in one go; each start costs
// tens of µs, so a batch delays the serving of earlier answers by a few ms at most.
constexpr size_t kStartBatch = 64;

struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

Outcome Failed(Error error) {
  Outcome out;
  out.error = std::move(error);
  return out;
}

// One open exchange and the job waiting for it.
struct Slot {
  ProbeJob* job = nullptr;
  Exchange ex;
  // HTTP
  netwk::CurlEasy easy;
  netwk::CurlHeaders headers;
  std::string url;
  netwk::BodySink sink{kMaxRequestBody};
  char errbuf[CURL_ERROR_SIZE] = {};
  // RPC
  sys::UniqueFd fd;
  enum class RpcState { Connecting, Writing, Reading } rpc_state = RpcState::Connecting;
  std::string out;  // frame still to write
  size_t written = 0;
  std::string in;
  uint64_t call_id = 0;
  std::optional<std::multimap<Clock::time_point, Slot*>::iterator> due;  // RPC: its time limit
};

Error TransportError(const Slot& slot, CURLcode code) {
  std::string why = slot.errbuf[0] != '\0' ? slot.errbuf : curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) why = "context deadline exceeded (" + why + ")";
  return Errorf("executing request: %w", Error("Post \"" + slot.url + "\": " + why));
}

Outcome HttpOutcome(Slot& slot, CURLcode code) {
  if (slot.sink.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    return Failed(Errorf("reading response body: %w", Error(netwk::BodyCapText(slot.sink.cap))));
  }
  if (code != CURLE_OK) return Failed(TransportError(slot, code));
  long status = 0;
  curl_easy_getinfo(slot.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Failed(Errorf("non-200 status code: %d", status));
  const IdentityReply reply = ParseIdentityReply(slot.sink.body);
  Outcome out;
  out.ok = true;
  out.text = reply.text;
  out.greeted = reply.greeted;
  return out;
}

bool ParseNumericAddress(const std::string& host, uint16_t port, sockaddr_storage& sa, socklen_t& len) {
  std::memset(&sa, 0, sizeof(sa));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

Error DialError(const Exchange& ex, const std::string& why) {
  return Error("dial tcp " + JoinHostPort(ex.host, ex.port) + ": " + why);
}

// epoll tags: RPC slots by address (odd), libcurl's sockets by descriptor (even).
uint64_t RpcTag(Slot* slot) {
  return reinterpret_cast<uintptr_t>(slot) | 1U;
}
uint64_t CurlTag(curl_socket_t fd) {
  return static_cast<uint64_t>(fd) << 1U;
}

// libcurl's multi interface driven by socket events: a round touches only the transfers whose
// sockets are ready or whose timers ran out, not every open transfer, and the wait is one
// epoll_wait for both kinds of exchange.
class Engine {
 public:
  explicit Engine(const EngineOptions& options)
      : options_(options),
        cap_(options.max_in_flight ? options.max_in_flight : DefaultMaxInFlight()),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    netwk::CurlGlobalInit();
    multi_.reset(curl_multi_init());
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &Engine::OnSocket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
  }

  ~Engine() {
    // Transfers still open (a stop) leave the multi handle before it and the epoll set go.
    for (const auto& slot : slots_) {
      if (slot->easy) curl_multi_remove_handle(multi_.get(), slot->easy.get());
    }
    multi_.reset();
  }

  void Run(std::span<ProbeJob* const> jobs) {
    std::deque<ProbeJob*> waiting(jobs.begin(), jobs.end());
    std::vector<epoll_event> events(256);
    for (;;) {
      // A stop abandons the exchanges still open; their results stay unknown (false).
      if (options_.stop.stop_requested()) break;
      // Waiting peers open in batches, with the sockets that are ready served in between: a
      // round costs only what is ready, so the last batch starts a few ms after the first, and
      // answers to the first are read before their time is up even when starting is slow.
      for (size_t batch = 0; batch < kStartBatch && open_ < cap_ && !waiting.empty(); ++batch) {
        ProbeJob* job = waiting.front();
        waiting.pop_front();
        Advance(job, nullptr);
      }
      if (open_ == 0 && waiting.empty()) break;
      const bool more_to_start = open_ < cap_ && !waiting.empty();
      const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                 more_to_start ? 0 : WaitMs());
      for (int i = 0; i < n; ++i) Serve(events[static_cast<size_t>(i)]);
      // libcurl's timers (starts, time-outs) are asked for every round instead of kept from a
      // timer callback: a copy of the last announced expiry, taken a hair early, would be
      // dropped without libcurl ever announcing it again, and a silent transfer then waits
      // for the kernel to give up its connect (minutes).
      if (CurlTimeoutMs() == 0) {
        int running = 0;
        curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
      }
      HarvestHttp();
      ExpireDue();
    }
  }

 private:
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void* socketp) {
    auto* self = static_cast<Engine*>(userp);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(self->epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0U) | (what & CURL_POLL_OUT ? EPOLLOUT : 0U);
    ev.data.u64 = CurlTag(fd);
    // socketp is null until this socket has been added once.
    if (socketp == nullptr) {
      // A descriptor number libcurl used before may still be in the set.
      if (::epoll_ctl(self->epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
        ::epoll_ctl(self->epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
      }
      curl_multi_assign(self->multi_.get(), fd, self);
    } else {
      ::epoll_ctl(self->epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
    }
    return 0;
  }

  // Milliseconds until libcurl's next timer; 0 when one is due, -1 when none is set.
  long CurlTimeoutMs() const {
    long ms = -1;
    curl_multi_timeout(multi_.get(), &ms);
    return ms;
  }

  // Until the next timer of libcurl or of an exchange, and never past 100 ms so a stop is seen.
  int WaitMs() const {
    Clock::time_point until = Clock::now() + std::chrono::milliseconds(100);
    if (const long ms = CurlTimeoutMs(); ms >= 0)
      until = std::min(until, Clock::now() + std::chrono::milliseconds(ms));
    if (!due_.empty()) until = std::min(until, due_.begin()->first);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::max<long>(0, left));
  }

  void Serve(const epoll_event& ev) {
    if ((ev.data.u64 & 1U) == 0) {
      int mask = 0;
      if (ev.events & EPOLLIN) mask |= CURL_CSELECT_IN;
      if (ev.events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (ev.events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
      int running = 0;
      curl_multi_socket_action(multi_.get(), static_cast<curl_socket_t>(ev.data.u64 >> 1U), mask, &running);
      return;
    }
    Slot* slot = reinterpret_cast<Slot*>(static_cast<uintptr_t>(ev.data.u64 & ~uint64_t{1}));
    std::optional<Outcome> done = StepRpc(*slot);
    if (done) Finish(slot, std::move(*done));
  }

  // Feeds the job its last outcome and opens its next exchange, until one is open or it is done.
  void Advance(ProbeJob* job, const Outcome* last) {
    std::optional<Outcome> held;
    if (last != nullptr) held = *last;
    for (;;) {
      std::optional<Exchange> ex = job->Next(held ? &*held : nullptr);
      if (!ex) return;
      auto slot = std::make_unique<Slot>();
      slot->job = job;
      slot->ex = std::move(*ex);
      std::optional<Outcome> failed =
          slot->ex.kind == Exchange::Kind::Http ? OpenHttp(*slot) : OpenRpc(*slot);
      if (failed) {
        held = std::move(*failed);
        continue;
      }
      ++open_;
      Slot* raw = slot.get();
      slots_.push_back(std::move(slot));
      // libcurl times each HTTP exchange from its own start, which comes with the first round.
      if (!raw->easy) SetDue(*raw, Clock::now() + options_.timeout);
      return;
    }
  }

  void SetDue(Slot& slot, Clock::time_point at) {
    if (slot.due) due_.erase(*slot.due);
    slot.due = due_.emplace(at, &slot);
  }

  std::optional<Outcome> OpenHttp(Slot& slot) {
    slot.url = HostPortUrl(slot.ex.host, slot.ex.port);
    slot.easy.reset(curl_easy_init());
    CURL* e = slot.easy.get();
    if (e == nullptr) return Failed(Errorf("creating request: %w", Error("cannot create transfer")));
    auto headers = netwk::BuildHeaders({{"Content-Type", "application/json"}});
    if (!headers) return Failed(Errorf("creating request: %w", headers.error()));
    slot.headers = std::move(*headers);
    // The probe asks whether this very address answers; a proxy would answer for it.
    if (!netwk::SetBaseOptions(e, slot.sink, options_.timeout, options_.timeout, /*use_proxy=*/false)) {
      return Failed(Errorf("creating request: %w", Error("cannot set up transfer")));
    }
    curl_easy_setopt(e, CURLOPT_URL, slot.url.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, slot.ex.payload.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(slot.ex.payload.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slot.headers.get());
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &slot);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, slot.errbuf);
    if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) {
      return Failed(Errorf("creating request: %w", Error("cannot start transfer")));
    }
    return std::nullopt;
  }

  std::optional<Outcome> OpenRpc(Slot& slot) {
    sockaddr_storage sa;
    socklen_t len = 0;
    if (!ParseNumericAddress(slot.ex.host, slot.ex.port, sa, len)) {
      return Failed(DialError(slot.ex, "not a numeric address"));
    }
    slot.fd.reset(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!slot.fd) return Failed(DialError(slot.ex, std::strerror(errno)));
    slot.call_id = ++next_call_id_;
    slot.out = EncodeTextCall(slot.call_id, options_.rpc_method, slot.ex.payload);
    if (::connect(slot.fd.get(), reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      slot.rpc_state = Slot::RpcState::Writing;
    } else if (errno != EINPROGRESS) {
      return Failed(DialError(slot.ex, std::strerror(errno)));
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = RpcTag(&slot);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, slot.fd.get(), &ev) != 0) {
      return Failed(DialError(slot.ex, std::strerror(errno)));
    }
    return std::nullopt;
  }

  void HarvestHttp() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slot* slot = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi_.get(), msg->easy_handle);
      Finish(slot, HttpOutcome(*slot, code));
    }
  }

  // Ends every RPC exchange whose connect or reply is out of time.
  void ExpireDue() {
    const auto now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
      Slot* slot = due_.begin()->second;
      Finish(slot,
             Failed(slot->rpc_state == Slot::RpcState::Connecting
                        ? DialError(slot->ex, "i/o timeout")
                        : Error("read tcp " + JoinHostPort(slot->ex.host, slot->ex.port) + ": i/o timeout")));
    }
  }

  std::optional<Outcome> StepRpc(Slot& s) {
    const int fd = s.fd.get();
    if (s.rpc_state == Slot::RpcState::Connecting) {
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == EINPROGRESS || err == EALREADY) return std::nullopt;
      if (err != 0) return Failed(DialError(s.ex, std::strerror(err)));
      s.rpc_state = Slot::RpcState::Writing;
      // The connection is up: the reply gets a time limit of its own.
      SetDue(s, Clock::now() + options_.timeout);
    }
    if (s.rpc_state == Slot::RpcState::Writing) {
      while (s.written < s.out.size()) {
        const ssize_t n = ::send(fd, s.out.data() + s.written, s.out.size() - s.written, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        if (n < 0) return Failed(Error(std::string("write tcp: ") + std::strerror(errno)));
        s.written += static_cast<size_t>(n);
      }
      s.rpc_state = Slot::RpcState::Reading;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = RpcTag(&s);
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return Failed(Error(std::string("read tcp: ") + std::strerror(errno)));
      if (n == 0) return Failed(Error("connection closed before the answer"));
      s.in.append(buf, static_cast<size_t>(n));
      const std::optional<uint32_t> len = FrameLength(s.in);
      if (len && *len > kMaxRpcAnswer) return Failed(Error("answer larger than the identity limit"));
      if (len && s.in.size() >= 4 + *len) {
        Result<std::string> text = DecodeTextAnswer(std::string_view(s.in).substr(4, *len), s.call_id);
        if (!text.ok()) return Failed(text.error());
        Outcome out;
        out.ok = true;
        out.text = std::move(text.value());
        return out;
      }
    }
    return std::nullopt;
  }

  void Finish(Slot* slot, Outcome outcome) {
    ProbeJob* job = slot->job;
    auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& p) { return p.get() == slot; });
    std::unique_ptr<Slot> owned = std::move(*it);
    *it = std::move(slots_.back());
    slots_.pop_back();
    --open_;
    if (owned->due) due_.erase(*owned->due);
    owned.reset();  // closes the socket before the next exchange of this job opens one
    Advance(job, &outcome);
  }

  EngineOptions options_;
  size_t cap_;
  sys::UniqueFd epoll_;
  std::unique_ptr<CURLM, CurlMultiDeleter> multi_;
  std::multimap<Clock::time_point, Slot*> due_;  // every open exchange by the end of its time
  std::vector<std::unique_ptr<Slot>> slots_;
  size_t open_ = 0;
  uint64_t next_call_id_ = 0;
};

}  // namespace

size_t DefaultMaxInFlight() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1024;
  // Leave room for the rest of the process: listeners, the tunnel, log files.
  const auto soft = static_cast<size_t>(lim.rlim_cur);
  return std::clamp<size_t>(soft > 256 ? (soft - 256) / 2 : 16, 16, 4096);
}

void RunProbeJobs(std::span<ProbeJob* const> jobs, const EngineOptions& options) {
  if (jobs.empty()) return;
  Engine(options).Run(jobs);
}

}  // namespace tavrolin::idserver
