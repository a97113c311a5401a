// A service profile endpoint (GET /users/profile) on 127.0.0.1 for the
// token-login tests: each test sets its answer, and it records the
// Authorization header of every request.
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/transport.h"

namespace qvunit {

class ProfileServer {
 public:
  ProfileServer() {
    svr_.Get("/users/profile", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auth_.push_back(req.get_header_value("Authorization"));
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ProfileServer() {
    quorvel::api::CloseIdleConnections();
    svr_.stop();
    thread_.join();
  }
  void answer(int status, const std::string& body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = body;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<std::string> auth_;
};

}  // namespace qvunit
