// The HTTP(S) front of the API on cpp-httplib.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "server/api.h"

namespace httplib {
class Server;
}

namespace tavrolin::server {

struct HttpOptions {
  std::string host = "0.0.0.0";
  int port = 8080;                // 0: any free port
  std::string tls_cert, tls_key;  // both set: HTTPS
  int threads = 32;
  size_t max_body = 64 * 1024;
};

class HttpServer {
 public:
  HttpServer(Api& api, HttpOptions opts);
  ~HttpServer();
  // Binds the listening socket; returns the port.
  Result<int> Bind();
  // Serves until Stop(); call after Bind().
  Status Run();
  void Stop();

 private:
  Api& api_;
  HttpOptions opts_;
  std::unique_ptr<httplib::Server> srv_;
  int listen_fd_ = -1;
};

// "::ffff:192.0.2.1" as "192.0.2.1"; other addresses unchanged.
std::string PlainAddress(const std::string& addr);

}  // namespace tavrolin::server
