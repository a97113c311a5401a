// Browser login in-process: the sign-in address, the state value, and the
// loopback callback server driven through real HTTP requests by a stub
// browser opener, with what ends up in the configuration file.
#include <arpa/inet.h>
#include <httplib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/url.h"
#include "auth/login.h"
#include "config/config.h"
#include "test_env.h"

namespace quorvel::auth {
namespace {

using namespace std::chrono_literals;

TEST(AuthURL, BuildsSignInAddress) {
  struct Case {
    std::string appURL, want;
  };
  const std::string st = "S-_x";
  const Case cases[] = {
      {"http://localhost:3000/", "http://localhost:3000/auth/cli?port=4321&state=S-_x"},
      {"http://localhost:3000///", "http://localhost:3000/auth/cli?port=4321&state=S-_x"},
      // Any path is dropped; the query keeps its parameters, sorted, with
      // port and state replaced; the fragment stays.
      {"https://app.example.com/en/home?z=1&b=x+y&a=%26%3D",
       "https://app.example.com/auth/cli?a=%26%3D&b=x+y&port=4321&state=S-_x&z=1"},
      {"https://app.example.com?state=old&port=1&state=older#top",
       "https://app.example.com/auth/cli?port=4321&state=S-_x#top"},
      // A pair that does not decode is dropped.
      {"http://h:1/?bad=%zz&ok=1", "http://h:1/auth/cli?ok=1&port=4321&state=S-_x"},
  };
  for (const auto& c : cases) {
    auto got = buildAuthURL(c.appURL, st, 4321);
    ASSERT_TRUE(got.ok()) << c.appURL << ": " << got.err.text();
    EXPECT_EQ(got.value, c.want) << c.appURL;
  }
  auto bad = buildAuthURL("http://a b", st, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.text(), "parse \"http://a b\": invalid character \" \" in host name");
}

TEST(AuthURL, RandomStateIsFreshURLSafeBase64Of32Bytes) {
  auto a = randomState();
  auto b = randomState();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value.size(), 43u);
  EXPECT_EQ(a.value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << a.value;
  EXPECT_NE(a.value, b.value);
}

TEST(AuthURL, StateComparisonIsExact) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(constantTimeEquals("abc", ""));
  EXPECT_FALSE(constantTimeEquals("abc", "ABC"));
}

// The port and state a sign-in address carries.
struct SignIn {
  int port = 0;
  std::string state;
  std::string url;
};

SignIn parseSignIn(const std::string& url) {
  SignIn s;
  s.url = url;
  auto u = api::URL::Parse(url);
  EXPECT_TRUE(u.ok()) << url;
  EXPECT_EQ(u.value.path, "/auth/cli");
  for (const auto& pair : {std::string("port="), std::string("state=")}) {
    size_t at = u.value.query.find(pair);
    EXPECT_NE(at, std::string::npos) << url;
    std::string v = u.value.query.substr(at + pair.size());
    v = v.substr(0, v.find('&'));
    if (pair == "port=") s.port = std::stoi(v);
    else s.state = v;
  }
  return s;
}

// True when something accepts TCP connections on 127.0.0.1:port.
bool accepting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string payload(const std::string& state, const std::string& token, const std::string& extra = "") {
  return R"({"token":")" + token + R"(","expires_at":1700000000,"refresh_until":1800000000,"state":")" + state +
         R"(")" + extra + "}";
}

// text followed by spaces up to size bytes.
std::string padded(std::string text, size_t size) {
  text.resize(size, ' ');
  return text;
}

class BrowserLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { vars_.Set("HOME", home_.path()); }
  std::string configPath() const { return home_.path() + "/.quorvel/config.json"; }
  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(home_.path() + "/.quorvel");
    std::ofstream(configPath(), std::ios::binary) << text;
  }
  std::string readConfig() const {
    std::ifstream f(configPath(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  config::Config load() {
    auto r = config::Load(vars_);
    EXPECT_FALSE(r.err) << r.err.text();
    return r.value;
  }

  // Runs Login against the app URL with a stub browser that captures the
  // address and then acts on it with `browse`.
  Result<LoginResult> login(const std::function<void(const SignIn&)>& browse,
                            std::chrono::steady_clock::duration waitLimit = std::chrono::seconds(30),
                            const api::Context& ctx = api::Context::Background()) {
    LoginOptions opts;
    opts.app_url = "http://localhost:3000/";
    opts.vars = vars_;
    opts.wait_limit = waitLimit;
    opts.open_browser = [&](const std::string& url) {
      signIn_ = parseSignIn(url);
      browse(signIn_);
      return Error();
    };
    return Login(ctx, opts);
  }

  qvunit::TempDir home_{"qv-login"};
  env::Vars vars_;
  SignIn signIn_;
};

// Every answer of the loopback server: status, body and the CORS headers,
// then a valid callback completes the login, and one more is answered and
// ignored.
TEST_F(BrowserLoginTest, CallbackAnswersAndTheFirstValidOneWins) {
  struct Step {
    std::string name, method, path, body;
    int status;
    std::string wantBody;
  };
  std::vector<std::string> failures;
  auto got = login([&](const SignIn& s) {
    const std::string json = "application/json";
    const Step steps[] = {
        {"preflight to the callback", "OPTIONS", "/callback", "", 204, ""},
        {"preflight to any path", "OPTIONS", "/nowhere/at/all", "", 204, ""},
        {"GET of the callback", "GET", "/callback", "", 405, ""},
        {"PUT of the callback", "PUT", "/callback", payload(s.state, "t"), 405, ""},
        {"GET of another path", "GET", "/", "", 404, ""},
        {"POST to another path", "POST", "/callbackx", payload(s.state, "t"), 404, ""},
        {"body not JSON", "POST", "/callback", "token=x", 400, ""},
        {"body an array", "POST", "/callback", "[]", 400, ""},
        {"token of the wrong type", "POST", "/callback", R"({"token":5,"state":")" + s.state + "\"}", 400, ""},
        {"fractional expiry", "POST", "/callback", payload(s.state, "t", R"(,"expires_at":1.5)"), 400, ""},
        {"wrong state", "POST", "/callback", payload(s.state + "x", "t-wrong"), 401, ""},
        {"no state", "POST", "/callback", R"({"token":"t"})", 401, ""},
        // The state is checked before anything else about the token.
        {"wrong state and empty token", "POST", "/callback", payload(s.state + "x", ""), 401, ""},
        {"wrong state and a line break in the token", "POST", "/callback", payload(s.state + "x", "t\\n"), 401, ""},
        {"empty token", "POST", "/callback", payload(s.state, ""), 400, ""},
        // A token the client could never send is refused, and the wait goes on.
        {"token with CR LF", "POST", "/callback", payload(s.state, "t\\r\\nX-Evil: 1"), 400, ""},
        {"token with a tab", "POST", "/callback", payload(s.state, "t\\tu"), 400, ""},
        {"token with NUL", "POST", "/callback", payload(s.state, "t\\u0000"), 400, ""},
        {"token with 0x1f", "POST", "/callback", payload(s.state, "t\\u001f"), 400, ""},
        {"token with DEL escaped", "POST", "/callback", payload(s.state, "t\\u007f"), 400, ""},
        {"token with DEL as is", "POST", "/callback", payload(s.state, "t\x7f"), 400, ""},
        // The body limit from both sides: a body of exactly the limit is read
        // (and refused for its state), one byte more is not.
        {"body of exactly 64 KiB", "POST", "/callback", padded(payload(s.state + "x", "t"), kMaxCallbackBody), 401, ""},
        {"body one byte over 64 KiB", "POST", "/callback", padded(payload(s.state + "x", "t"), kMaxCallbackBody + 1),
         413, ""},
        {"body over 64 KiB", "POST", "/callback", payload(s.state, std::string(70000, 'a')), 413, ""},
        // Trailing text after the JSON value is ignored. A space and a tilde
        // sit beside the control characters refused above.
        {"valid", "POST", "/callback",
         payload(s.state, "tok-1 ~",
                 R"(,"workspace_id":"ws-1","workspace_name":"One","user_email":"a@b.c","extra":[1])") +
             " trailing",
         200, "{\"success\":true}\n"},
        {"second valid", "POST", "/callback", payload(s.state, "tok-2", R"(,"workspace_id":"ws-2")"), 200,
         "{\"success\":true}\n"},
    };
    httplib::Client c("127.0.0.1", s.port);
    for (const auto& st : steps) {
      httplib::Request req;
      req.method = st.method;
      req.path = st.path;
      req.body = st.body;
      if (!st.body.empty()) req.set_header("Content-Type", json);
      auto res = c.send(req);
      if (!res) {
        failures.push_back(st.name + ": no answer");
        continue;
      }
      if (res->status != st.status) failures.push_back(st.name + ": status " + std::to_string(res->status));
      if (res->body != st.wantBody) failures.push_back(st.name + ": body " + res->body);
      if (res->get_header_value("Access-Control-Allow-Origin") != "*" ||
          res->get_header_value("Access-Control-Allow-Methods") != "POST, OPTIONS" ||
          res->get_header_value("Access-Control-Allow-Headers") != "Content-Type" ||
          res->get_header_value_count("Access-Control-Allow-Origin") != 1) {
        failures.push_back(st.name + ": CORS headers missing");
      }
      if (st.status == 200 && res->get_header_value("Content-Type") != json) {
        failures.push_back(st.name + ": content type " + res->get_header_value("Content-Type"));
      }
    }
  });
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value.token, "tok-1 ~");
  EXPECT_EQ(got.value.expires_at, 1700000000);
  EXPECT_EQ(got.value.refresh_until, 1800000000);
  EXPECT_EQ(got.value.workspace_id, "ws-1");
  EXPECT_EQ(got.value.workspace_name, "One");
  EXPECT_EQ(got.value.user_email, "a@b.c");

  config::Config cfg = load();
  EXPECT_EQ(cfg.GetToken(), "tok-1 ~");
  EXPECT_EQ(cfg.GetExpiresAt(), 1700000000);
  EXPECT_EQ(cfg.GetRefreshUntil(), 1800000000);
  EXPECT_EQ(cfg.GetWorkspaceID(), "ws-1");
  EXPECT_EQ(cfg.default_workspace, "ws-1");
  EXPECT_FALSE(accepting(signIn_.port)) << "the callback port is still open after the login";
}

