// The API client against real HTTP servers on 127.0.0.1 (cpp-httplib in the
// test process): base URL choice, headers on the wire, answers and service
// errors, the token refresh and what the configuration file holds after it,
// redirects and the bearer token, request logging, time limits, streams,
// downloads and uploads.
#include <fcntl.h>
#include <httplib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/constants.h"
#include "api/filesink.h"
#include "util/env.h"

namespace quorvel::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace quorvel::env;

// A request as the server saw it.
struct Seen {
  // LocalServer fills this struct by position with a braced list (method, target, empty body,
  // headers, port), so a change in the order of the fields has to be made there too.
  std::string method;
  std::string target;  // raw path and query
  std::string body;
  // httplib keeps headers in a multimap that compares names without regard to case, so a lookup
  // for "Content-Type" also finds "content-type".
  httplib::Headers headers;
  // The client's end of the connection. It pairs a body with its recorded request, and two
  // requests with the same port show that one connection carried both.
  int remotePort = 0;
  // A missing header and an empty one both read as "" here; checks that a header was not sent at
  // all use has() instead.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
};

// An HTTP server on 127.0.0.1 that records every request. Routes are set up
// before it starts.
class LocalServer {
 public:
  // Handlers and routes are installed first, then the port is bound, and only then does the
  // listening thread start. The routes callback therefore runs while port_ is still 0: a route
  // that needs the port or the release flag must keep the LocalServer reference and ask it when a
  // request arrives, as the "/other-host" route does with self.port().
  explicit LocalServer(const std::function<void(httplib::Server&, LocalServer&)>& routes = {}) {
    // Requests are recorded as they arrive (so a held one counts at once);
    // the body is added after the handler, before the answer goes out.
    svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      // Handlers run on httplib's worker threads while the test thread may be calling seen(), so
      // access to seen_ goes through this lock.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({req.method, req.target, "", req.headers, req.remote_port});
      // Unhandled tells httplib to go on to the routes; Handled would end the request here with no
      // route run.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    svr_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(mu_);
      // The search runs from the newest record back because one kept-alive connection can ask for
      // the same target more than once, as a request repeated after a token refresh does. The
      // newest match on that port is the request being answered; a forward search would put the
      // body on an earlier one.
      for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
        if (it->remotePort == req.remote_port && it->target == req.target) {
          it->body = req.body;
          break;
        }
      }
    });
    if (routes) routes(svr_, *this);
    // The system picks a free port, so test processes running side by side do not collide. Binding
    // on this thread means port_ is final before the listening thread exists.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LocalServer() {
    // Close the client's kept-alive connections, or the server would wait
    // for them to time out.
    CloseIdleConnections();
    // This must come before stop() and join(): a handler sitting in hold() leaves its loop only
    // when the flag is set, and the listening thread cannot finish while a worker is still inside
    // a handler.
    released_ = true;
    svr_.stop();
    thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so a test can index it while the server goes on
  // recording. A copy kept in a variable does not grow; later requests need a new call.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  // Blocks a handler until the server is being stopped.
  void hold() {
    while (!released_) std::this_thread::sleep_for(5ms);
  }
  // For content providers, which httplib calls again and again and which can poll this flag
  // between calls instead of blocking in hold().
  bool released() const { return released_; }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Set by the test thread in the destructor and read by handler threads without the mutex, hence
  // atomic.
  std::atomic<bool> released_{false};
};

// Each test's client has an environment of its own: a private HOME and
// whatever the test sets, nothing of the test process's.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setEnv("HOME", root_);
  }
  void TearDown() override {
    // Let the servers stop without waiting for kept-alive connections.
    CloseIdleConnections();
    std::filesystem::remove_all(root_);
  }

  // nullopt removes the variable, while "" leaves it set but empty. The tests rely on the
  // difference, for example to show that an empty address variable is passed over.
  void setEnv(const std::string& name, const std::optional<std::string>& value) {
    if (value) vars_.Set(name, *value);
    else vars_.Unset(name);
  }

  std::string configPath() const { return root_ + "/.quorvel/config.json"; }
  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(root_ + "/.quorvel");
    std::ofstream(configPath()) << text;
  }
  json readConfig() const {
    std::ifstream f(configPath());
    return json::parse(f);
  }
  // A configuration whose current environment "staging" talks to `apiURL`.
  void writeStagingConfig(const std::string& apiURL, const std::string& token) {
    setEnv(kEnvEnv, "staging");
    // "other" and "workspace_id" are bystanders: a refresh that saves a new token into "staging"
    // must leave them as they are. "expires_at" starts at 1 and "refresh_until" is absent, so the
    // 111 and 222 of the refresh answer show up as changes.
    json cfg = {
        {"current_env", "staging"},
        {"environments",
         {{"staging", {{"api_base_url", apiURL}, {"app_url", "http://app.test"}, {"token", token}, {"expires_at", 1}}},
          {"other", {{"api_base_url", "http://other.test"}, {"app_url", "http://app.test"}, {"token", "keep-me"}}}}},
        {"workspace_id", "ws1"}};
    writeConfig(cfg.dump());
  }

  // Variables have to be set before this call, since vars_ is handed over here. The log sink holds
  // a pointer to the fixture and appends to log_, so a client must not outlive its test, and a
  // test that makes several clients has to clear log_ itself.
  Client client(ClientOptions opts = {}) {
    opts.vars = vars_;
    opts.logSink = [this](std::string_view line) { log_ += line; };
    return Client::New(std::move(opts));
  }

  std::string root_;
  std::string log_;
  quorvel::env::Vars vars_;
  Context ctx_;
};

// ---- Base URL -----------------------------------------------------------------------

TEST_F(ApiClientTest, BaseURLPrecedence) {
  struct Case {
    std::optional<std::string> apiURL, apiBaseURL, config;
    std::string want;
  };
  const std::string staging =
      R"({"environments":{"staging":{"api_base_url":"http://from-config:1","app_url":"http://a"}}})";
  std::vector<Case> cases = {
      {"http://first:1///", "http://second:2", staging, "http://first:1"},
      {"", "http://second:2/", staging, "http://second:2"},
      {std::nullopt, std::nullopt, staging, "http://from-config:1"},
      {std::nullopt, std::nullopt, std::string("{broken"), "http://localhost:8080"},
      {std::nullopt, std::nullopt, std::nullopt, "http://localhost:8080"},
      {"http://h/api/v1/", std::nullopt, std::nullopt, "http://h/api/v1"},
  };
  setEnv(kEnvEnv, "staging");
  for (const auto& c : cases) {
    setEnv(kEnvAPIURL, c.apiURL);
    setEnv(kEnvAPIBaseURL, c.apiBaseURL);
    // Removes what the previous case wrote, so a case without a config really runs without a file.
    std::filesystem::remove_all(root_ + "/.quorvel");
    if (c.config) writeConfig(*c.config);
    EXPECT_EQ(client().BaseURL(), c.want);
  }
}

