// `quorvel login` end to end against the stand-in: the browser login through
// a real headless Chromium (the sign-in page's fetch, its CORS preflight and
// the loopback server together), the remote sign-in address and the token
// it shows, and the token login.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace qvtest {
namespace {

// Writes a configuration with one environment, "standin", whose API and web
// app are the stand-in, and returns the variables that select it.
std::map<std::string, std::string> useStandInEnvironment(const std::string& home, const StandIn& s) {
  WriteFile(home + "/.quorvel/config.json",
            R"({"environments":{"standin":{"api_base_url":")" + s.url() + R"(","app_url":")" + s.url() + R"("}}})");
  return {{"QUORVEL_ENV", "standin"}};
}

nlohmann::json storedConfig(const std::string& home) {
  return nlohmann::json::parse(ReadFile(home + "/.quorvel/config.json"));
}

class LoginTest : public E2ETest {};

// The browser login as a user makes it: `xdg-open` (here a script first on
// PATH) starts Chromium on the sign-in address; the stand-in's page posts the
// token to the loopback callback with fetch; the command prints the login
// document and stores the token and workspace, which then work for a request.
TEST_F(LoginTest, BrowserLoginThroughHeadlessChromium) {
  if (access("/usr/bin/chromium", X_OK) != 0)
    GTEST_FAIL() << "chromium is not installed (scripts/setup.sh installs it)";
  StandIn standin({"--job-seconds", "0"});
  auto env = useStandInEnvironment(home_, standin);
  const std::string bin = root_ + "/bin";
  const std::string pgidFile = root_ + "/browser.pgid";
  // The opener runs in a session of its own (openBrowser starts it so), so
  // its process ID names the group that Chromium and its helpers join.
  // "&auto=1" makes the page press its Authorize button on load.
  WriteFile(bin + "/xdg-open", R"(#!/bin/sh
echo $$ > ")" + pgidFile + R"(.tmp" && mv ")" + pgidFile + R"(.tmp" ")" + pgidFile + R"SH("
exec chromium --headless=new --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$(mktemp -d "$TMPDIR/chromium-XXXXXX")" "$1&auto=1"
)SH");
  chmod((bin + "/xdg-open").c_str(), 0755);
  env["PATH"] = bin + ":" + env_["PATH"];
  for (const auto& [k, v] : env_) env.emplace(k, v);

  // A failing page would leave the login waiting for ten minutes; bound it.
  RunResult r = RunProgram("/usr/bin/timeout", {"300", BinaryPath(), "login"}, env);

  // Stop the browser: the whole group, then make sure it is gone.
  if (FileExists(pgidFile)) {
    pid_t pgid = std::stoi(ReadFile(pgidFile));
    kill(-pgid, SIGTERM);
    for (int i = 0; i < 400 && kill(-pgid, 0) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    kill(-pgid, SIGKILL);
  }

  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.json(), nlohmann::ordered_json::parse(R"({"success":true,"workspace_id":"ws-demo",
      "workspace_name":"Demo Workspace","user_email":"demo@example.com"})"));
  // The address is on standard error after the opening line.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m,
                                std::regex("^Opening browser for authentication\\.\\.\\.\n\n  (" + standin.url() +
                                           "/auth/cli\\?port=[0-9]+&state=[A-Za-z0-9_-]{43})\n\n")))
      << r.err;

  auto cfg = storedConfig(home_);
  std::string token = cfg["environments"]["standin"].value("token", "");
  EXPECT_EQ(token.rfind("qvt_", 0), 0u) << cfg.dump();
  EXPECT_GT(cfg["environments"]["standin"].value("expires_at", 0), 0) << cfg.dump();
  EXPECT_EQ(cfg.value("workspace_id", ""), "ws-demo");
  EXPECT_EQ(cfg.value("default_workspace", ""), "ws-demo");

  // The stored token and workspace serve the next command.
  RunResult list = Run({"job", "list"}, {{"QUORVEL_ENV", "standin"}});
  EXPECT_EQ(list.status, 0) << list.out << list.err;
}

