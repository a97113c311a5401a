// The retry policy of the API client: its pure pieces (Retry-After, the
// backoff schedule), the decisions of a scripted transport's failures with
// the jitter and the pause pinned, and, against a bare server that resets
// connections, that a request which changes state arrives exactly once.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "api/client.h"
#include "api/retry.h"
#include "handler_harness.h"
#include "raw_server.h"
#include "test_env.h"

namespace quorvel::api {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using qvunit::RawAnswer;
using qvunit::RawReply;
using qvunit::RawRequest;
using qvunit::RawServer;

// The parser is handed the clock, so date values can be checked as exact differences: 08:49:47
// less 08:49:37 gives 10000ms. A date already past gives zero, not a negative wait. Zero and
// nullopt are different answers: zero means retry at once, while nullopt means the value could not
// be used, and RetryDelay then falls back to its schedule.
TEST(RetryAfter, SecondsDatesAndNonsense) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  const struct {
    const char* value;
    std::optional<milliseconds> want;
  } cases[] = {
      {"0", 0ms},
      {"1", 1000ms},
      {" 120 ", 120000ms},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10000ms},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0ms},
      {"Sun, 06 Nov 1994 08:40:00 GMT", 0ms},  // already past
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 GMT trailing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, now), c.want) << c.value;
}

// The expected values follow jitter × min(maxDelay, baseDelay × 2^(attempt − 1)), cut down to
// whole milliseconds. Attempt 1 with jitter 0.999 is 99.9, so 99ms; attempt 3 would have a ceiling
// of 400ms, is held at 350ms, and gives 349.65, so 349ms.
TEST(RetryDelay, FullJitterUnderACappedDoublingCeiling) {
  RetryPolicy p;
  p.baseDelay = 100ms;
  p.maxDelay = 350ms;
  p.maxRetryAfter = 5000ms;
  const auto now = std::chrono::system_clock::now();
  // Jitter 0 waits nothing; just under 1 waits just under the ceiling,
  // which doubles until the cap.
  EXPECT_EQ(RetryDelay(p, 1, 0.0, "", now), 0ms);
  EXPECT_EQ(RetryDelay(p, 1, 0.999, "", now), 99ms);
  EXPECT_EQ(RetryDelay(p, 2, 0.5, "", now), 100ms);
  EXPECT_EQ(RetryDelay(p, 3, 0.999, "", now), 349ms);
  // Twenty-nine doublings of 100ms come to about 5.4e10 ms, more than 32 bits hold, so a late
  // attempt must still land on the cap and not on a wrapped value.
  EXPECT_EQ(RetryDelay(p, 30, 0.999, "", now), 349ms);
  // Retry-After wins over the schedule, up to its own cap.
  EXPECT_EQ(RetryDelay(p, 1, 0.0, "2", now), 2000ms);
  // Five seconds sits exactly on maxRetryAfter and passes unchanged; six is cut to the same
  // 5000ms. Jitter is 0 in these calls, which shows that it does not scale a wait the server asked
  // for.
  EXPECT_EQ(RetryDelay(p, 1, 0.0, "5", now), 5000ms);
  EXPECT_EQ(RetryDelay(p, 1, 0.0, "6", now), 5000ms);
  // A header that does not parse counts as absent, so the schedule applies: 0.5 × 100ms.
  EXPECT_EQ(RetryDelay(p, 1, 0.5, "soon", now), 50ms);
}

// Fractions of a second lose their trailing zeros (500ms is "0.5s"), and very short waits stay in
// milliseconds. The retry lines embed this text, so a change of format shows up there too.
TEST(RetryDelay, Text) {
  EXPECT_EQ(DelayText(0ms), "0s");
  EXPECT_EQ(DelayText(7ms), "7ms");
  EXPECT_EQ(DelayText(250ms), "0.25s");
  EXPECT_EQ(DelayText(500ms), "0.5s");
  EXPECT_EQ(DelayText(1500ms), "1.5s");
  EXPECT_EQ(DelayText(3000ms), "3s");
}

