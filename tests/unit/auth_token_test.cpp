// Token login and remote login in-process: the token texts, the profile
// answers of the profile endpoint (on the fake transport), and what the configuration holds afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/transport.h"
#include "auth/remote_login.h"
#include "config/config.h"
#include "unit/profile_endpoint.h"
#include "test_env.h"
#include "util/base64.h"

namespace quorvel::auth {
namespace {

using namespace std::chrono_literals;

// The sign-in path replaces the whole path of the app URL and is not appended to it: "//" and
// "/en/" both vanish. The query survives ("?ref=cli") while the fragment "#x" is dropped. An
// address that does not parse comes back as an error that quotes it.
TEST(RemoteLogin, AddressOfTheRemoteSignInPage) {
  struct Case {
    std::string appURL, want;
  };
  const Case cases[] = {
      {"http://localhost:3000", "http://localhost:3000/auth/cli/remote"},
      {"http://localhost:3000//", "http://localhost:3000/auth/cli/remote"},
      {"https://app.example.com/en/?ref=cli#x", "https://app.example.com/auth/cli/remote?ref=cli#x"},
  };
  for (const auto& c : cases) {
    auto got = RemoteLogin(c.appURL);
    ASSERT_TRUE(got.ok()) << c.appURL << ": " << got.err.text();
    EXPECT_EQ(got.value, c.want);
  }
  auto bad = RemoteLogin("http://a b");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.text(), "invalid app url: parse \"http://a b\": invalid character \" \" in host name");
}

// Encodes with the standard alphabet. Passing false for padding leaves off the trailing "=" signs,
// which gives the unpadded variant of a token text.
std::string b64(const std::string& s, bool padding = true) {
  return util::Base64Encode(s, util::Base64Alphabet::Standard, padding);
}

// Runs TokenLogin against a profile endpoint over an in-process transport, with HOME pointing into
// a temporary directory. The login and the later config::Load get the same vars_, so a test reads
// back exactly what the login stored.
class TokenLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { vars_.Set("HOME", home_.path()); }
  Result<LoginResult> tokenLogin(const api::Context& ctx, const std::string& text, const std::string& apiURL) {
    return TokenLogin(ctx, *transport_, vars_, text, apiURL);
  }
  // Must name the file that config::Save writes under HOME. With a wrong path, the checks that
  // nothing was stored would pass whatever the login did.
  std::string configPath() const { return home_.path() + "/.quorvel/config.json"; }
  bool configExists() const { return std::filesystem::exists(configPath()); }

  qvunit::TempDir home_{"qv-token"};
  env::Vars vars_;
  qvunit::ProfileEndpoint server_;
  // Declared after server_ because its initializer calls server_.transport(). Members are built in
  // declaration order, so moving this above server_ would use an object not yet constructed.
  std::shared_ptr<const api::Transport> transport_ = server_.transport();
};