TEST_F(ApiClientTest, PathsReplaceTheBasePathAndReachTheFirstVariable) {
  LocalServer api([](httplib::Server& s, LocalServer&) {
    s.Get("/users/profile", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"email":"a@b.c"})", "application/json");
    });
  });
  // A second live server behind the lower-ranked variable: if the client ever fell back to it, the
  // request would be recorded there instead of failing unnoticed.
  LocalServer decoy;
  // The base carries a path on purpose. A request path that starts with a slash replaces it when
  // the two are resolved, so the server sees "/users/profile" and not "/api/v1/users/profile",
  // though BaseURL() still reports the path.
  setEnv(kEnvAPIURL, api.url() + "/api/v1/");
  setEnv(kEnvAPIBaseURL, decoy.url());
  auto c = client();
  EXPECT_EQ(c.BaseURL(), api.url() + "/api/v1");
  json out;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call is the check
  // that it succeeded. This form is used throughout these tests.
  ASSERT_FALSE(c.Get(ctx_, kUserProfilePath, &out));
  EXPECT_EQ(out["email"], "a@b.c");
  ASSERT_EQ(api.seen().size(), 1u);
  EXPECT_EQ(api.seen()[0].target, "/users/profile");
  EXPECT_TRUE(decoy.seen().empty());
}

// ---- Requests on the wire ----------------------------------------------------------------

TEST_F(ApiClientTest, SendsOnlyAuthorizationAndContentType) {
  LocalServer api([](httplib::Server& s, LocalServer&) {
    auto ok = [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); };
    s.Post("/p", ok);
    s.Get("/g", ok);
  });
  setEnv(kEnvAPIURL, api.url());
  setEnv(kEnvToken, "tok-1");
  auto c = client();
  output::Json body = {{"prompt", "a <b>"}, {"n", 1}};
  ASSERT_FALSE(c.Post(ctx_, "/p", &body));
  ASSERT_FALSE(c.Get(ctx_, "/g"));
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"prompt":"a \u003cb\u003e","n":1})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-1");
  // These are headers that HTTP libraries tend to add by themselves; a new default in the
  // transport would show up here. Content-Type is checked apart, because it belongs to the request
  // with a body and not to the GET.
  for (const auto& s : seen) {
    EXPECT_FALSE(s.has("Accept")) << s.target;
    EXPECT_FALSE(s.has("Expect")) << s.target;
    EXPECT_FALSE(s.has("User-Agent")) << s.target;
  }
  EXPECT_FALSE(seen[1].has("Content-Type"));
  // One connection serves both requests.
  EXPECT_EQ(seen[0].remotePort, seen[1].remotePort);
}

TEST_F(ApiClientTest, IdentifiersStayOneEncodedSegment) {
  LocalServer api;
  setEnv(kEnvAPIURL, api.url());
  // The server has no routes, so it answers 404 with an empty body, which gives the bare "request
  // failed (404)". The identifier's slash, space and question mark must arrive as %2F, %20 and
  // %3F; unescaped, the slash would add a path segment and the question mark would start a query.
  auto err = client().Get(ctx_, GenerationPath("ws", "a/b c?d"));
  EXPECT_EQ(err.text(), "request failed (404)");
  ASSERT_EQ(api.seen().size(), 1u);
  EXPECT_EQ(api.seen()[0].target, "/workspaces/ws/multimedia/generations/a%2Fb%20c%3Fd");
}

TEST_F(ApiClientTest, TokenWithLineBreakIsRefused) {
  LocalServer api;
  setEnv(kEnvAPIURL, api.url());
  // A carriage return and line feed would end the Authorization line and turn the rest of the
  // token into a header of its own. The request has to fail before anything is sent, which the
  // empty record of the server confirms.
  setEnv(kEnvToken, "tok\r\nX-Injected: 1");
  EXPECT_EQ(client().Get(ctx_, "/x").text(), "invalid token: it contains a control character");
  EXPECT_TRUE(api.seen().empty());
}

// ---- Answers ----------------------------------------------------------------------------------

