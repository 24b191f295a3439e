#include "server/http_server.h"

#include <httplib.h>

#include "httpfront/pieces_content.h"
#include "logging/logging.h"

namespace tavrolin::server {

std::string PlainAddress(const std::string& addr) {
  if (addr.rfind("::ffff:", 0) == 0 && addr.find('.') != std::string::npos) return addr.substr(7);
  return addr;
}

namespace {

constexpr char kLoginPath[] = "/api/client/login";

httpfront::FrontLimits Limits(const HttpOptions& o) {
  httpfront::FrontLimits l;
  l.workers = o.threads > 0 ? static_cast<size_t>(o.threads) : httpfront::DefaultWorkers();
  l.max_connections = o.max_connections;
  l.per_source = o.max_per_source;
  l.read_timeout = o.read_timeout;
  l.write_timeout = std::chrono::seconds(15);
  l.idle_timeout = std::chrono::seconds(5);
  l.backlog = 1024;
  return l;
}

}  // namespace

HttpServer::HttpServer(Api& api, HttpOptions opts)
    : api_(api), opts_(std::move(opts)), front_(Limits(opts_)) {
  httplib::Server* srv = &front_.routes();
  srv->set_payload_max_length(opts_.max_body);

  auto json_reply = [](httplib::Response& res, const ApiResponse& r) {
    res.status = r.status;
    if (r.retry_after > 0) res.set_header("Retry-After", std::to_string(r.retry_after));
    res.set_content(r.body, "application/json");
  };
  srv->Post(kLoginPath, [this, json_reply](const httplib::Request& req, httplib::Response& res) {
    json_reply(res, api_.Login(req.body, PlainAddress(req.remote_addr)));
  });
  // Logins hash on workers of their own, one per hash slot, with up to 16 per slot waiting
  // (half of them from one address: about 1.2 s of hashing, well inside an agent's 5 s); the
  // rest are told at once to come back, so a storm of them from one address leaves that
  // address's downloads the regular workers.
  httpfront::SlowLane logins;
  logins.paths = {kLoginPath};
  logins.workers = api_.hash_slots();
  logins.queue = 16 * api_.hash_slots();
  logins.busy = [this, json_reply](const httplib::Request&, httplib::Response& res) {
    json_reply(res, api_.LoginBusy());
  };
  front_.UseSlowLane(std::move(logins));
  srv->Post(R"(/api/client/get/config/([^/]*))", [this, json_reply](const httplib::Request& req,
                                                                    httplib::Response& res) {
    ApiResponse r = api_.GetConfigPieces(req.matches[1], req.body, PlainAddress(req.remote_addr));
    if (r.answer) {
      // httplib compresses and slices whole bodies only: such requests get the joined text.
      if (req.has_header("Accept-Encoding") || req.has_header("Range")) {
        r.body = r.answer->Join();
      } else {
        res.status = r.status;
        // The pieces point into the answer's own head and tail and the shared peer
        // text: the provider keeps them alive until httplib has written them.
        auto a = std::make_shared<const AnswerPieces>(std::move(*r.answer));
        httpfront::SetPiecesContent(res, {a->head, a->first, a->second, a->tail}, a, "application/json");
        return;
      }
    }
    json_reply(res, r);
  });
  // A plain answer at the root, for health checks and load balancers (HEAD too).
  srv->Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("tavrolin-server\n", "text/plain");
  });
  srv->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      logging::Errorf("request %s failed: %s", req.path, e.what());
    } catch (...) {
      logging::Errorf("request %s failed", req.path);
    }
    res.status = 500;
    res.set_content(R"({"Error":"server error"})", "application/json");
  });
  srv->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      res.set_content(Sprintf(R"({"Error":"http status %d"})", res.status), "application/json");
    }
  });
}

HttpServer::~HttpServer() {
  Stop();
}

Result<int> HttpServer::Bind() {
  if (!opts_.tls_cert.empty() && !opts_.tls_key.empty()) {
    if (Status st = front_.UseTls(opts_.tls_cert, opts_.tls_key); !st.ok()) return st.error();
  }
  Result<uint16_t> port = front_.Bind(opts_.host, static_cast<uint16_t>(opts_.port));
  if (!port.ok()) return Errorf("cannot listen on %s:%d", opts_.host, opts_.port);
  return static_cast<int>(*port);
}

Status HttpServer::Run() {
  front_.Serve();
  return Ok();
}

void HttpServer::Stop() {
  front_.Stop();
}

}  // namespace tavrolin::server
