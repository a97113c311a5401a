// The `login` command in-process: the documents and standard-error lines of
// the three ways of logging in, with a stub browser that performs the
// sign-in page's callback, and a loopback profile endpoint for --token.
#include <httplib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/url.h"
#include "unit/handler_harness.h"
#include "unit/profile_endpoint.h"
#include "util/base64.h"

namespace {

using qvunit::InProcess;

// A configuration whose current environment ("t") has the given addresses.
void writeConfig(const std::string& home, const std::string& apiURL, const std::string& appURL) {
  // Tests call this again after SetUp has already made the directory; create_directories accepts
  // one that exists. If the directory were absent, the stream below would fail without a word.
  std::filesystem::create_directories(home + "/.quorvel");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // command runs. Opening truncates, so a second call replaces the whole configuration, a stored
  // token included. The addresses are spliced in unescaped and must hold no quote or backslash.
  std::ofstream(home + "/.quorvel/config.json")
      << R"({"environments":{"t":{"api_base_url":")" + apiURL + R"(","app_url":")" + appURL + R"("}}})";
}

// Gives the raw bytes, so a test can prove that a command did not rewrite the file even with equal
// values. An absent file reads as "".
std::string configText(const std::string& home) {
  std::ifstream f(home + "/.quorvel/config.json");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Parsing throws on text that is not JSON, so an absent or broken configuration fails the calling
// test.
nlohmann::json storedConfig(const std::string& home) { return nlohmann::json::parse(configText(home)); }

// Plays the browser: reads port and state from the address and posts the
// callback the sign-in page would post.
void postCallback(const std::string& url, const std::string& token, const std::string& workspace) {
  // A failed ASSERT leaves just this helper, not the test that reached it. The helper runs inside
  // the command's OpenBrowser call, so the command must be listening, and able to answer, before
  // that call returns.
  auto u = quorvel::api::URL::Parse(url);
  ASSERT_TRUE(u.ok());
  std::string q = u.value.query;
  // stoi stops at the first character that is not a digit: "port=5000&state=ab" gives 5000.
  int port = std::stoi(q.substr(q.find("port=") + 5));
  // The state is taken to the end of the query, undecoded, so it has to be the last parameter:
  // "port=5000&state=ab" gives "ab".
  std::string state = q.substr(q.find("state=") + 6);
  httplib::Client c("127.0.0.1", port);
  auto res = c.Post("/callback",
                    R"({"token":")" + token + R"(","expires_at":5,"refresh_until":6,"state":")" + state +
                        R"(","workspace_id":")" + workspace + R"(","workspace_name":"W & Co","user_email":"u@x"})",
                    "application/json");
  // The result is empty when no response came, and must be checked before the status is read
  // through it.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

class LoginCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The written configuration has no key that picks an environment, so this variable is what
    // selects "t".
    p_.SetVar("QUORVEL_ENV", "t");
    p_.SetVar("QUORVEL_TOKEN", "");
    p_.SetVar("QUORVEL_WORKSPACE", "");
    writeConfig(p_.home(), "http://127.0.0.1:1", "http://app.test:3000/");
  }
  InProcess p_{"", ""};
};

TEST_F(LoginCmdTest, BrowserLogin) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // What the stub returns. It posts the callback in either case, because a user can open the
    // printed address by hand, and the login must then still succeed.
    bool browserStarts;
    std::string notice;
  };
  const Case cases[] = {
      {"no flag", {"login"}, true, ""},
      {"empty --token", {"login", "--token", ""}, true, ""},
      {"ignored arguments", {"login", "extra", "args"}, true, ""},
      // The user copies the address from standard error instead.
      {"no browser", {"login"}, false, "Could not start a browser (xdg-open); open the address above to sign in.\n"},
  };
  // The cases share one home directory. Each token contains the case's name, so one left by the
  // case before cannot satisfy the check.
  for (const auto& c : cases) {
    std::string opened;
    p_.factory().OpenBrowser = [&](const std::string& url, const quorvel::env::Vars&) {
      opened = url;
      postCallback(url, "tok-" + c.name, "ws-b");
      return c.browserStarts;
    };
    ASSERT_EQ(p_.Run(c.args), 0) << c.name << p_.out() << p_.err();
    EXPECT_EQ(p_.out(),
              "{\n  \"success\": true,\n  \"workspace_id\": \"ws-b\",\n  \"workspace_name\": \"W \\u0026 Co\",\n"
              "  \"user_email\": \"u@x\"\n}\n")
        << c.name;
    // The port and state differ from run to run, so only the beginning is fixed; rfind at position
    // 0 tests for a prefix.
    EXPECT_EQ(opened.rfind("http://app.test:3000/auth/cli?port=", 0), 0u) << c.name << opened;
    // Built from the address the stub received, so the printed address and the opened one must be
    // identical.
    EXPECT_EQ(p_.err(), "Opening browser for authentication...\n\n  " + opened + "\n\n" + c.notice) << c.name;
    auto cfg = storedConfig(p_.home());
    EXPECT_EQ(cfg["environments"]["t"]["token"], "tok-" + c.name) << c.name;
    EXPECT_EQ(cfg["environments"]["t"]["expires_at"], 5) << c.name;
    EXPECT_EQ(cfg["workspace_id"], "ws-b") << c.name;
  }
}