TEST_F(ApiClientTest, SuccessAnswers) {
  LocalServer api([](httplib::Server& s, LocalServer&) {
    s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      // The blank before the object and the word after it are deliberate: decoding takes the first
      // JSON value and does not fail on what follows.
      res.set_content(R"( {"a":1,"unknown":[true]} trailing)", "application/json");
    });
    s.Get("/204", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Get("/304", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    s.Get("/302", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/json", 302); });
    s.Get("/html", [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>hi</p>", "text/html"); });
  });
  setEnv(kEnvAPIURL, api.url());
  auto c = client();
  struct Case {
    std::string path;
    // Whether the caller passes a place for the decoded answer. Without one the body is not
    // parsed, so "/html" and an empty 204 succeed; with one, an empty body is reported as "EOF".
    bool withOut;
    std::string wantErr;  // "" for success
    json wantOut;
  };
  // In the expected values nlohmann reads a braced list of pairs that start with strings as an
  // object, and {true} as the array [true]. The 304 rows show that this status is no service
  // error: it behaves just like the 204.
  std::vector<Case> cases = {
      {"/json", true, "", {{"a", 1}, {"unknown", {true}}}},
      {"/302", true, "", {{"a", 1}, {"unknown", {true}}}},
      {"/204", true, "EOF", nullptr},
      {"/204", false, "", nullptr},
      {"/304", true, "EOF", nullptr},
      {"/304", false, "", nullptr},
      {"/html", false, "", nullptr},
  };
  for (const auto& cs : cases) {
    json out;
    Error err = c.Get(ctx_, cs.path, cs.withOut ? &out : nullptr);
    EXPECT_EQ(err.text(), cs.wantErr) << cs.path;
    if (cs.withOut && cs.wantErr.empty()) {
      EXPECT_EQ(out, cs.wantOut) << cs.path;
    }
  }
  json out;
  Error err = c.Get(ctx_, "/html", &out);
  EXPECT_TRUE(err) << "an answer that is not JSON fails the decode";
}

TEST_F(ApiClientTest, ServiceErrors) {
  struct Case {
    int status;
    std::string body, type;
    // A 402 becomes a billing error only when its "code" is a string; the text is then "message",
    // or "billing: " and the code if there is none. A numeric code leaves an ordinary status
    // error. Those take a non-empty "error" member as their text, else the trimmed body, else the
    // status alone.
    std::string wantText, wantKind;
  };
  // The long rows fix the arithmetic. Of 70000 x's 65536 are shown, so 4464 are cut; the blanks
  // around them count for nothing. In the next row a two-byte character straddles the limit: it is
  // dropped whole, so the cut is its 2 bytes and the 5 y's, 7 in all. A body of exactly kKept
  // bytes reports 4 cut and one byte more reports 5, so the count comes from the full length and
  // not from the part kept in memory.
  std::vector<Case> cases = {
      {404, "", "text/plain", "request failed (404)", kHTTPStatusKind},
      {402, R"({"code":"concurrency_limit_reached","message":"Too many generations running","limit":3})",
       "application/json", "Too many generations running", kBillingKind},
      {402, R"({"code":"insufficient_credits"})", "application/json", "billing: insufficient_credits", kBillingKind},
      {402, R"({"error":"Payment required"})", "application/json", "request failed (402): Payment required",
       kHTTPStatusKind},
      {402, R"({"code":5,"message":"x"})", "application/json", R"(request failed (402): {"code":5,"message":"x"})",
       kHTTPStatusKind},
      {500, "\n  <html><body>Oops</body></html>\r\n", "text/html",
       "request failed (500): <html><body>Oops</body></html>", kHTTPStatusKind},
      {400, R"({"error":"prompt is required"})", "application/json", "request failed (400): prompt is required",
       kHTTPStatusKind},
      {400, R"({"error":""})", "application/json", R"(request failed (400): {"error":""})", kHTTPStatusKind},
      {503, " \n\t ", "text/plain", "request failed (503)", kHTTPStatusKind},
      // Bodies longer than what is kept of them: the message counts every
      // byte of the trimmed text that it leaves out.
      {500, "  " + std::string(70000, 'x') + " \r\n", "text/plain",
       "request failed (500): " + std::string(kMaxErrorText, 'x') + " ... [4464 more bytes cut]", kHTTPStatusKind},
      {500, std::string(kMaxErrorText - 1, 'x') + "\xc3\xa9" + std::string(5, 'y'), "text/plain",
       "request failed (500): " + std::string(kMaxErrorText - 1, 'x') + " ... [7 more bytes cut]", kHTTPStatusKind},
      {500, std::string(ErrorBody::kKept, 'k'), "text/plain",
       "request failed (500): " + std::string(kMaxErrorText, 'k') + " ... [4 more bytes cut]", kHTTPStatusKind},
      {500, std::string(ErrorBody::kKept + 1, 'k'), "text/plain",
       "request failed (500): " + std::string(kMaxErrorText, 'k') + " ... [5 more bytes cut]", kHTTPStatusKind},
      {500, "e" + std::string(3 << 20, ' '), "text/plain", "request failed (500): e", kHTTPStatusKind},
      {500, std::string(3 << 20, '\n'), "text/plain", "request failed (500)", kHTTPStatusKind},
  };
  // The route reads this index and the table by reference. The loop moves on only after Get has
  // returned, so a request is answered from the case under test. Both are declared before the
  // server because it is destroyed first and its handlers may use them until then.
  size_t next = 0;
  LocalServer api([&](httplib::Server& s, LocalServer&) {
    s.Get("/e", [&](const httplib::Request&, httplib::Response& res) {
      const Case& c = cases[next];
      res.status = c.status;
      if (!c.body.empty()) res.set_content(c.body, c.type.c_str());
    });
  });
  setEnv(kEnvAPIURL, api.url());
  auto c = client();
  for (; next < cases.size(); next++) {
    const Case& cs = cases[next];
    json out;
    Error err = c.Get(ctx_, "/e", &out);
    EXPECT_EQ(err.text(), cs.wantText) << cs.status << " " << cs.body;
    EXPECT_EQ(err.kind(), cs.wantKind) << cs.status << " " << cs.body;
    // The "status" field is checked for plain status errors only; billing errors are told apart by
    // their kind.
    if (cs.wantKind == kHTTPStatusKind) {
      EXPECT_EQ(err.Field("status"), std::to_string(cs.status));
    }
  }
}

// An error body keeps only its start, whatever arrives after it, and
// counts every byte and the blanks at its end across chunks.
TEST(ErrorBodyTest, KeepsTheStartAndCountsTheRest) {
  ErrorBody b;
  const std::string chunk(1 << 20, 'z');
  for (int i = 0; i < 3; i++) b.Append(chunk);
  // The blanks at the end are the space and line feed here and the tab of the next chunk, 3
  // together, although they come in two pieces. The total is 3 * 1048576 + 5 + 1 = 3145734 bytes,
  // long after the kept part has stopped growing.
  b.Append("end \n");
  b.Append("\t");
  EXPECT_EQ(b.kept.size(), ErrorBody::kKept);
  EXPECT_EQ(b.total, (3u << 20) + 6);
  EXPECT_EQ(b.trailingBlanks, 3u);
  // Any other byte after the blanks means they were not at the end after all, so the count starts
  // again from zero.
  b.Append("x");
  EXPECT_EQ(b.trailingBlanks, 0u);
  b.Clear();
  EXPECT_EQ(b.total, 0u);
  EXPECT_TRUE(b.kept.empty());
}

// A JSON answer of success is read into memory up to a generous limit; one
// byte more stops the request with a clear error.
TEST_F(ApiClientTest, SuccessAnswersLargerThanTheLimitAreRefused) {
  LocalServer api([](httplib::Server& s, LocalServer&) {
    s.Get("/at", [](const httplib::Request&, httplib::Response& res) {
      // The two quotes count towards the limit: kMaxJSONAnswer - 2 letters make a body of exactly
      // kMaxJSONAnswer bytes, and the "/over" route sends one letter more.
      res.set_content("\"" + std::string(kMaxJSONAnswer - 2, 'a') + "\"", "application/json");
    });
    s.Get("/over", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("\"" + std::string(kMaxJSONAnswer - 1, 'a') + "\"", "application/json");
    });
  });
  setEnv(kEnvAPIURL, api.url());
  auto c = client();
  json out;
  Error at = c.Get(ctx_, "/at", &out);
  EXPECT_FALSE(at) << at.text();
  EXPECT_EQ(out.get_ref<const std::string&>().size(), kMaxJSONAnswer - 2);
  // Cleared so that the last check can tell that a refused answer leaves the caller's value
  // untouched; otherwise the string from "/at" would still be in it.
  out = nullptr;
  Error over = c.Get(ctx_, "/over", &out);
  EXPECT_EQ(over.text(), kAnswerTooLargeText);
  EXPECT_TRUE(out.is_null());
}

TEST_F(ApiClientTest, BillingErrorSurvivesWrapping) {
  LocalServer api([](httplib::Server& s, LocalServer&) {
    s.Post("/generate", [](const httplib::Request&, httplib::Response& res) {
      res.status = 402;
      res.set_content(R"({"code":"concurrency_limit_reached","message":"Too many"})", "application/json");
    });
  });
  setEnv(kEnvAPIURL, api.url());
  output::Json body = {{"model", "m"}};
  // Each Wrap puts its text in front, so the last one comes first in the message. Kind and fields
  // must pass through both, since callers recognise a billing error by them and not by its text.
  Error err = client().Post(ctx_, "/generate", &body).Wrap("failed to start").Wrap("image");
  EXPECT_EQ(err.text(), "image: failed to start: Too many");
  EXPECT_TRUE(IsBillingError(err));
  EXPECT_EQ(err.Field("code"), "concurrency_limit_reached");
  EXPECT_EQ(err.Field("message"), "Too many");
}

// ---- Token refresh ------------------------------------------------------------------------

// A service whose /data accepts only "Bearer new" (none when !acceptNew) and
// whose refresh turns "Bearer old" into "new" (when refreshOK).
void refreshingService(httplib::Server& s, bool refreshOK, bool acceptNew = true) {
  // The flags are captured by value: the handlers run long after this function has returned and
  // its parameters are gone.
  s.Get("/data", [acceptNew](const httplib::Request& req, httplib::Response& res) {
    if (acceptNew && req.get_header_value("Authorization") == "Bearer new") {
      res.set_content(R"({"v":1})", "application/json");
    } else {
      res.status = 401;
      // This text is here to be looked for: when the refresh fails, the caller's error must be the
      // bare 401 and not mention "token expired".
      res.set_content(R"({"error":"token expired"})", "application/json");
    }
  });
  s.Post(kAuthRefreshPath, [refreshOK](const httplib::Request& req, httplib::Response& res) {
    if (!refreshOK || req.get_header_value("Authorization") != "Bearer old") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"success":true,"token":"new","expires_at":111,"refresh_until":222})", "application/json");
  });
}

