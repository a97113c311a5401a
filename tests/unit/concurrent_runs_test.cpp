// Two commands run at the same time in one process, each on its own factory:
// its own home and configuration, its own service, its own variables and its
// own captured streams. Each must print exactly the document it prints when
// it runs alone, and reach only its own service with its own token.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <regex>
#include <thread>
#include <vector>

#include "unit/fake_transport.h"
#include "unit/handler_harness.h"

namespace {

using namespace std::chrono_literals;
using qvunit::InProcess;

// Both services hold their answer until the other one has a request in
// hand, so the two runs are known to overlap (or the wait times out, and
// the test says so).
class Rendezvous {
 public:
  // Returns whether the other side arrived within the limit.
  bool ArriveAndWait() {
    std::unique_lock lock(mu_);
    arrived_++;
    cv_.notify_all();
    return cv_.wait_for(lock, 5s, [&] { return arrived_ >= 2; });
  }
  void Reset() {
    std::lock_guard lock(mu_);
    arrived_ = 0;
  }
  void Pass() {
    std::lock_guard lock(mu_);
    arrived_ = 2;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

// A service on a fake transport of its own, at its own address, that
// records the Authorization header and path of every request.
class Service {
 public:
  explicit Service(std::string url) : url_(std::move(url)) {}
  const std::string& url() const { return url_; }
  // Answers GET requests to its address whose path matches the pattern.
  void Get(const std::string& pathPattern, std::function<std::string(const std::string& path)> answer) {
    std::regex re(pathPattern);
    http_->RegisterWhen(
        [this, re](const qvunit::SentRequest& r) {
          return r.method == "GET" && r.url.rfind(url_ + "/", 0) == 0 && std::regex_match(r.path, re);
        },
        [this, answer](const qvunit::SentRequest& r) {
          {
            std::lock_guard lock(mu_);
            seen_.push_back(r.Header("Authorization") + " " + r.path);
          }
          return qvunit::JSONAnswer(200, answer(r.path));
        },
        qvunit::FakeTransport::kEvery);
  }
  std::shared_ptr<qvunit::FakeTransport> transport() const { return http_; }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::string url_;
  std::shared_ptr<qvunit::FakeTransport> http_ = std::make_shared<qvunit::FakeTransport>();
  std::mutex mu_;
  std::vector<std::string> seen_;
};

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome runIn(InProcess& p, const std::vector<std::string>& args) {
  Outcome o;
  o.status = p.Run(args);
  o.out = p.out();
  o.err = p.err();
  return o;
}

TEST(ConcurrentRuns, TwoCommandsOnTwoFactoriesEachPrintTheirOwnDocument) {
  Rendezvous meet;
  std::atomic<bool> overlapped[2] = {false, false};

  Service a("http://127.0.0.1:7");  // job status of workspace ws-a, token from a variable
  a.Get(R"(/workspaces/([^/]+)/multimedia/generations/([^/]+))", [&](const std::string& path) {
    overlapped[0] = meet.ArriveAndWait();
    return R"({"id":")" + path.substr(path.rfind('/') + 1) +
           R"(","status":"succeeded","assets":[{"model":"model-a","url":"http://x/a.png"}]})";
  });
  Service b("http://127.0.0.1:8");  // job list of workspace ws-b, token and address from its configuration file
  b.Get(R"(/workspaces/([^/]+)/multimedia/generations)", [&](const std::string&) {
    overlapped[1] = meet.ArriveAndWait();
    return std::string(R"({"total":1,"limit":20,"offset":0,"data":[{"id":"job-b","status":"running",)"
                       R"("model":"model-b","type":"video","created_at":"2026-12-16T06:00:00Z"}]})");
  });

  InProcess runA(a.url(), "ws-a");
  runA.SetVar("QUORVEL_TOKEN", "token-a");
  runA.factory().transport = a.transport();
  InProcess runB("", "");
  runB.factory().transport = b.transport();
  runB.SetVar("QUORVEL_TOKEN", "");
  std::filesystem::create_directories(runB.home() + "/.quorvel");
  std::ofstream(runB.home() + "/.quorvel/config.json")
      << R"({"current_env":"b","environments":{"b":{"api_base_url":")" << b.url()
      << R"(","app_url":"http://app.b","token":"token-b"}},"workspace_id":"ws-b"})";
  ASSERT_NE(runA.home(), runB.home());

  const std::vector<std::string> argsA = {"job", "status", "job-a"};
  const std::vector<std::string> argsB = {"job", "list"};

  // Alone first: what each prints by itself.
  meet.Pass();
  const Outcome aloneA = runIn(runA, argsA);
  const Outcome aloneB = runIn(runB, argsB);
  ASSERT_EQ(aloneA.status, 0) << aloneA.out << aloneA.err;
  ASSERT_EQ(aloneB.status, 0) << aloneB.out << aloneB.err;
  EXPECT_NE(aloneA.out.find("model-a"), std::string::npos) << aloneA.out;
  EXPECT_NE(aloneB.out.find("job-b"), std::string::npos) << aloneB.out;

  // Then both at once, a few times over.
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    meet.Reset();
    overlapped[0] = false;
    overlapped[1] = false;
    Outcome gotA, gotB;
    std::thread ta([&] { gotA = runIn(runA, argsA); });
    std::thread tb([&] { gotB = runIn(runB, argsB); });
    ta.join();
    tb.join();
    EXPECT_TRUE(overlapped[0] && overlapped[1]) << "the two runs did not overlap";
    EXPECT_EQ(gotA.status, aloneA.status);
    EXPECT_EQ(gotA.out, aloneA.out);
    EXPECT_EQ(gotA.err, aloneA.err);
    EXPECT_EQ(gotB.status, aloneB.status);
    EXPECT_EQ(gotB.out, aloneB.out);
    EXPECT_EQ(gotB.err, aloneB.err);
  }

  // Each service saw only its own run's token and workspace.
  for (const auto& s : a.seen()) EXPECT_EQ(s, "Bearer token-a /workspaces/ws-a/multimedia/generations/job-a");
  for (const auto& s : b.seen()) EXPECT_EQ(s, "Bearer token-b /workspaces/ws-b/multimedia/generations");
  EXPECT_EQ(a.seen().size(), 4u);
  EXPECT_EQ(b.seen().size(), 4u);
  a.transport()->Verify();
  b.transport()->Verify();
}

}  // namespace
