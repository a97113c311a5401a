// The service's profile endpoint (GET /users/profile) on the fake transport,
// for the token-login tests: each test sets its answer, and it records the
// Authorization header of every request. Only requests to its own address
// are answered; any other fails as a refused connection would.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "unit/fake_transport.h"

namespace qvunit {

class ProfileEndpoint {
 public:
  explicit ProfileEndpoint(std::string url = "http://127.0.0.1:7/") : url_(std::move(url)) {
    http_->RegisterWhen([this](const SentRequest& r) { return r.method == "GET" && r.url == url_ + "users/profile"; },
                        [this](const SentRequest& r) {
                          std::lock_guard lock(mu_);
                          auth_.push_back(r.Header("Authorization"));
                          return JSONAnswer(status_, body_);
                        },
                        FakeTransport::kEvery);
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
  const std::string& url() const { return url_; }
  std::shared_ptr<FakeTransport> transport() const { return http_; }

 private:
  std::string url_;
  std::shared_ptr<FakeTransport> http_ = std::make_shared<FakeTransport>();
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<std::string> auth_;
};

}  // namespace qvunit