TEST_F(ApiClientTest, RefreshAndRepeatSavesTheNewToken) {
  LocalServer api([](httplib::Server& s, LocalServer&) { refreshingService(s, true); });
  // No address or token variable is set, so both come from the file's "staging" environment. That
  // is what allows the refreshed token to be written back there.
  writeStagingConfig(api.url(), "old");
  setEnv(kEnvLogRequests, "1");
  auto c = client();
  json out;
  Error err = c.Get(ctx_, "/data", &out);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(out["v"], 1);

  auto seen = api.seen();
  // One call makes three requests: the first is refused with the old token, the refresh is sent
  // with that same old token, and the repeat carries the new one.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/data");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer old");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/auth/refresh");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer old");
  EXPECT_FALSE(seen[1].has("Content-Type"));
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer new");

  json cfg = readConfig();
  const json& staging = cfg["environments"]["staging"];
  EXPECT_EQ(staging["token"], "new");
  EXPECT_EQ(staging["expires_at"], 111);
  EXPECT_EQ(staging["refresh_until"], 222);
  EXPECT_EQ(staging["api_base_url"], api.url());
  EXPECT_EQ(cfg["environments"]["other"]["token"], "keep-me");
  EXPECT_EQ(cfg["workspace_id"], "ws1");

  // Each attempt is logged; the refresh is not.
  std::string line = "[quorvel] request: GET " + api.url() + "/data\n";
  EXPECT_EQ(log_, line + line);
}

// A token from a variable is refreshed for this client only: the repeat and
// later requests send the new token, and the file (whose environment may be
// another service altogether) is left as it was.
TEST_F(ApiClientTest, RefreshedVariableTokenServesTheClientAndIsNeverSaved) {
  for (const char* var : {kEnvToken, kEnvCLIToken}) {
    SCOPED_TRACE(var);
    // Made anew in each pass, so the request counts and the indexes below start from zero for the
    // second variable as well.
    LocalServer api([](httplib::Server& s, LocalServer&) { refreshingService(s, true); });
    writeStagingConfig("http://prod.test", "file-token");
    // Compared as parsed and dumped JSON, so the check is about the content of the file and not
    // its layout.
    const std::string before = readConfig().dump();
    setEnv(kEnvAPIURL, api.url());
    setEnv(var, "old");
    auto c = client();
    json out;
    Error err = c.Get(ctx_, "/data", &out);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(out["v"], 1);
    // The copy is made after the refresh and must carry the new token with it. Its request is then
    // the fourth: refused, refresh, repeat, copy. With the old token there would be another
    // refusal and refresh, and the count would be 6.
    Client copy = c;
    ASSERT_FALSE(copy.Get(ctx_, "/data", &out));
    auto seen = api.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].target, "/auth/refresh");
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer new");
    EXPECT_EQ(seen[3].header("Authorization"), "Bearer new") << "no second refresh";
    EXPECT_EQ(readConfig().dump(), before);
    // A new client starts from the variable again.
    auto fresh = client();
    ASSERT_FALSE(fresh.Get(ctx_, "/data", &out));
    EXPECT_EQ(api.seen()[4].header("Authorization"), "Bearer old");
    // Without this the first variable would still hold its token during the pass meant for the
    // second.
    setEnv(var, std::nullopt);
  }
}

TEST_F(ApiClientTest, RefreshedVariableTokenWithAControlCharacterIsNotTaken) {
  LocalServer api([](httplib::Server& s, LocalServer&) {
    s.Get("/data", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
    s.Post("/auth/refresh", [](const httplib::Request&, httplib::Response& res) {
      // In a raw string the escape reaches the client as JSON text, and decoding turns it into the
      // byte 1 inside the token. The refresh itself succeeds; it is the token that cannot go into
      // a header.
      res.set_content(R"({"token":"new\u0001x","expires_at":5,"refresh_until":6})", "application/json");
    });
  });
  setEnv(kEnvAPIURL, api.url());
  setEnv(kEnvToken, "old");
  auto c = client();
  EXPECT_EQ(c.Get(ctx_, "/data").text(), "request failed (401)");
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 2u) << "the request is not repeated with a token that cannot be sent";
  EXPECT_EQ(seen[1].target, "/auth/refresh");
  EXPECT_EQ(c.Get(ctx_, "/data").text(), "request failed (401)");
  seen = api.seen();
  // Only a lower bound, because the second call may try the refresh again. What matters is that
  // the third request still carries the old token.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer old");
}