TEST_F(BrowserLoginTest, SignInAddressCarriesTheServerPortAndAFreshState) {
  SignIn first;
  auto got = login([&](const SignIn& s) {
    first = s;
    EXPECT_TRUE(accepting(s.port)) << "the server must listen before the browser opens";
    httplib::Client c("127.0.0.1", s.port);
    c.Post("/callback", payload(s.state, "tok"), "application/json");
  });
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(first.url, "http://localhost:3000/auth/cli?port=" + std::to_string(first.port) + "&state=" + first.state);
  EXPECT_EQ(first.state.size(), 43u);
  auto again = login([&](const SignIn& s) {
    EXPECT_NE(s.state, first.state);
    httplib::Client c("127.0.0.1", s.port);
    c.Post("/callback", payload(s.state, "tok"), "application/json");
  });
  ASSERT_TRUE(again.ok()) << again.err.text();
}

TEST_F(BrowserLoginTest, CallbackWithoutWorkspaceKeepsTheStoredOne) {
  writeConfig(R"({"workspace_id":"ws-old","default_workspace":"ws-old"})");
  auto got = login([](const SignIn& s) {
    httplib::Client c("127.0.0.1", s.port);
    c.Post("/callback", payload(s.state, "tok-new"), "application/json");
  });
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value.workspace_id, "");
  config::Config cfg = load();
  EXPECT_EQ(cfg.GetToken(), "tok-new");
  EXPECT_EQ(cfg.workspace_id, "ws-old");
  EXPECT_EQ(cfg.default_workspace, "ws-old");
}

