// The hidden `env` group through the real binary: plain-text output, log
// lines on standard error, failures as "Error: ..." with exit status 1, and
// the configuration file left exactly as it was whenever a command fails.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "e2e/harness.h"

namespace {

using qvtest::FileExists;
using qvtest::FileMode;
using qvtest::ReadFile;
using qvtest::RunResult;
using qvtest::WriteFile;

// "YYYY/MM/DD HH:MM:SS message\n" for each message, in order.
void ExpectLogLines(const std::string& err, const std::vector<std::string>& messages) {
  // The messages are joined into one pattern for the whole of standard error, so their order
  // counts as well as their text.
  std::string pattern;
  for (const auto& m : messages) {
    pattern += R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + std::regex_replace(m, std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                                             R"(\$&)") +
               "\n";
  }
  // regex_match has to consume the whole string, so an extra, missing or reordered line fails.
  // UseOfALoggedInEnvironmentLogsNoNote relies on this to show that no second line was logged.
  EXPECT_TRUE(std::regex_match(err, std::regex(pattern))) << "stderr:\n" << err;
}

class EnvTest : public qvtest::E2ETest {
 protected:
  std::string dir() const { return home_ + "/.quorvel"; }
  std::string cfgPath() const { return home_ + "/.quorvel/config.json"; }
  // ASSERT macros need a void function, so a missing file is recorded with EXPECT and parsing is
  // still attempted. Malformed JSON throws. The result is a fresh non-const copy, so looking up an
  // absent key with [] gives null, which fails the comparison instead of aborting.
  nlohmann::json savedConfig() const {
    EXPECT_TRUE(FileExists(cfgPath()));
    return nlohmann::json::parse(ReadFile(cfgPath()));
  }
  // A failure returned to the parser: message and usage on stderr only.
  static void ExpectUsageError(const RunResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 tests for a prefix. The newline in the prefix pins the end of the
    // message, so a longer message that merely starts the same way is not accepted.
    EXPECT_EQ(r.err.rfind("Error: " + message + "\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
  }
  // The marker is the two-character column before the name: "* " for the current environment, two
  // spaces for the others. Names are padded to ten characters and followed by two more spaces,
  // hence the eight after "prod". The URLs come from the build settings, so the expected row
  // follows them.
  static std::string prodLine(const char* marker) {
    return std::string(marker) + "prod        API: " + quorvel::buildinfo::kProdAPIURL +
           "  App: " + quorvel::buildinfo::kProdAppURL;
  }
};

// With nothing stored, `local` and `prod` are still listed and `prod` is the current one.
TEST_F(EnvTest, ListAndCurrentWithoutFileShowDefaultsAndWriteNothing) {
  RunResult r = Run({"env", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Environments:\n"
                   "  local       API: http://localhost:8080  App: http://localhost:3000\n" +
                       prodLine("* ") + "\n");
  EXPECT_EQ(r.err, "");

  // `env current` ignores surplus arguments, unlike `env use`, which counts them.
  r = Run({"env", "current", "ignored-arg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("Current environment: prod\n") + "  API URL: " + quorvel::buildinfo::kProdAPIURL +
                       "\n  App URL: " + quorvel::buildinfo::kProdAppURL + "\n  Status:  not logged in\n");
  // Even the directory must be absent: reading the defaults must not create it.
  EXPECT_FALSE(FileExists(dir()));
}

TEST_F(EnvTest, SetStoresTrimmedURLsAndLogsThemAsTyped) {
  // Three trailing slashes on one URL and one on the other: all are removed for storage, while the
  // log line repeats the input. The two flags also cover both spellings, "--flag value" and
  // "--flag=value".
  RunResult r = Run({"env", "set", "dev", "--api-url", "http://127.0.0.1:9000///", "--app-url=http://127.0.0.1:9001/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ExpectLogLines(r.err, {R"(Environment "dev" configured: API=http://127.0.0.1:9000///, App=http://127.0.0.1:9001/)"});
  auto cfg = savedConfig();
  EXPECT_EQ(cfg["environments"]["dev"], (nlohmann::json{{"api_base_url", "http://127.0.0.1:9000"},
                                                         {"app_url", "http://127.0.0.1:9001"}}));
  EXPECT_FALSE(cfg.contains("current_env"));  // setting an environment does not switch to it
  EXPECT_EQ(FileMode(dir()), 0700u);
  EXPECT_EQ(FileMode(cfgPath()), 0600u);
  EXPECT_EQ(ReadFile(cfgPath()).back(), '}');  // no trailing newline

  r = Run({"env", "list"});
  // The newline and two spaces in front pin the start of the row and show that `dev` is not marked
  // as current.
  EXPECT_NE(r.out.find("\n  dev         API: http://127.0.0.1:9000  App: http://127.0.0.1:9001\n"), std::string::npos)
      << r.out;
}

TEST_F(EnvTest, SetKeepsTheTokenOfARedefinedEnvironmentAndTheFileModes) {
  WriteFile(cfgPath(), R"({"environments":{"prod":{"api_base_url":"https://old","app_url":"https://old-app",)"
                       R"("token":"prod-tok","expires_at":17,"refresh_until":18}}})");
  // Both modes are set to something other than the 0600 and 0700 a first save produces, so that a
  // kept mode can be told apart from a reset one.
  chmod(cfgPath().c_str(), 0640);
  chmod(dir().c_str(), 0755);
  RunResult r = Run({"env", "set", "prod", "--api-url", "https://new/", "--app-url", "https://new-app"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole entry is compared: only the two URLs may change, and the token with both of its
  // times must survive the redefinition.
  EXPECT_EQ(savedConfig()["environments"]["prod"],
            (nlohmann::json{{"api_base_url", "https://new"}, {"app_url", "https://new-app"},
                            {"token", "prod-tok"}, {"expires_at", 17}, {"refresh_until", 18}}));
  // The directory keeps its mode; the file holds a token, so it is 0600
  // whatever it was.
  EXPECT_EQ(FileMode(cfgPath()), 0600u);
  EXPECT_EQ(FileMode(dir()), 0755u);

  r = Run({"env", "list"});
  // The stored entry replaces the built-in `prod` URLs, and `prod` is current because the file
  // names no other. A stored token is enough for "(logged in)", even with an expires_at as long
  // past as 17.
  EXPECT_NE(r.out.find("* prod        API: https://new  App: https://new-app (logged in)\n"), std::string::npos)
      << r.out;
  r = Run({"env", "current"});
  EXPECT_NE(r.out.find("  Status:  logged in\n"), std::string::npos) << r.out;
}

TEST_F(EnvTest, FailuresLeaveTheFileUntouched) {
  // The file is compared as text, so a save that changed nothing but the layout would be noticed
  // too.
  const std::string before =
      R"({"current_env":"dev","environments":{"dev":{"api_base_url":"http://d","app_url":"http://d"}}})";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // An empty URL counts as a missing one, and `local` and `prod` cannot be deleted even though
  // this file does not list them.
  const std::vector<Case> cases = {
      {{"env", "set", "x", "--api-url", "http://a"}, "both --api-url and --app-url are required"},
      {{"env", "set", "x", "--app-url", "http://a"}, "both --api-url and --app-url are required"},
      {{"env", "set", "x", "--api-url", "", "--app-url", "http://a"}, "both --api-url and --app-url are required"},
      {{"env", "set", "--api-url", "http://a", "--app-url", "http://b"}, "accepts 1 arg(s), received 0"},
      {{"env", "use"}, "accepts 1 arg(s), received 0"},
      {{"env", "use", "dev", "local"}, "accepts 1 arg(s), received 2"},
      {{"env", "delete"}, "accepts 1 arg(s), received 0"},
      {{"env", "use", "staging"}, R"(environment "staging" not found)"},
      {{"env", "delete", "staging"}, R"(environment "staging" not found)"},
      {{"env", "delete", "prod"}, R"(cannot delete predefined environment "prod")"},
      {{"env", "delete", "local"}, R"(cannot delete predefined environment "local")"},
  };
  for (const auto& c : cases) {
    // `env use` and `env delete` without a name have only two words, hence the size check before
    // the third is read.
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    // The file is written anew for each case, so damage done by one command cannot show up as a
    // failure of the next.
    WriteFile(cfgPath(), before);
    ExpectUsageError(Run(c.args), c.message);
    EXPECT_EQ(ReadFile(cfgPath()), before);
  }
  // Without a file, a failing command creates none.
  std::filesystem::remove_all(dir());
  ExpectUsageError(Run({"env", "use", "staging"}), R"(environment "staging" not found)");
  ExpectUsageError(Run({"env", "set", "x", "--api-url", "http://a"}), "both --api-url and --app-url are required");
  EXPECT_FALSE(FileExists(dir()));
}

TEST_F(EnvTest, MalformedConfigIsReportedAndNeverRewritten) {
  // Three ways to be malformed: JSON that breaks off, a key with a value of the wrong type, and a
  // top level that is not an object.
  const std::vector<std::string> files = {"{\"environments\": {", R"({"token": 42})", "[]"};
  const std::vector<std::vector<std::string>> commands = {
      {"env", "list"},
      {"env", "current"},
      {"env", "set", "dev", "--api-url", "http://a", "--app-url", "http://b"},
      {"env", "use", "local"},
      {"env", "delete", "dev"},
  };
  for (const auto& content : files) {
    for (const auto& args : commands) {
      SCOPED_TRACE(content + " / " + args[1]);
      WriteFile(cfgPath(), content);
      RunResult r = Run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // Only the prefix is compared, which leaves the parser's own wording open; ExpectUsageError
      // would need the complete message.
      EXPECT_EQ(r.err.rfind("Error: failed to parse config: ", 0), 0u) << r.err;
      EXPECT_EQ(ReadFile(cfgPath()), content);
    }
  }
}

TEST_F(EnvTest, UseCarriesOverToTheNextProcess) {
  // The steps below need this environment, so a failure here ends the test.
  ASSERT_EQ(Run({"env", "set", "dev", "--api-url", "http://d-api", "--app-url", "http://d-app"}).status, 0);
  RunResult r = Run({"env", "use", "dev"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // `dev` was set without a token, which is what brings the second log line.
  ExpectLogLines(r.err, {R"(Switched to environment "dev" (API: http://d-api, App: http://d-app))",
                         "Note: You are not logged in to this environment. Run 'login' to authenticate."});
  EXPECT_EQ(savedConfig()["current_env"], "dev");

  r = Run({"env", "current"});
  EXPECT_EQ(r.out, "Current environment: dev\n  API URL: http://d-api\n  App URL: http://d-app\n"
                   "  Status:  not logged in\n");
  r = Run({"env", "list"});
  EXPECT_NE(r.out.find("\n* dev         API: http://d-api"), std::string::npos) << r.out;
  // The row is enclosed in newlines and carries the blank marker, so it matches only if the star
  // has moved away from `prod`.
  std::string prodRow = "\n";
  prodRow += prodLine("  ");
  prodRow += "\n";
  EXPECT_NE(r.out.find(prodRow), std::string::npos) << r.out;
}

TEST_F(EnvTest, UseOfALoggedInEnvironmentLogsNoNote) {
  WriteFile(cfgPath(), R"({"environments":{"dev":{"api_base_url":"http://d","app_url":"http://e","token":"t"}}})");
  RunResult r = Run({"env", "use", "dev"});
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectLogLines(r.err, {R"(Switched to environment "dev" (API: http://d, App: http://e))"});
}

TEST_F(EnvTest, DeletingTheCurrentEnvironmentMakesLocalCurrent) {
  ASSERT_EQ(Run({"env", "set", "dev", "--api-url", "http://d", "--app-url", "http://e"}).status, 0);
  ASSERT_EQ(Run({"env", "use", "dev"}).status, 0);
  RunResult r = Run({"env", "delete", "dev"});
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectLogLines(r.err, {R"(Environment "dev" deleted)"});
  auto cfg = savedConfig();
  // The fallback has to be written out: with no current_env in the file, `prod` would become
  // current, as the tests without a file show.
  EXPECT_EQ(cfg["current_env"], "local");
  EXPECT_FALSE(cfg["environments"].contains("dev"));
  EXPECT_EQ(Run({"env", "current"}).out.rfind("Current environment: local\n  API URL: http://localhost:8080\n", 0), 0u);
}

TEST_F(EnvTest, QuorvelEnvWinsButLeavesNoTrace) {
  WriteFile(cfgPath(),
            R"({"current_env":"dev","environments":{"dev":{"api_base_url":"http://d","app_url":"http://e"}}})");
  RunResult r = Run({"env", "list"}, {{"QUORVEL_ENV", "local"}});
  // The variable moves the star to `local` although the file says `dev`.
  EXPECT_EQ(r.out.rfind("Environments:\n  dev         API: http://d  App: http://e\n* local ", 0), 0u) << r.out;

  r = Run({"env", "set", "other", "--api-url", "http://o", "--app-url", "http://p"}, {{"QUORVEL_ENV", "local"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The save above ran with `local` in effect, yet the stored choice must remain `dev`.
  EXPECT_EQ(savedConfig()["current_env"], "dev");
  EXPECT_EQ(Run({"env", "current"}).out.rfind("Current environment: dev\n", 0), 0u);

  // A name of no stored environment answers with the URLs of `local`.
  r = Run({"env", "current"}, {{"QUORVEL_ENV", "nosuch"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Current environment: nosuch\n  API URL: http://localhost:8080\n  App URL: http://localhost:3000\n"
                   "  Status:  not logged in\n");
  // No row bears the name `nosuch`, so no row gets the star.
  r = Run({"env", "list"}, {{"QUORVEL_ENV", "nosuch"}});
  EXPECT_EQ(r.out.find("* "), std::string::npos) << r.out;

  // Without a stored choice, a save under QUORVEL_ENV writes none.
  std::filesystem::remove_all(dir());
  ASSERT_EQ(Run({"env", "set", "x", "--api-url", "http://x", "--app-url", "http://y"}, {{"QUORVEL_ENV", "local"}})
                .status,
            0);
  EXPECT_FALSE(savedConfig().contains("current_env"));
}

TEST_F(EnvTest, ListDetails) {
  // A long name is printed whole; token variables do not count as logged in;
  // unknown keys are dropped by the next save.
  WriteFile(cfgPath(),
            R"({"future":1,"environments":{"a-very-long-name":{"api_base_url":"http://l","app_url":"http://m"}}})");
  RunResult r = Run({"env", "list"}, {{"QUORVEL_TOKEN", "from-env"}, {"QUORVEL_CLI_TOKEN", "from-env"}});
  // A name longer than the padding shifts only its own row; the others keep their columns.
  EXPECT_EQ(r.out, "Environments:\n"
                   "  a-very-long-name  API: http://l  App: http://m\n"
                   "  local       API: http://localhost:8080  App: http://localhost:3000\n" +
                       prodLine("* ") + "\n");
  // `env use` is run here because it saves the file, which is when the unknown key disappears.
  ASSERT_EQ(Run({"env", "use", "local"}).status, 0);
  auto cfg = savedConfig();
  EXPECT_FALSE(cfg.contains("future"));
  EXPECT_TRUE(cfg["environments"].contains("a-very-long-name"));
}

TEST_F(EnvTest, GroupIsHiddenButPrintsItsHelp) {
  RunResult r = Run({"env"});
  EXPECT_EQ(r.status, 0);
  for (const char* sub : {"list", "set", "use", "current", "delete"}) {
    // The line break, the indent and the spaces after the name tie the match to an entry of the
    // command list, so a mention elsewhere in the help does not count.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\n  ") + sub + " +"))) << sub << "\n" << r.out;
  }
  r = Run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(std::regex_search(r.out, std::regex("\n  env +Manage"))) << r.out;
}

}  // namespace