TEST_F(ApiClientTest, RefusedRefreshLeaves401WithoutItsBody) {
  LocalServer api([](httplib::Server& s, LocalServer&) { refreshingService(s, false); });
  writeStagingConfig(api.url(), "old");
  auto c = client();
  Error err = c.Get(ctx_, "/data");
  EXPECT_EQ(err.text(), "request failed (401)");
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/auth/refresh");
  EXPECT_EQ(readConfig()["environments"]["staging"]["token"], "old");

  // The stream path: the sink sees the 401 once, with no body.
  std::vector<int> heads;
  std::string body;
  // The first callback gets the status and headers of the answer, the second the pieces of its
  // body; an Error returned from either would stop the transfer.
  CallbackSink sink([&](const RawResponse& r) { heads.push_back(r.status); return Error(); },
                    [&](std::string_view chunk) { body.append(chunk); return Error(); });
  auto raw = c.GetRaw(ctx_, "/data", sink);
  // GetRaw reports whether the exchange worked, not whether the service agreed: a 401 is still
  // ok() and the caller has to look at the status.
  ASSERT_TRUE(raw.ok()) << raw.err.text();
  EXPECT_EQ(raw.value.status, 401);
  EXPECT_EQ(heads, std::vector<int>{401});
  EXPECT_EQ(body, "");
}

TEST_F(ApiClientTest, OneRefreshCycleWhenTheNewTokenIsRefusedToo) {
  // The refresh succeeds, but "/data" refuses the new token as well. The client must stop after
  // one cycle, or it would go round for as long as the service answers 401. The new token is saved
  // all the same, since it was validly issued.
  LocalServer api([](httplib::Server& s, LocalServer&) { refreshingService(s, true, false); });
  writeStagingConfig(api.url(), "old");
  Error err = client().Get(ctx_, "/data");
  EXPECT_EQ(err.text(), "request failed (401)");
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/data");
  EXPECT_EQ(seen[1].target, "/auth/refresh");
  EXPECT_EQ(seen[2].target, "/data");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer new");
  EXPECT_EQ(readConfig()["environments"]["staging"]["token"], "new");
}

TEST_F(ApiClientTest, NoTokenMeansNoRefreshRequest) {
  LocalServer api([](httplib::Server& s, LocalServer&) { refreshingService(s, true); });
  // Only the address is set. With no token there is nothing to present to the refresh path, so the
  // 401 is final after a single request.
  setEnv(kEnvAPIURL, api.url());
  EXPECT_EQ(client().Get(ctx_, "/data").text(), "request failed (401)");
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has("Authorization"));
}

TEST_F(ApiClientTest, StreamRefreshShowsOnlyTheRepeatedAnswer) {
  LocalServer api([](httplib::Server& s, LocalServer&) {
    refreshingService(s, true);
    s.Get("/asset", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") == "Bearer new") {
        res.set_content("PNGDATA", "image/png");
      } else {
        res.status = 401;
        res.set_content("expired", "text/plain");
      }
    });
  });
  writeStagingConfig(api.url(), "old");
  std::vector<RawResponse> heads;
  std::string body;
  CallbackSink sink([&](const RawResponse& r) { heads.push_back(r); return Error(); },
                    [&](std::string_view chunk) { body.append(chunk); return Error(); });
  // The sink must not learn of the refused attempt, so the client has to settle the refresh before
  // it passes on a head. If the first answer leaked through, there would be two heads and the body
  // would read "expiredPNGDATA".
  auto raw = client().GetRaw(ctx_, "/asset", sink);
  ASSERT_TRUE(raw.ok()) << raw.err.text();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].status, 200);
  EXPECT_EQ(heads[0].contentType, "image/png");
  EXPECT_EQ(body, "PNGDATA");
}

// ---- Redirects and the bearer token --------------------------------------------------------

TEST_F(ApiClientTest, TokenStaysOnTheAPIOrigin) {
  // Declared before the API server because a route there builds its redirect from this server's
  // address; it is also destroyed after it.
  LocalServer other([](httplib::Server& s, LocalServer&) {
    s.Get("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  });
  LocalServer api([&](httplib::Server& s, LocalServer& self) {
    s.Get("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    s.Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 302); });
    s.Get("/other-port", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other.url() + "/final", 307);
    });
    s.Get("/other-host", [&self](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(self.port()) + "/final", 302);
    });
  });
  setEnv(kEnvAPIURL, api.url());
  setEnv(kEnvToken, "secret");
  auto c = client();

  // Same origin: the token follows the redirect.
  ASSERT_FALSE(c.Get(ctx_, "/same"));
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, "/final");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer secret");

  // From the API host to another port on 127.0.0.1: dropped.
  ASSERT_FALSE(c.Get(ctx_, "/other-port"));
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_FALSE(other.seen()[0].has("Authorization"));

  // To another host name of the same server: dropped.
  ASSERT_FALSE(c.Get(ctx_, "/other-host"));
  seen = api.seen();
  // The API server has by now seen "/same", "/final", "/other-port", "/other-host" and "/final"
  // again, so the last redirect is the pair at 3 and 4.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[3].target, "/other-host");
  EXPECT_EQ(seen[4].target, "/final");
  EXPECT_EQ(seen[4].header("Host"), "localhost:" + std::to_string(api.port()));
  EXPECT_FALSE(seen[4].has("Authorization"));

  // Streams of absolute URLs: the token only on the API's origin.
  BufferSink sink;
  ASSERT_TRUE(c.GetRaw(ctx_, other.url() + "/final", sink).ok());
  ASSERT_EQ(other.seen().size(), 2u);
  EXPECT_FALSE(other.seen()[1].has("Authorization"));
  ASSERT_TRUE(c.GetRaw(ctx_, api.url() + "/final", sink).ok());
  EXPECT_EQ(api.seen().back().header("Authorization"), "Bearer secret");

  // The stream reports the URL that answered after redirects.
  BufferSink followed;
  auto raw = c.GetRaw(ctx_, "/other-port", followed);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.value.url, other.url() + "/final");
  EXPECT_EQ(followed.head.status, 200);
  EXPECT_EQ(followed.body, "{}");
}

