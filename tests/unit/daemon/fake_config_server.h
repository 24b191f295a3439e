// A configuration server on loopback for the agent's tests: login and download answers are
// scripted by the test; every request is recorded.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tavrolin::daemon::testing {

struct SeenRequest {
  std::string path, body, content_type, user_agent;
};

class FakeConfigServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeConfigServer() {
    srv_.Post(R"(/api/client/login)",
              [this](const httplib::Request& q, httplib::Response& r) { Serve(q, r, login_); });
    srv_.Post(R"(/api/client/get/config/(.*))",
              [this](const httplib::Request& q, httplib::Response& r) { Serve(q, r, download_); });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeConfigServer() {
    srv_.stop();
    thread_.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void OnLogin(Handler h) {
    std::lock_guard lock(mu_);
    login_ = std::move(h);
  }
  void OnDownload(Handler h) {
    std::lock_guard lock(mu_);
    download_ = std::move(h);
  }
  // Answers with this JSON (status 200).
  static Handler Json(nlohmann::json j, int status = 200) {
    return [j, status](const httplib::Request&, httplib::Response& r) {
      r.status = status;
      r.set_content(j.dump(), "application/json");
    };
  }
  static Handler Raw(std::string body, int status, std::string type = "text/html") {
    return [body, status, type](const httplib::Request&, httplib::Response& r) {
      r.status = status;
      r.set_content(body, type.c_str());
    };
  }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve(const httplib::Request& q, httplib::Response& r, Handler& h) {
    Handler copy;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({q.path, q.body, q.get_header_value("Content-Type"), q.get_header_value("User-Agent")});
      copy = h;
    }
    if (copy) {
      copy(q, r);
    } else {
      r.status = 404;
    }
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  Handler login_, download_;
  std::vector<SeenRequest> seen_;
};

}  // namespace tavrolin::daemon::testing