TEST(RetryLine, ShownURLKeepsNoSecret) {
  EXPECT_EQ(ShownURL("https://s.test/a/b.png?expires=1&sig=abc"), "https://s.test/a/b.png");
  EXPECT_EQ(ShownURL("https://s.test/a#frag"), "https://s.test/a");
  EXPECT_EQ(ShownURL("http://user:pw@api.test:8080/x?y"), "http://api.test:8080/x");
  // An "@" after the first slash belongs to the path. User information may only be looked for in
  // the authority, or this address would lose its host.
  EXPECT_EQ(ShownURL("http://api.test/x@y"), "http://api.test/x@y");
  EXPECT_EQ(ShownURL("http://u@api.test"), "http://api.test");
}

TEST(Transient, StatusesAndMarkedFailures) {
  for (int s : {429, 502, 503, 504}) EXPECT_TRUE(IsTransientStatus(s)) << s;
  // Being transient is a list, not a range: 500, 501 and 505 are server errors too and are still
  // final.
  for (int s : {200, 400, 401, 404, 409, 500, 501, 505}) EXPECT_FALSE(IsTransientStatus(s)) << s;
  // The decision rests on the kind and on the status held as text in the fields, not on the
  // message. Wrap has to carry both along, since callers add their context before the question is
  // asked.
  Error status("request failed (503)", kHTTPStatusKind);
  status.fields["status"] = "503";
  EXPECT_TRUE(IsTransient(status.Wrap("failed to get job status")));
  status.fields["status"] = "500";
  EXPECT_FALSE(IsTransient(status));
  // A transport failure is final unless it carries the transient mark, so a new kind of failure is
  // not repeated by default.
  Error reset("GET x: Connection reset by peer", kTransportKind);
  EXPECT_FALSE(IsTransient(reset));
  reset.fields[kTransientField] = "1";
  EXPECT_TRUE(IsTransient(reset.Wrap("failed to get job status")));
  EXPECT_FALSE(IsTransient(Error()));
}

// A transport that plays a script: each Send takes the next step.
struct Step {
  // Both constructors are left implicit so that the tables can write {503}, {429, "2"} or {reset}
  // as a step. With this one err stays empty, which is how Send tells an answer from a failure.
  Step(int s, std::string after = "") : status(s), retryAfter(std::move(after)) {}
  Step(Error e) : err(std::move(e)) {}
  int status = 0;  // an answer with this status, or
  Error err;       // this failure
  std::string retryAfter;
};