TEST_F(ApiClientTest, BrokenConfigurationStopsOnlyRequestsThatNeedIt) {
  LocalServer other([](httplib::Server& s, LocalServer&) {
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) { res.set_content("bytes", "text/plain"); });
  });
  LocalServer api;
  // The address comes from a variable, so the broken file matters only for the token. Requests to
  // the API's origin need one and fail before they are sent; a stream from another origin gets no
  // token, so it never depends on the file.
  writeConfig("{not json");
  setEnv(kEnvAPIURL, api.url());
  auto c = client();
  Error err = c.Get(ctx_, "/x");
  EXPECT_TRUE(err.text().starts_with("failed to parse config")) << err.text();
  BufferSink sink;
  EXPECT_TRUE(c.GetRaw(ctx_, "/x", sink).err.text().starts_with("failed to parse config"));
  EXPECT_TRUE(api.seen().empty());
  auto raw = c.GetRaw(ctx_, other.url() + "/file", sink);
  ASSERT_TRUE(raw.ok()) << raw.err.text();
  EXPECT_EQ(sink.body, "bytes");
}

// ---- Request log ---------------------------------------------------------------------------------

TEST_F(ApiClientTest, RequestLogSwitchAndRedaction) {
  LocalServer api([](httplib::Server& s, LocalServer&) {
    s.Post("/gen", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  });
  setEnv(kEnvAPIURL, api.url());
  setEnv(kEnvToken, "bearer-secret");
  output::Json body = {{"model", "m"},
                       {"input",
                        {{"image", "data:image/png;base64,AAAA"},
                         {"refs", {"data:image/jpeg;base64,BBBB"}},
                         {"metadata", {{"turn_token", "turn-secret"}}}}}};
  const std::string want = "[quorvel] request: POST " + api.url() +
                           R"(/gen body={"model":"m","input":{"image":"<base64 len=36>","refs":["<base64 len=27>"],)"
                           R"("metadata":{"turn_token":"<redacted>"}}})"
                           "\n";
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // The value is trimmed and compared without regard to case, which is why " YES\t" and "True"
  // count. Other words such as "on" do not switch the log on.
  std::vector<Case> cases = {{" YES\t", true}, {"1", true}, {"True", true}, {"on", false},
                             {"0", false},     {"", false}, {std::nullopt, false}};
  for (const auto& cs : cases) {
    setEnv(kEnvLogRequests, cs.value);
    // log_ collects output over the whole test, so a line from an earlier case would make the
    // cases with logging off fail.
    log_.clear();
    auto c = client();
    ASSERT_FALSE(c.Post(ctx_, "/gen", &body));
    EXPECT_EQ(log_, cs.on ? want : "") << (cs.value ? *cs.value : "(unset)");
  }
  EXPECT_EQ(log_.find("bearer-secret"), std::string::npos);
}

// ---- Time limits ---------------------------------------------------------------------------------

TEST_F(ApiClientTest, DeadlineCutsRequestsUnderWay) {
  LocalServer api([](httplib::Server& s, LocalServer& self) {
    s.Get("/slow", [&self](const httplib::Request&, httplib::Response& res) {
      // Keeps the request open until the server is torn down, so nothing but the client's own
      // deadline can end the call.
      self.hold();
      res.set_content("{}", "application/json");
    });
  });
  setEnv(kEnvAPIURL, api.url());
  auto c = client();
  // The 200 ms run from this point, not from each request. After the first call the context is
  // spent, which is why the stream below gets a new one and why ctx itself can stand for an ended
  // context later.
  Context ctx = Context::Background().WithTimeout(200ms);
  Error err = c.Get(ctx, "/slow");
  EXPECT_EQ(err.kind(), kDeadlineKind);
  EXPECT_EQ(err.text(), "GET " + api.url() + "/slow: context deadline exceeded");

  // Streams have no overall limit of their own, but the deadline cuts them.
  BufferSink sink;
  auto raw = c.GetRaw(Context::Background().WithTimeout(200ms), "/slow", sink);
  EXPECT_EQ(raw.err.kind(), kDeadlineKind);

  // A context that has already ended sends nothing.
  size_t before = api.seen().size();
  EXPECT_EQ(c.Get(ctx, "/slow").kind(), kDeadlineKind);
  auto canceled = Context::Background();
  // Cancellation is a shared flag; setting it before the call gives a context that is already
  // canceled, reported with a kind of its own and not as a missed deadline.
  canceled.cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(c.Get(canceled, "/slow").kind(), kCanceledKind);
  EXPECT_EQ(api.seen().size(), before);
}

TEST_F(ApiClientTest, JSONCallsHaveAnOverallLimit) {
  LocalServer api([](httplib::Server& s, LocalServer& self) {
    s.Get("/slow", [&self](const httplib::Request&, httplib::Response&) { self.hold(); });
  });
  setEnv(kEnvAPIURL, api.url());
  ClientOptions opts;
  // The fixture's context sets no deadline in this test, so it is the client's own limit that ends
  // the call. It has a separate kind, so a caller can tell it from a deadline it set itself.
  opts.jsonTimeLimit = 300ms;
  Error err = client(opts).Get(ctx_, "/slow");
  EXPECT_EQ(err.kind(), kTimeLimitKind);
  EXPECT_EQ(err.text(), "GET " + api.url() + "/slow: request time limit of 300ms exceeded");
}

TEST_F(ApiClientTest, StalledStreamIsCut) {
  // The answer's head arrives, then not one byte more.
  LocalServer api([](httplib::Server& s, LocalServer& self) {
    s.Get("/stall", [&self](const httplib::Request&, httplib::Response& res) {
      // httplib keeps calling the provider as long as it returns true. It returns without writing,
      // so the connection stays open and silent; the short sleep keeps this from spinning, and
      // done() ends the answer once the server is being stopped, or its destructor would hang.
      res.set_chunked_content_provider("video/mp4", [&self](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(10ms);
        if (self.released()) sink.done();
        return true;
      });
    });
  });
  setEnv(kEnvAPIURL, api.url());
  ClientOptions opts;
  // Short enough for a test, and counted from the last data that moved. A stream has no overall
  // limit, so this is what ends a transfer that has gone silent.
  opts.streamStallLimit = 1s;
  BufferSink sink;
  auto raw = client(opts).GetRaw(ctx_, "/stall", sink);
  EXPECT_EQ(raw.err.kind(), kStalledKind);
  EXPECT_EQ(raw.err.text(), "GET " + api.url() + "/stall: transfer stalled: no data moved for 1s");
  EXPECT_EQ(sink.body, "");
}

// ---- Streams, downloads, uploads -------------------------------------------------------------------

TEST_F(ApiClientTest, GetRawStreamsBodyAfterTheHead) {
  const size_t size = 8 << 20;
  LocalServer api([size](httplib::Server& s, LocalServer&) {
    s.Get("/big", [size](const httplib::Request&, httplib::Response& res) {
      // httplib asks again with a growing offset until 8 MiB have been written. A byte is its
      // position modulo 251, and 251 does not divide the 65536-byte piece: the second piece starts
      // with 65536 % 251 = 25, not 0, so lost, repeated or swapped pieces are noticed.
      res.set_content_provider(size, "video/mp4", [](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string chunk(std::min<size_t>(length, 65536), '\0');
        for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>((offset + i) % 251);
        sink.write(chunk.data(), chunk.size());
        return true;
      });
    });
    s.Get("/go", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/big", 301); });
  });
  setEnv(kEnvAPIURL, api.url());
  auto c = client();
  std::vector<std::string> events;
  size_t received = 0, chunks = 0;
  // Turns false if body data comes before the head or a byte does not fit its position. One flag
  // spares an assertion for each of the 8 million bytes.
  bool ordered = true;
  CallbackSink sink(
      [&](const RawResponse& r) {
        events.push_back(std::to_string(r.status) + " " + r.contentType + " " + std::to_string(r.contentLength) + " " +
                         r.url);
        return Error();
      },
      [&](std::string_view chunk) {
        if (events.empty()) ordered = false;
        for (size_t i = 0; i < chunk.size(); i++) {
          if (chunk[i] != static_cast<char>((received + i) % 251)) ordered = false;
        }
        received += chunk.size();
        chunks++;
        return Error();
      });
  auto raw = c.GetRaw(ctx_, "/go", sink);
  ASSERT_TRUE(raw.ok()) << raw.err.text();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "200 video/mp4 " + std::to_string(size) + " " + api.url() + "/big");
  EXPECT_EQ(received, size);
  // More than one piece shows that the body is passed on as it arrives and not gathered in memory
  // first.
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(ordered);

  // An error from the sink stops the transfer and comes back unchanged.
  size_t got = 0;
  // A null head callback is allowed and simply accepts the answer. The refusal comes with the
  // first piece, so the transfer must end well short of the full size.
  CallbackSink refusing(nullptr, [&](std::string_view chunk) {
    got += chunk.size();
    return Error("disk full", "sink");
  });
  raw = c.GetRaw(ctx_, "/big", refusing);
  EXPECT_EQ(raw.err.text(), "disk full");
  EXPECT_EQ(raw.err.kind(), "sink");
  EXPECT_LT(got, size);
}

// Names in a directory, sorted: what a download left there.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, and the callers compare with exact lists.
  std::sort(names.begin(), names.end());
  return names;
}