// The wait ends with "login timed out" at the earlier of the wait limit and
// the caller's deadline, or when the caller cancels; the port is released and
// the configuration is left as it was.
TEST_F(BrowserLoginTest, TimeOutReleasesThePortAndLeavesTheConfiguration) {
  const std::string before = R"({"workspace_id":"ws-old"})";
  writeConfig(before);
  struct Case {
    std::string name;
    std::chrono::steady_clock::duration waitLimit;
    std::optional<std::chrono::milliseconds> deadline;  // the context's, from the start
    bool cancelInBrowser;
    std::chrono::milliseconds min, max;  // how long the login takes
  };
  const Case cases[] = {
      // Each upper bound sits well below the other ending it must not wait
      // for, and far enough above its own for a loaded machine.
      {"wait limit before the deadline", 300ms, 3000ms, false, 300ms, 2500ms},
      {"deadline before the wait limit", 30s, 300ms, false, 300ms, 10000ms},
      {"deadline passed at the start", 30s, 0ms, false, 0ms, 10000ms},
      {"context canceled", 30s, std::nullopt, true, 0ms, 10000ms},
  };
  for (const auto& c : cases) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto t0 = api::Context::Clock::now();
    api::Context ctx = api::Context::Background();
    if (c.deadline) ctx = ctx.WithDeadline(t0 + *c.deadline);
    if (c.cancelInBrowser) ctx.cancel = cancel;
    auto got = login(
        [&](const SignIn& s) {
          // A wrong callback does not end the wait.
          httplib::Client cl("127.0.0.1", s.port);
          auto res = cl.Post("/callback", payload(s.state + "x", "tok"), "application/json");
          EXPECT_TRUE(res && res->status == 401) << c.name;
          if (c.cancelInBrowser) cancel->store(true);
        },
        c.waitLimit, ctx);
    auto elapsed = api::Context::Clock::now() - t0;
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.err.text(), "login timed out") << c.name;
    EXPECT_GE(elapsed, c.min) << c.name;
    EXPECT_LT(elapsed, c.max) << c.name;
    EXPECT_FALSE(accepting(signIn_.port)) << c.name << ": the callback port is still open";
    EXPECT_EQ(readConfig(), before) << c.name;
  }
}

// A local client holding a connection half-read does not keep the login
// waiting once a valid callback has come: the server's stop closes it.
TEST_F(BrowserLoginTest, HalfReadConnectionDoesNotHoldTheLogin) {
  int held = -1;
  api::Context::Clock::time_point answered;
  auto got = login([&](const SignIn& s) {
    held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string part = "POST /callback HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"tok";
    ASSERT_EQ(send(held, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    httplib::Client c("127.0.0.1", s.port);
    auto res = c.Post("/callback", payload(s.state, "tok"), "application/json");
    answered = api::Context::Clock::now();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  });
  auto elapsed = api::Context::Clock::now() - answered;
  ASSERT_TRUE(got.ok()) << got.err.text();
  // Held, the half-read connection would keep the login for its 5 s deadline.
  EXPECT_LT(elapsed, 3s);
  ASSERT_GE(held, 0);
  char b;
  EXPECT_EQ(recv(held, &b, 1, MSG_DONTWAIT), 0) << "the half-read connection is still open";
  close(held);
}

TEST_F(BrowserLoginTest, FailuresBeforeTheWaitAndOfTheConfiguration) {
  LoginOptions opts;
  opts.app_url = "http://a b";
  bool opened = false;
  opts.open_browser = [&](const std::string&) {
    opened = true;
    return Error();
  };
  auto got = Login(api::Context::Background(), opts);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err.text(), "invalid app url: parse \"http://a b\": invalid character \" \" in host name");
  EXPECT_FALSE(opened);

  // A configuration that does not parse fails the login after the callback,
  // and is left as it was.
  writeConfig("{not json");
  auto broken = login([](const SignIn& s) {
    httplib::Client c("127.0.0.1", s.port);
    c.Post("/callback", payload(s.state, "tok"), "application/json");
  });
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.err.text().rfind("failed to parse config: ", 0), 0u) << broken.err.text();
  EXPECT_EQ(readConfig(), "{not json");
}

// A browser that cannot be opened is not an error of the login: the wait
// still runs, and a callback made another way completes it.
TEST_F(BrowserLoginTest, OpenerFailureDoesNotEndTheWait) {
  LoginOptions opts;
  opts.app_url = "http://127.0.0.1:1";
  opts.vars = vars_;
  opts.wait_limit = 30s;
  std::thread browser;
  opts.open_browser = [&](const std::string& url) {
    SignIn s = parseSignIn(url);
    browser = std::thread([s] {
      httplib::Client c("127.0.0.1", s.port);
      c.Post("/callback", payload(s.state, "tok-late"), "application/json");
    });
    return Error("failed to start xdg-open: no such file or directory");
  };
  auto got = Login(api::Context::Background(), opts);
  browser.join();
  ASSERT_TRUE(got.ok()) << got.err.text();
  EXPECT_EQ(got.value.token, "tok-late");
}

}  // namespace
}  // namespace quorvel::auth