TEST_F(TokenLoginTest, TokenTexts) {
  // {"token":"tk?>","workspace_id":"ws"}: its Base64 holds "+" or "/" and
  // needs padding, so the alphabet and the padding rules both show.
  const std::string payload = R"({"token":"tk?>>","workspace_id":"ws-1","extra":true})";
  // The payload is 52 bytes, 17 groups of three and one byte over, so the text has 72 characters
  // and ends in "==". The "?>>" in the token fills one whole group and encodes as "Pz4+", which
  // supplies the "+".
  const std::string padded = b64(payload);
  // Without a "+" or "/" here, the URL-safe variant below would equal the padded text and its case
  // would test nothing. The check on the last character does the same for the unpadded case.
  ASSERT_NE(padded.find_first_of("+/"), std::string::npos) << padded;
  ASSERT_EQ(padded.back(), '=');
  std::string urlSafe = padded;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;

  // An empty wantErr means the login must succeed; otherwise it is the complete error text.
  struct Case {
    std::string name, text, wantErr;
  };
  const std::string notBase64 = "Invalid token format: not valid base64";
  const std::string missing = "Invalid token format: missing token or workspace_id";
  // The two errors mark two stages. Text that does not decode is "not valid base64": line breaks
  // are skipped, but a blank or a third "=" is not. Text that decodes but does not yield both
  // values as non-empty strings is "missing", whether it is an array, has trailing bytes or holds
  // a number as token.
  const Case cases[] = {
      {"padded", padded, ""},
      {"unpadded", b64(payload, false), ""},
      {"trailing line feed", padded + "\n", ""},
      {"broken across lines", padded.substr(0, 10) + "\r\n" + padded.substr(10), ""},
      {"URL-safe alphabet", urlSafe, notBase64},
      {"too much padding", padded + "=", notBase64},
      {"blank inside", padded.substr(0, 4) + " " + padded.substr(4), notBase64},
      {"not Base64 at all", "not a token!", notBase64},
      {"not JSON", b64("token=x"), missing},
      {"JSON array", b64(R"(["tk","ws"])"), missing},
      {"trailing text after the JSON", b64(payload + "x"), missing},
      {"no workspace_id", b64(R"({"token":"tk"})"), missing},
      {"empty token", b64(R"({"token":"","workspace_id":"ws"})"), missing},
      {"token not a string", b64(R"({"token":1,"workspace_id":"ws"})"), missing},
  };
  for (const auto& c : cases) {
    auto got = tokenLogin(api::Context::Background(), c.text, server_.url());
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.err.text();
      EXPECT_EQ(got.value.token, "tk?>>") << c.name;
      EXPECT_EQ(got.value.workspace_id, "ws-1") << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.err.text(), c.wantErr) << c.name;
    }
  }
  // Refused texts never reach the service.
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(TokenLoginTest, ProfileAnswers) {
  const std::string text = b64(R"({"token":"tk-9","workspace_id":"ws-9"})");
  // wantEmail counts only when wantErr is empty, since a failed login gives no result to compare.
  struct Case {
    std::string name;
    int status;
    std::string body, wantErr, wantEmail;
  };
  // With status 200 the body must be JSON, yet the email is optional: "{}" and "null" both log in
  // with an empty one, while an empty body or a non-string email fails. For other errors the body
  // is trimmed before it is cut, so the long page counts 2097152 bytes without its leading blank
  // and line feed.
  const Case cases[] = {
      {"empty object", 200, "{}", "", ""},
      {"email and more", 200, R"({"email":"u@example.com","name":"U","workspaces":[]} )", "", "u@example.com"},
      {"null", 200, "null", "", ""},
      {"email not a string", 200, R"({"email":7})", "Token validation failed: unable to parse profile response", ""},
      {"not JSON", 200, "<html>hi</html>", "Token validation failed: unable to parse profile response", ""},
      {"empty body", 200, "", "Token validation failed: unable to parse profile response", ""},
      {"401", 401, R"({"error":"bad token"})", "Token validation failed: unauthorized", ""},
      {"403", 403, "", "Token validation failed: unauthorized", ""},
      {"500 with a body", 500, "\n  upstream exploded \n", "Token validation failed: status 500: upstream exploded",
       ""},
      {"404 without a body", 404, "", "Token validation failed: status 404: ", ""},
      // An error page is cut like every service error, however long it is.
      {"500 with a long page", 500, " " + std::string(2 << 20, 'p') + "\n",
       "Token validation failed: status 500: " + std::string(api::kMaxErrorText, 'p') + " ... [" +
           std::to_string((2 << 20) - api::kMaxErrorText) + " more bytes cut]",
       ""},
  };
  for (const auto& c : cases) {
    // Earlier successful cases leave a stored configuration behind. Without this removal, the
    // configExists() check of a later refused case would find that file and fail.
    std::filesystem::remove_all(home_.path() + "/.quorvel");
    server_.answer(c.status, c.body);
    auto got = tokenLogin(api::Context::Background(), text, server_.url());
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.err.text();
      EXPECT_EQ(got.value.user_email, c.wantEmail) << c.name;
      EXPECT_EQ(got.value.workspace_name, "") << c.name;
      EXPECT_EQ(got.value.expires_at, 0) << c.name;
      // Loads from disk through vars_ rather than trusting the returned result, so this proves
      // that the login saved the token.
      auto cfg = config::Load(vars_);
      ASSERT_TRUE(cfg.ok()) << c.name;
      EXPECT_EQ(cfg.value.GetToken(), "tk-9") << c.name;
      EXPECT_EQ(cfg.value.GetWorkspaceID(), "ws-9") << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.err.text(), c.wantErr) << c.name;
      EXPECT_FALSE(configExists()) << c.name << ": a refused token was stored";
    }
  }
  for (const auto& a : server_.requests()) EXPECT_EQ(a, "Bearer tk-9");
}