TEST_F(LoginCmdTest, RemoteLoginPrintsTheAddressAndStoresNothing) {
  const std::string before = configText(p_.home());
  bool opened = false;
  // The assignment is also the return value: a wrong call would be recorded and would look like a
  // browser that started.
  p_.factory().OpenBrowser = [&](const std::string&, const quorvel::env::Vars&) { return opened = true; };
  ASSERT_EQ(p_.Run({"login", "--remote"}), 0) << p_.err();
  EXPECT_EQ(p_.out(), "{\n  \"auth_url\": \"http://app.test:3000/auth/cli/remote\",\n  \"success\": true\n}\n");
  EXPECT_EQ(p_.err(),
            "To authenticate, open this URL in any browser:\n\n  http://app.test:3000/auth/cli/remote\n\n"
            "Then run:  quorvel login --token <TOKEN>\n");
  EXPECT_FALSE(opened);
  EXPECT_EQ(configText(p_.home()), before);

  // The space makes the host invalid, so no address can be built and the status becomes 2, with an
  // error document.
  writeConfig(p_.home(), "http://127.0.0.1:1", "http://a b");
  EXPECT_EQ(p_.Run({"login", "--remote"}), 2);
  auto j = p_.json();
  EXPECT_EQ(j["error"]["code"], "AUTH_FAILED");
  EXPECT_EQ(j["error"]["message"], "Failed to generate auth URL");
  EXPECT_EQ(j["error"]["details"], "invalid app url: parse \"http://a b\": invalid character \" \" in host name");
}

// --token asks the environment's stored API address, whatever
// QUORVEL_API_URL and QUORVEL_API_BASE_URL say.
TEST_F(LoginCmdTest, TokenLoginUsesTheStoredAPIAddress) {
  qvunit::ProfileEndpoint stored;
  p_.factory().transport = stored.transport();
  stored.answer(200, R"({"email":"p@x"})");
  writeConfig(p_.home(), stored.url(), "http://app.test:3000");
  // Had either variable won over the stored address, the endpoint would have recorded no request.
  p_.SetVar("QUORVEL_API_URL", "http://127.0.0.1:1");
  p_.SetVar("QUORVEL_API_BASE_URL", "http://127.0.0.1:1");
  const std::string text = quorvel::util::Base64Encode(R"({"token":"tk-t","workspace_id":"ws-t"})");
  ASSERT_EQ(p_.Run({"login", "--token", text}), 0) << p_.out() << p_.err();
  EXPECT_EQ(p_.out(), "{\n  \"success\": true,\n  \"workspace_id\": \"ws-t\",\n  \"workspace_name\": \"\",\n"
                      "  \"user_email\": \"p@x\"\n}\n");
  EXPECT_EQ(p_.err(), "");
  EXPECT_EQ(stored.requests(), std::vector<std::string>{"Bearer tk-t"});
  auto cfg = storedConfig(p_.home());
  EXPECT_EQ(cfg["environments"]["t"]["token"], "tk-t");
  // The pasted document has no expiry, so the key must be absent, not zero or null.
  EXPECT_FALSE(cfg["environments"]["t"].contains("expires_at"));
  // This login stores the workspace as default_workspace; the browser login stores workspace_id.
  EXPECT_EQ(cfg["default_workspace"], "ws-t");

  stored.answer(403, "");
  EXPECT_EQ(p_.Run({"login", "--token", text}), 2);
  auto j = p_.json();
  EXPECT_EQ(j["error"]["code"], "AUTH_FAILED");
  EXPECT_EQ(j["error"]["message"], "Login failed");
  EXPECT_EQ(j["error"]["details"], "Token validation failed: unauthorized");
}