class ScriptTransport : public Transport {
 public:
  explicit ScriptTransport(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  // The request is recorded before the script is consulted, so a send beyond the script's end
  // still counts in sent. A scripted failure returns before the sink sees anything; an answer
  // passes its head and then its body to the sink, as a finished exchange would.
  Result<ResponseHead> Send(const Context&, const Request& req, ResponseSink& sink) const override {
    sent.push_back(req.method + " " + req.url);
    // This error carries no transient mark, so a client that asks too often fails here instead of
    // retrying on an empty script.
    if (steps_.empty()) return Error("script ended", kTransportKind);
    Step s = steps_.front();
    steps_.pop_front();
    if (s.err) return s.err;
    ResponseHead h;
    h.status = s.status;
    h.retryAfter = s.retryAfter;
    if (Error e = sink.OnHead(h)) return e;
    // The "busy" body is what appears after the colon in the expected "request failed (503):
    // busy".
    if (Error e = sink.OnBody(s.status < 400 ? "{}" : "busy")) return e;
    return h;
  }
  mutable std::vector<std::string> sent;

 private:
  // Send is const in the interface but uses up the script, hence the mutable members. No lock
  // guards them, so one script serves one call at a time.
  mutable std::deque<Step> steps_;
};

// The two marks are separate because they answer different questions: transient says another try
// may work, refused says the request never reached a server. The table below needs both for a POST
// to be repeated; the transient mark alone is enough for a GET.
Error failure(const char* text, bool transient, bool refused = false) {
  Error e(text, kTransportKind);
  if (transient) e.fields[kTransientField] = "1";
  if (refused) e.fields[kRefusedField] = "1";
  return e;
}

// With jitter fixed at 0.5 and a base of 100ms, the ceilings 100, 200 and 400ms give pauses of 50,
// 100 and 200ms. Each row expects one more send than it has pauses.
TEST(RetryPolicy, WhatIsRepeatedAndTheScheduleItKeeps) {
  const Error reset = failure("Connection reset by peer", true);
  const Error refused = failure("Couldn't connect to server", true, true);
  const Error badCert = failure("SSL certificate problem", false);
  const struct {
    const char* what;
    std::string method;
    std::vector<Step> steps;
    size_t wantSent;
    std::string wantErr;  // "" for success
    std::vector<milliseconds> wantPauses;
  } cases[] = {
      {"a 503 then success", "GET", {{503}, {200}}, 2, "", {50ms}},
      {"each transient status", "GET", {{429}, {502}, {504}, {200}}, 4, "", {50ms, 100ms, 200ms}},
      {"a reset then success", "GET", {{reset}, {200}}, 2, "", {50ms}},
      {"Retry-After instead of the schedule", "GET", {{429, "2"}, {200}}, 2, "", {2000ms}},
      {"at most maxAttempts", "GET", {{503}, {503}, {503}, {503}, {200}}, 4, "request failed (503): busy",
       {50ms, 100ms, 200ms}},
      {"a 500 is final", "GET", {{500}, {200}}, 1, "request failed (500): busy", {}},
      {"a 404 is final", "GET", {{404}, {200}}, 1, "request failed (404): busy", {}},
      {"a certificate failure is final", "GET", {{badCert}, {200}}, 1, "SSL certificate problem", {}},
      {"a POST answered 503 is not repeated", "POST", {{503}, {200}}, 1, "request failed (503): busy", {}},
      {"a POST cut by a reset is not repeated", "POST", {{reset}, {200}}, 1, "Connection reset by peer", {}},
      {"a PATCH answered 429 is not repeated", "PATCH", {{429, "1"}, {200}}, 1, "request failed (429): busy", {}},
      {"a POST whose connection was refused is", "POST", {{refused}, {200}}, 2, "", {50ms}},
      {"a Retry-After past the budget ends it", "GET", {{503, "90"}, {200}}, 1, "request failed (503): busy", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The test keeps its own share of the transport, so that sent can still be read after the
    // options have been moved into the client.
    auto script = std::make_shared<ScriptTransport>(c.steps);
    std::vector<milliseconds> pauses;
    std::vector<std::string> lines;
    ClientOptions o;
    o.vars.Set("QUORVEL_API_URL", "http://api.test");
    o.vars.Set("HOME", "/nonexistent-home");
    o.transport = script;
    o.retry.maxAttempts = 4;
    o.retry.baseDelay = 100ms;
    o.retry.maxDelay = 1000ms;
    // This cap is above the 90 s of the last row, so that wait is not shortened; the row ends
    // because of a separate limit, which this test leaves at its default.
    o.retry.maxRetryAfter = 120000ms;
    o.retry.random = [] { return 0.5; };
    o.retry.sleep = [&](const Context&, milliseconds d) { pauses.push_back(d); };
    o.retry.notify = [&](const std::string& line) { lines.push_back(line); };
    Client client = Client::New(std::move(o));
    Error e = c.method == "GET"
                  ? client.Get(Context::Background(), "/jobs/1?sig=secret")
                  : client.doJSON(Context::Background(), c.method, "/jobs/1?sig=secret", nullptr, nullptr);
    EXPECT_EQ(script->sent.size(), c.wantSent);
    EXPECT_EQ(e ? e.text() : "", c.wantErr);
    EXPECT_EQ(pauses, c.wantPauses);
    // This must be an ASSERT: the loop indexes wantPauses by line, and a surplus line would read
    // past its end.
    ASSERT_EQ(lines.size(), c.wantPauses.size());
    for (size_t i = 0; i < lines.size(); i++) {
      // One line per retry, naming what failed and the pause, never the query.
      EXPECT_EQ(lines[i].rfind("quorvel: " + c.method + " http://api.test/jobs/1: ", 0), 0u) << lines[i];
      // The number names the try about to be made, so the first line, at i = 0, says "attempt 2 of
      // 4".
      EXPECT_NE(lines[i].find("; retrying in " + DelayText(c.wantPauses[i]) + " (attempt " + std::to_string(i + 2) +
                              " of 4)"),
                std::string::npos)
          << lines[i];
      EXPECT_EQ(lines[i].find("secret"), std::string::npos) << lines[i];
    }
  }
}

TEST(RetryPolicy, StopsAtTheContextsDeadline) {
  // A Retry-After of 5 s does not fit in a deadline 1 s away.
  auto script = std::make_shared<ScriptTransport>(std::vector<Step>{{503, "5"}, {200}});
  std::vector<milliseconds> pauses;
  ClientOptions o;
  o.vars.Set("QUORVEL_API_URL", "http://api.test");
  o.vars.Set("HOME", "/nonexistent-home");
  o.transport = script;
  o.retry.sleep = [&](const Context&, milliseconds d) { pauses.push_back(d); };
  o.retry.notify = [](const std::string&) {};
  Client client = Client::New(std::move(o));
  // The pause is weighed against the deadline before it starts: sleep is never called, and the
  // caller gets the server's 503 rather than a deadline error.
  Error e = client.Get(Context::Background().WithTimeout(1s), "/jobs/1");
  EXPECT_EQ(e.text(), "request failed (503): busy");
  EXPECT_EQ(script->sent.size(), 1u);
  EXPECT_TRUE(pauses.empty());
  // The same within a deadline that has room for the pause.
  script = std::make_shared<ScriptTransport>(std::vector<Step>{{503, "5"}, {200}});
  ClientOptions roomy;
  roomy.vars = client.Vars();
  roomy.transport = script;
  roomy.retry.sleep = [&](const Context&, milliseconds d) { pauses.push_back(d); };
  roomy.retry.notify = [](const std::string&) {};
  EXPECT_FALSE(Client::New(std::move(roomy)).Get(Context::Background().WithTimeout(10s), "/jobs/1"));
  EXPECT_EQ(script->sent.size(), 2u);
  // The full 5 s also depends on the default maxRetryAfter, which this test does not set; a
  // default below 5 s would shorten the pause.
  EXPECT_EQ(pauses, std::vector<milliseconds>{5000ms});
}

// A command's retry reaches its error stream and, where the run has a
// progress receiver (the server mode), that receiver too.
TEST(RetryLine, ReachesTheErrorStreamAndTheProgressReceiver) {
  auto http = std::make_shared<qvunit::FakeTransport>();
  const std::string path = "/workspaces/ws-test/multimedia/generations/job-1";
  http->Register("GET", path, qvunit::JSONAnswer(503, R"({"error":"busy"})"));
  http->Register("GET", path, qvunit::JSONAnswer(200, R"({"status":"succeeded"})"));
  qvunit::InProcess p(http);
  std::vector<std::string> progress;
  p.factory().OnProgress = [&](const std::string& text) { progress.push_back(text); };
  ASSERT_EQ(p.Run({"job", "status", "job-1"}), 0) << p.out() << p.err();
  const std::string err = p.err();
  ASSERT_EQ(progress.size(), 1u);
  // Jitter is not pinned in this run, so the comparison stops just before the length of the pause.
  EXPECT_EQ(
      progress[0].rfind("quorvel: GET " + std::string(qvunit::InProcess::kFakeAPI) + path + ": 503; retrying in ", 0),
      0u)
      << progress[0];
  EXPECT_EQ(err, progress[0] + "\n");
  http->Verify();
}

// ---- on the wire --------------------------------------------------------------

class OnTheWire : public ::testing::Test {
 protected:
  void TearDown() override { CloseIdleConnections(); }
  // No transport is set, so requests go over real sockets. Only the pause is stubbed out, and
  // lines_ gathers the announcements of every client a test makes.
  Client client(const std::string& url) {
    ClientOptions o;
    o.vars.Set("QUORVEL_API_URL", url);
    o.vars.Set("HOME", home_.path());
    o.retry.sleep = [](const Context&, milliseconds) {};
    o.retry.notify = [this](const std::string& line) { lines_.push_back(line); };
    return Client::New(std::move(o));
  }
  qvunit::TempDir home_;
  std::vector<std::string> lines_;
};

// The server reads the whole request that changes state and then resets the
// connection (or answers 503): it arrives once, on a connection that was
// kept from an earlier request or on a fresh one, and the call fails.
TEST_F(OnTheWire, AStateChangingRequestArrivesOnce) {
  for (const std::string method : {"POST", "PATCH"}) {
    for (const std::string how : {"reset on a kept connection", "reset on a fresh connection", "503"}) {
      SCOPED_TRACE(method + ", " + how);
      RawServer server([&](const RawRequest& r) {
        if (r.target == "/warm") return RawReply(200, "{}");
        if (how == "503") return RawReply(503, R"({"error":"busy"})");
        return RawAnswer{RawAnswer::Reset, ""};
      });
      Client c = client(server.url());
      const bool warm = how == "reset on a kept connection";
      if (warm) {
        // The answered request leaves an open connection behind for the next one to use. That case
        // is tested apart because a repetition there could come from below the retry policy,
        // without a line.
        ASSERT_FALSE(c.Get(Context::Background(), "/warm"));
      }
      output::Json body = output::Json::object();
      body["prompt"] = "a fox";
      Error e = c.doJSON(Context::Background(), method, "/act", &body, nullptr);
      EXPECT_TRUE(e) << "the call fails";
      // Counting at the server catches a repetition made by any layer, including one that the
      // client does not announce.
      EXPECT_EQ(server.count("/act"), 1u);
      EXPECT_TRUE(lines_.empty());
      // Kept connections outlive the client object, so they are dropped here to let the next round
      // start without any.
      CloseIdleConnections();
    }
  }
}

// The token refresh is a POST too: reset after it was read, it is not sent
// again, and the caller sees the 401.
TEST_F(OnTheWire, ARefreshCutAfterItWasReadIsNotSentAgain) {
  RawServer server([&](const RawRequest& r) {
    if (r.target == "/auth/refresh") return RawAnswer{RawAnswer::Reset, ""};
    return RawReply(401, R"({"error":"expired"})");
  });
  std::filesystem::create_directories(home_.path() + "/.quorvel");
  // The stored token gives the client something to refresh. The temporary stream closes at the end
  // of this statement, so the file is complete before the client is made.
  std::ofstream(home_.path() + "/.quorvel/config.json")
      << R"({"current_env":"default","environments":{"default":{"api_base_url":")" << server.url()
      << R"(","token":"old"}},"workspace_id":"ws"})";
  Client c = client(server.url());
  Error e = c.Get(Context::Background(), "/users/profile");
  EXPECT_EQ(e.text(), "request failed (401)");
  EXPECT_EQ(server.count("/auth/refresh"), 1u);
  // With no new token there is nothing to repeat the read with, so the profile is requested just
  // once.
  EXPECT_EQ(server.count("/users/profile"), 1u);
}

// A read is repeated after a reset, on a kept connection and on a fresh
// one.
TEST_F(OnTheWire, AReadIsRepeatedAfterAReset) {
  for (const bool warm : {true, false}) {
    SCOPED_TRACE(warm ? "kept connection" : "fresh connection");
    int reads = 0;
    RawServer server([&](const RawRequest& r) {
      if (r.target == "/warm") return RawReply(200, "{}");
      // Only /read reaches this counter, since /warm is answered above; the first read is cut and
      // the second succeeds in both rounds.
      if (++reads == 1) return RawAnswer{RawAnswer::Reset, ""};
      return RawReply(200, R"({"ok":true})");
    });
    Client c = client(server.url());
    if (warm) {
      ASSERT_FALSE(c.Get(Context::Background(), "/warm"));
    }
    nlohmann::json out;
    ASSERT_FALSE(c.Get(Context::Background(), "/read", &out));
    EXPECT_EQ(out["ok"], true);
    EXPECT_EQ(server.count("/read"), 2u);
    // On a fresh connection the repetition is ours, and announced.
    if (!warm) {
      EXPECT_EQ(lines_.size(), 1u);
    }
    CloseIdleConnections();
  }
}

}  // namespace
}  // namespace quorvel::api