// A sink whose file goes to dest, counting how often it was opened.
FileSink sinkInto(const std::string& dest, int* opened) {
  // The count goes up before the file is created, so an attempt that fails is counted too. The
  // counter is held by pointer and must live as long as the sink.
  return FileSink([dest, opened](const ResponseHead&) {
    ++*opened;
    return util::PendingFile::Create(dest, util::PendingFile::CreateFailure::File);
  });
}

// Every download's way through the client: GetRaw into a FileSink, the file
// installed when whole; an error answer opens no file and keeps its body.
TEST_F(ApiClientTest, FileSinkSavesBodiesAndKeepsErrorBodies) {
  // 204800 bytes, well beyond what an ErrorBody keeps. The route refers to this string, so it is
  // declared before the server.
  const std::string hugeError(200 * 1024, 'e');
  LocalServer api([&](httplib::Server& s, LocalServer&) {
    // The length 8 is given because the body holds a NUL byte; taken as a C string it would end
    // after "PNG".
    s.Get("/obj.png",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("PNG\0DATA", 8, "image/png"); });
    s.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("  gone\n", "text/plain");
    });
    s.Get("/huge-error", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(hugeError, "text/plain");
    });
  });
  setEnv(kEnvAPIURL, api.url());
  auto c = client();
  const std::string dir = root_ + "/dl";
  std::filesystem::create_directory(dir);

  int opened = 0;
  std::string dest = dir + "/out.png";
  FileSink ok = sinkInto(dest, &opened);
  auto head = c.GetRaw(ctx_, "/obj.png", ok);
  ASSERT_TRUE(head.ok()) << head.err.text();
  ASSERT_NE(ok.file(), nullptr);
  EXPECT_FALSE(ok.CheckComplete());
  ASSERT_FALSE(ok.file()->Install(true));
  std::ifstream f(dest, std::ios::binary);
  std::stringstream content;
  content << f.rdbuf();
  EXPECT_EQ(content.str(), std::string("PNG\0DATA", 8));
  // The mask can be read only by setting it, so it is set to 0 and put straight back. The
  // installed file must get the mode an ordinary new file would get: with a mask of 022, 0666
  // becomes 0644.
  mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"out.png"});  // no temporary file left
  EXPECT_EQ(opened, 1);

  FileSink gone = sinkInto(dir + "/gone.png", &opened);
  head = c.GetRaw(ctx_, "/gone", gone);
  ASSERT_TRUE(head.ok()) << head.err.text();
  EXPECT_EQ(gone.file(), nullptr);
  // An error answer is a finished transfer for GetRaw, so the caller makes the service error from
  // the sink's status and kept body. The blanks around "gone" are trimmed on the way.
  EXPECT_EQ(decodeError(gone.head().status, gone.errorBody()).text(), "request failed (404): gone");
  EXPECT_EQ(opened, 1);  // an error answer opens nothing
  EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"out.png"});

  // A huge error body is counted whole but kept only up to its cap.
  FileSink huge = sinkInto(dir + "/huge.png", &opened);
  head = c.GetRaw(ctx_, "/huge-error", huge);
  ASSERT_TRUE(head.ok()) << head.err.text();
  EXPECT_EQ(huge.errorBody().total, hugeError.size());
  EXPECT_EQ(huge.errorBody().kept.size(), ErrorBody::kKept);
  EXPECT_EQ(opened, 1);

  // A file that cannot be opened stops the transfer with that error.
  std::string noDir = root_ + "/no/such/dir/x.png";
  FileSink refused = sinkInto(noDir, &opened);
  head = c.GetRaw(ctx_, "/obj.png", refused);
  ASSERT_FALSE(head.ok());
  const std::string want = "failed to create file: open " + noDir + ": no such file or directory";
  EXPECT_EQ(head.err.text(), want);
  // Failure() adds "failed to write file" only once a file is open. Here none was, so the error
  // from creating it comes back as it is.
  EXPECT_EQ(refused.Failure(head.err).text(), want);
  EXPECT_EQ(refused.file(), nullptr);
}