// --remote prints the remote sign-in address; the page there shows a token
// text that --token accepts and stores after checking it with the service.
TEST_F(LoginTest, RemoteThenTokenLogin) {
  StandIn standin({"--job-seconds", "0"});
  auto env = useStandInEnvironment(home_, standin);
  const std::string before = ReadFile(home_ + "/.quorvel/config.json");

  RunResult remote = Run({"login", "--remote"}, env);
  ASSERT_EQ(remote.status, 0) << remote.err;
  const std::string address = standin.url() + "/auth/cli/remote";
  EXPECT_EQ(remote.out, "{\n  \"auth_url\": \"" + address + "\",\n  \"success\": true\n}\n");
  EXPECT_EQ(remote.err, "To authenticate, open this URL in any browser:\n\n  " + address +
                            "\n\nThen run:  quorvel login --token <TOKEN>\n");
  EXPECT_EQ(ReadFile(home_ + "/.quorvel/config.json"), before) << "a remote login stores nothing";

  // What a user copies from the page.
  RunResult page = RunProgram("/usr/bin/curl", {"-sS", address}, env_);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.out, m, std::regex("<pre id=\"quorvel-token\">([A-Za-z0-9+/=]+)</pre>")))
      << page.out;
  const std::string tokenText = m[1];

  // Validated against the environment's stored API, not QUORVEL_API_URL.
  auto tokenEnv = env;
  tokenEnv["QUORVEL_API_URL"] = "http://127.0.0.1:1";
  tokenEnv["QUORVEL_API_BASE_URL"] = "http://127.0.0.1:1";
  RunResult login = Run({"login", "--token", tokenText + "\n"}, tokenEnv);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_EQ(login.out, "{\n  \"success\": true,\n  \"workspace_id\": \"ws-demo\",\n  \"workspace_name\": \"\",\n"
                       "  \"user_email\": \"demo@example.com\"\n}\n");
  auto cfg = storedConfig(home_);
  EXPECT_EQ(cfg["environments"]["standin"].value("token", "").rfind("qvt_", 0), 0u) << cfg.dump();
  EXPECT_FALSE(cfg["environments"]["standin"].contains("expires_at")) << cfg.dump();
  EXPECT_EQ(cfg.value("workspace_id", ""), "ws-demo");

  RunResult list = Run({"job", "list"}, env);
  EXPECT_EQ(list.status, 0) << list.out << list.err;
}

TEST_F(LoginTest, Failures) {
  StandIn standin({"--job-seconds", "0"});
  auto env = useStandInEnvironment(home_, standin);
  const std::string before = ReadFile(home_ + "/.quorvel/config.json");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string details;
  };
  // A token the stand-in never issued.
  const std::string unknown =
      "eyJ0b2tlbiI6InF2dF9ub3BlIiwid29ya3NwYWNlX2lkIjoid3MtZGVtbyJ9";  // {"token":"qvt_nope","workspace_id":"ws-demo"}
  const Case cases[] = {
      {"URL-safe text", {"login", "--token", "eyJ0b2tlbiI6Ij8_In0"}, 2, "Invalid token format: not valid base64"},
      {"no workspace",
       {"login", "--token", "eyJ0b2tlbiI6InRrIn0="},
       2,
       "Invalid token format: missing token or workspace_id"},
      {"refused by the service", {"login", "--token", unknown}, 2, "Token validation failed: unauthorized"},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.args, env);
    EXPECT_EQ(r.status, c.status) << c.name << r.out << r.err;
    auto j = r.json();
    EXPECT_EQ(j["error"]["code"], "AUTH_FAILED") << c.name;
    EXPECT_EQ(j["error"]["message"], "Login failed") << c.name;
    EXPECT_EQ(j["error"]["details"], c.details) << c.name;
  }
  EXPECT_EQ(ReadFile(home_ + "/.quorvel/config.json"), before);

  RunResult both = Run({"login", "--remote", "--token", "x"}, env);
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "");
  EXPECT_NE(
      both.err.find(
          "if any flags in the group [remote token] are set none of the others can be; [remote token] were all set"),
      std::string::npos)
      << both.err;
}

}  // namespace
}  // namespace qvtest