// A pasted token goes into a header, so one holding a control character
// (below 0x20, or DEL) is refused before any request; the printable
// characters beside them pass.
TEST_F(LoginCmdTest, TokenWithAControlCharacterIsRefused) {
  qvunit::ProfileEndpoint stored;
  p_.factory().transport = stored.transport();
  stored.answer(200, R"({"email":"p@x"})");
  writeConfig(p_.home(), stored.url(), "http://app.test:3000");
  // The cases sit on both sides of each limit: 0x1f and the space at 0x20, the tilde at 0x7e and
  // DEL at 0x7f. The NUL case passes its length, 4, because a plain literal would end at the NUL
  // and leave "tk".
  const struct {
    const char* name;
    std::string token;
    bool accepted;
  } cases[] = {
      {"CR LF", "tk\r\nX-Evil: 1", false},
      {"NUL", std::string("tk\0x", 4), false},
      {"0x1f", "tk\x1f", false},
      {"DEL", "tk\x7f", false},
      {"tab", "tk\tx", false},
      {"space", "tk x", true},
      {"tilde", "tk~", true},
  };
  for (const auto& c : cases) {
    // dump() writes characters below 0x20 as JSON escapes, so they reach the command intact inside
    // the base64 text.
    const std::string text =
        quorvel::util::Base64Encode(nlohmann::json{{"token", c.token}, {"workspace_id", "ws"}}.dump());
    // The endpoint's list grows across the cases, so each one is judged by the growth from here.
    const size_t asked = stored.requests().size();
    int status = p_.Run({"login", "--token", text});
    if (c.accepted) {
      EXPECT_EQ(status, 0) << c.name << p_.out() << p_.err();
      EXPECT_EQ(stored.requests().size(), asked + 1) << c.name;
      // The count check above does not stop the test, and back() on an empty list is undefined.
      if (stored.requests().size() > asked) {
        EXPECT_EQ(stored.requests().back(), "Bearer " + c.token) << c.name;
      }
      EXPECT_EQ(storedConfig(p_.home())["environments"]["t"]["token"], c.token) << c.name;
      continue;
    }
    EXPECT_EQ(status, 2) << c.name;
    auto j = p_.json();
    EXPECT_EQ(j["error"]["code"], "AUTH_FAILED") << c.name;
    EXPECT_EQ(j["error"]["details"], "Token validation failed: invalid header field value for \"Authorization\"")
        << c.name;
    EXPECT_EQ(stored.requests().size(), asked) << c.name << ": the token was sent";
  }
}

TEST_F(LoginCmdTest, RemoteAndTokenAreMutuallyExclusive) {
  bool opened = false;
  p_.factory().OpenBrowser = [&](const std::string&, const quorvel::env::Vars&) { return opened = true; };
  // Status 1 with empty standard output marks a usage error, unlike the status 2 and JSON document
  // of a failed login. The token "x" is not judged first.
  EXPECT_EQ(p_.Run({"login", "--token", "x", "--remote"}), 1);
  EXPECT_EQ(p_.out(), "");
  EXPECT_NE(p_.err().find("Error: if any flags in the group [remote token] are set none of the others can be; "
                          "[remote token] were all set"),
            std::string::npos)
      << p_.err();
  EXPECT_FALSE(opened);
}

TEST_F(LoginCmdTest, HelpListsTheFlags) {
  ASSERT_EQ(p_.Run({"login", "--help"}), 0);
  // Parts of the text are searched for, so help may gain other lines. The padding counts: both
  // flag descriptions start 23 characters into their line.
  EXPECT_NE(p_.out().find("Authenticate with Quorvel via browser-based OAuth.\n"), std::string::npos) << p_.out();
  EXPECT_NE(p_.out().find("      --remote         Print an auth URL for remote/headless environments\n"),
            std::string::npos)
      << p_.out();
  EXPECT_NE(p_.out().find("      --token string   Provide a base64-encoded token directly\n"), std::string::npos)
      << p_.out();
}

}  // namespace