// The sink on its own, driven as a transport drives it.
TEST(FileSink, CompletenessProgressRepeatsAndFailures) {
  char tmpl[] = "/tmp/qv-filesink-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::vector<std::pair<int64_t, int64_t>> progress;
  FileSink sink([&](const ResponseHead&) { return util::PendingFile::Create(dir + "/a.bin"); },
                [&](int64_t written, int64_t total) { progress.emplace_back(written, total); });

  // A body shorter than its Content-Length is never a finished file.
  ResponseHead h;
  h.status = 200;
  // Ten bytes are announced and 3 + 1 = 4 arrive. Progress reports the running total after each
  // piece, hence {3, 10} and {4, 10}, and not the size of the piece.
  h.contentLength = 10;
  ASSERT_FALSE(sink.OnHead(h));
  ASSERT_FALSE(sink.OnBody("abc"));
  ASSERT_FALSE(sink.OnBody("d"));
  EXPECT_EQ(progress, (std::vector<std::pair<int64_t, int64_t>>{{3, 10}, {4, 10}}));
  EXPECT_EQ(sink.CheckComplete().text(), "failed to write file: unexpected EOF after 4 of 10 bytes");
  // A transfer that broke off in the body is a failed write of the file.
  EXPECT_EQ(sink.Failure(Error("connection reset")).text(), "failed to write file: connection reset");

  // A repeated request starts again: the first file goes, the error body of
  // the new answer is kept, and a failure before any body is the request's own.
  h.status = 503;
  // -1 stands for an answer without a Content-Length.
  h.contentLength = -1;
  // A second head on the same sink means the request was repeated. It must drop the unfinished
  // file, from the directory as well, or the bytes of two answers could end up in one file.
  ASSERT_FALSE(sink.OnHead(h));
  EXPECT_EQ(sink.file(), nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  ASSERT_FALSE(sink.OnBody("busy"));
  EXPECT_EQ(sink.errorBody().kept, "busy");
  EXPECT_EQ(sink.Failure(Error("connection reset")).text(), "connection reset");
  EXPECT_FALSE(sink.CheckComplete());

  // Without a Content-Length any length is whole.
  h.status = 200;
  // The third answer is a success again, so the error body kept from the 503 has to be cleared; a
  // leftover would be taken for part of this answer.
  ASSERT_FALSE(sink.OnHead(h));
  EXPECT_EQ(sink.errorBody().total, 0u);
  ASSERT_FALSE(sink.OnBody("xyz"));
  EXPECT_FALSE(sink.CheckComplete());
  ASSERT_FALSE(sink.file()->Install(true));
  EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"a.bin"});
  std::filesystem::remove_all(dir);
}

class UploadTest : public ApiClientTest {
 protected:
  // A file holding `data`, opened for reading.
  int openFile(const std::string& data) {
    std::string path = root_ + "/upload-" + std::to_string(files_++);
    // The temporary stream is closed at the end of this statement, so the data has been written
    // out before the file is opened for reading.
    std::ofstream(path, std::ios::binary) << data;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The fixture keeps the descriptors and closes them in TearDown, so a test can pass one
    // straight into a request without holding on to it.
    fds_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    // The base class still has to close idle connections and delete the directory; it runs last,
    // after the files in that directory are closed.
    ApiClientTest::TearDown();
  }
  int files_ = 0;
  std::vector<int> fds_;
};

TEST_F(UploadTest, StreamsFilesWithoutTheToken) {
  LocalServer storage([](httplib::Server& s, LocalServer&) {
    auto ok = [](const httplib::Request&, httplib::Response& res) { res.status = 201; };
    s.Put("/slot/1", ok);
    s.Post("/slot/2", ok);
    s.Post("/slot/3", ok);
    s.Put("/denied", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(std::string(10000, 'x'), "application/xml");
    });
  });
  setEnv(kEnvToken, "secret");
  std::string data(300000, '\0');
  // As 7 and 256 share no factor, the pattern runs through all 256 byte values, NUL included,
  // before it repeats, so a body treated as text would not arrive intact.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);

  // The braces fill the request by position: method, address, descriptor, length, content type.
  // Below, an empty method is sent as POST, an empty content type sends no such header, and a
  // length of -1 means unknown.
  auto put = Upload(ctx_, *NewCurlTransport({}),
                    {"PUT", storage.url() + "/slot/1", openFile(data), static_cast<int64_t>(data.size()), "image/png"});
  ASSERT_TRUE(put.ok()) << put.err.text();
  auto post = Upload(ctx_, *NewCurlTransport({}), {"", storage.url() + "/slot/2", openFile("hello"), 5, ""});
  ASSERT_TRUE(post.ok()) << post.err.text();
  // Unknown length: sent chunked (the test server takes chunked bodies up to 64 KiB).
  std::string small = data.substr(0, 40000);
  auto chunked =
      Upload(ctx_, *NewCurlTransport({}), {"POST", storage.url() + "/slot/3", openFile(small), -1, "video/mp4"});
  ASSERT_TRUE(chunked.ok()) << chunked.err.text();
  for (const auto* r : {&put, &post, &chunked}) EXPECT_EQ(r->value.status, 201);

  auto seen = storage.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 300000 raw bytes.
  EXPECT_TRUE(seen[0].body == data) << "PUT body of " << seen[0].body.size() << " bytes differs";
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(seen[0].header("Content-Type"), "image/png");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "hello");
  EXPECT_FALSE(seen[1].has("Content-Type"));
  EXPECT_TRUE(seen[2].body == small) << "chunked body of " << seen[2].body.size() << " bytes differs";
  EXPECT_EQ(seen[2].header("Transfer-Encoding"), "chunked");
  for (const auto& s : seen) {
    EXPECT_FALSE(s.has("Authorization"));
    // libcurl can add "Expect: 100-continue" to uploads by itself, which would make it wait for an
    // interim answer before it sends the body.
    EXPECT_FALSE(s.has("Expect"));
  }

  // A refusal: status and at most maxBody bytes of its body.
  auto denied = Upload(ctx_, *NewCurlTransport({}), {"PUT", storage.url() + "/denied", openFile("abc"), 3, ""}, 4096);
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied.value.status, 403);
  EXPECT_EQ(denied.value.body, std::string(4096, 'x'));
}

TEST_F(UploadTest, FileShorterThanAnnouncedFails) {
  LocalServer storage([](httplib::Server& s, LocalServer&) {
    s.Put("/slot", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  });
  // The announced 10 bytes are already in the Content-Length when the file ends after 3. The
  // upload has to fail with the count instead of passing for complete.
  auto res = Upload(ctx_, *NewCurlTransport({}), {"PUT", storage.url() + "/slot", openFile("abc"), 10, ""});
  EXPECT_EQ(res.err.text(), "PUT " + storage.url() + "/slot: unexpected end of file after 3 of 10 bytes");
}

}  // namespace
}  // namespace quorvel::api