TEST_F(TokenLoginTest, StoredWithNoKnownExpiryOverAnEarlierLogin) {
  config::Config before;
  // Both times are nonzero so that a value left over from this earlier login would show up in the
  // zero checks below.
  before.SetToken("old", 111, 222);
  before.SetWorkspaceID("ws-old");
  ASSERT_FALSE(config::Save(vars_, before));
  server_.answer(200, R"({"email":"e@x"})");
  auto got = tokenLogin(api::Context::Background(), b64(R"({"token":"new","workspace_id":"ws-new"})"), server_.url());
  ASSERT_TRUE(got.ok()) << got.err.text();
  auto cfg = config::Load(vars_);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg.value.GetToken(), "new");
  EXPECT_EQ(cfg.value.GetExpiresAt(), 0);
  EXPECT_EQ(cfg.value.GetRefreshUntil(), 0);
  // Reads the two fields directly, as a new login has to replace both. A stale "ws-old" in either
  // one would fail here.
  EXPECT_EQ(cfg.value.workspace_id, "ws-new");
  EXPECT_EQ(cfg.value.default_workspace, "ws-new");
}

TEST_F(TokenLoginTest, TransportFailures) {
  const std::string text = b64(R"({"token":"tk","workspace_id":"ws"})");
  // Nothing answers at port 1; the error names the request.
  auto refused = tokenLogin(api::Context::Background(), text, "http://127.0.0.1:1");
  ASSERT_FALSE(refused.ok());
  // Compares only the start of the message, because what follows the request is the reason for the
  // failed connection.
  EXPECT_EQ(refused.err.text().rfind("Token validation failed: GET http://127.0.0.1:1/users/profile: ", 0), 0u)
      << refused.err.text();

  // The context's deadline is the only time limit.
  auto late = tokenLogin(api::Context::Background().WithDeadline(api::Context::Clock::now()), text, server_.url());
  // The deadline is the current moment, so it has already passed when the login starts to work.
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.err.text().find("context deadline exceeded"), std::string::npos) << late.err.text();

  auto badURL = tokenLogin(api::Context::Background(), text, "http://a b");
  ASSERT_FALSE(badURL.ok());
  // The quoted address includes "/users/profile", so the path is joined to the API address before
  // the result is parsed.
  EXPECT_EQ(badURL.err.text(),
            "Token validation failed: parse \"http://a b/users/profile\": invalid character \" \" in host name");

  // A token with a line break would smuggle a header into the request.
  auto smuggled = tokenLogin(api::Context::Background(),
                             b64("{\"token\":\"tk\\r\\nX-Evil: 1\",\"workspace_id\":\"ws\"}"), server_.url());
  // The doubled backslashes put JSON escapes in the payload, and decoding them yields a real CR
  // and LF inside the token. The login has to fail before anything is sent.
  ASSERT_FALSE(smuggled.ok());
  EXPECT_EQ(smuggled.err.text(), "Token validation failed: invalid header field value for \"Authorization\"");
  // Covers the whole test: neither the expired deadline nor the bad header value led to a request
  // at the endpoint, and no failure above left a configuration behind.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(configExists());
}

}  // namespace
}  // namespace quorvel::auth
