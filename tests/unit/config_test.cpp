// Configuration file, environments, token and workspace resolution, with a
// private HOME per test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "buildinfo.h"
#include "commands/workspace.h"
#include "config/config.h"

namespace {

using quorvel::config::Config;
using quorvel::config::Environment;

// Gives each test a fresh directory under /tmp as HOME, held in a Vars object that is passed to
// Load, Save and GetWorkspace, so the process environment is never changed. A test puts the file
// in place as raw text through writeConfig or through Save, then checks it as parsed values
// through load or as exact bytes through readConfig. TearDown removes the whole directory, so no
// file passes from one test to the next.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    vars_.Set("HOME", home_);
    // Only the name is formed here. The directory stays absent until a test or Save creates it,
    // which MissingFileLoadsEmptyAndCreatesNothing depends on.
    path_ = home_ + "/.quorvel/config.json";
  }
  void TearDown() override {
    std::filesystem::remove_all(home_);
  }

  // Creates the directory when needed and truncates an existing file, so one test can call it
  // repeatedly to switch between contents.
  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(home_ + "/.quorvel");
    std::ofstream(path_, std::ios::binary) << text;
  }
  // Returns the bytes unchanged, so escapes and a missing final newline stay visible to the
  // caller. A file that cannot be opened reads as an empty string.
  std::string readConfig() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // For files that must parse. ASSERT macros need a void function, so a failure is recorded with
  // EXPECT and the test goes on with whatever value came back.
  Config load() {
    auto r = quorvel::config::Load(vars_);
    EXPECT_FALSE(r.err) << r.err.text();
    return r.value;
  }
  // Keeps the permission bits and drops the file type, so the result compares directly with octal
  // modes. A path that cannot be examined gives 0, which matches none of the expected modes.
  static unsigned mode(const std::string& p) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  std::string home_, path_;
  // The environment the configuration is read with; each test starts with
  // nothing but HOME.
  quorvel::env::Vars vars_;
};

TEST_F(ConfigTest, MissingFileLoadsEmptyAndCreatesNothing) {
  Config cfg = load();
  EXPECT_EQ(cfg.GetToken(), "");
  EXPECT_EQ(cfg.GetWorkspaceID(), "");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.quorvel"));
}

TEST_F(ConfigTest, LoadErrors) {
  struct Case {
    const char* name;
    const char* content;
  };
  // An empty file is an error although a missing one is not. The refresh_until case is 2^64 - 1,
  // above the int64 maximum of 9223372036854775807, so it must be rejected and not wrapped.
  const Case malformed[] = {
      {"syntax", "{\"token\": "},
      {"empty file", ""},
      {"top level array", "[1,2]"},
      {"token not a string", R"({"token": 5})"},
      {"expires_at a string", R"({"expires_at": "1700000000"})"},
      {"expires_at fractional", R"({"expires_at": 1.5})"},
      {"refresh_until beyond int64", R"({"refresh_until": 18446744073709551615})"},
      {"environments an array", R"({"environments": []})"},
      {"environment a string", R"({"environments": {"dev": "http://x"}})"},
      {"environment url a number", R"({"environments": {"dev": {"api_base_url": 8080}}})"},
      {"workspace a bool", R"({"workspace_id": true})"},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.name);
    writeConfig(c.content);
    auto r = quorvel::config::Load(vars_);
    ASSERT_TRUE(r.err);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the
    // parser's own detail after the prefix is left free.
    EXPECT_EQ(r.err.text().rfind("failed to parse config: ", 0), 0u) << r.err.text();
    EXPECT_EQ(r.value.token, "");
    EXPECT_FALSE(r.value.environments.has_value());
  }

  // The regular file must go first, since create_directories cannot make a directory over it.
  // Reading a directory fails for root too, which removing read permission would not achieve.
  std::filesystem::remove(path_);
  std::filesystem::create_directories(path_);  // a directory where the file should be
  auto r = quorvel::config::Load(vars_);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text().rfind("failed to read config: ", 0), 0u) << r.err.text();

  vars_.Unset("HOME");
  r = quorvel::config::Load(vars_);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text().rfind("failed to resolve home directory: ", 0), 0u) << r.err.text();
  Config cfg;
  quorvel::Error err = quorvel::config::Save(vars_, cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("failed to resolve home directory: ", 0), 0u) << err.text();
}

TEST_F(ConfigTest, NullValuesAndUnknownKeysAreLenient) {
  writeConfig(R"({"token": null, "workspace_id": "ws-1", "future_key": {"a": [1]}, "environments": null})");
  Config cfg = load();
  EXPECT_EQ(cfg.workspace_id, "ws-1");
  ASSERT_FALSE(quorvel::config::Save(vars_, cfg));
  // The null token counts as unset and future_key is dropped on saving. The absence of
  // environments also shows that loading and saving alone do not add the predefined ones.
  EXPECT_EQ(readConfig(), "{\n  \"workspace_id\": \"ws-1\"\n}");
}

TEST_F(ConfigTest, SaveWritesDeclaredOrderOmittingEmptyWithoutTrailingNewline) {
  Config cfg;
  cfg.workspace_id = "ws-1";
  cfg.default_workspace = "ws-1";
  cfg.refresh_until = 9;
  cfg.token = "top";
  cfg.current_env = "dev";
  // The map sorts by name, so dev is written before prod although prod is listed first. Empty
  // strings and zero times are left out: prod keeps only its two addresses.
  cfg.environments = std::map<std::string, Environment>{
      {"prod", {"https://api.example", "https://app.example", "", 0, 0}},
      {"dev", {"http://d:1", "http://d:2", "tok<&>", 1700000000123, 0}},
  };
  ASSERT_FALSE(quorvel::config::Save(vars_, cfg));
  EXPECT_EQ(readConfig(),
            "{\n"
            "  \"token\": \"top\",\n"
            "  \"refresh_until\": 9,\n"
            "  \"current_env\": \"dev\",\n"
            "  \"environments\": {\n"
            "    \"dev\": {\n"
            "      \"api_base_url\": \"http://d:1\",\n"
            "      \"app_url\": \"http://d:2\",\n"
            "      \"token\": \"tok\\u003c\\u0026\\u003e\",\n"
            "      \"expires_at\": 1700000000123\n"
            "    },\n"
            "    \"prod\": {\n"
            "      \"api_base_url\": \"https://api.example\",\n"
            "      \"app_url\": \"https://app.example\"\n"
            "    }\n"
            "  },\n"
            "  \"workspace_id\": \"ws-1\",\n"
            "  \"default_workspace\": \"ws-1\"\n"
            "}");

  Config back = load();
  EXPECT_EQ(back.token, "top");
  EXPECT_EQ(back.refresh_until, 9);
  EXPECT_EQ(back.current_env, "dev");
  ASSERT_TRUE(back.environments.has_value());
  EXPECT_EQ(back.environments->at("dev").token, "tok<&>");
  EXPECT_EQ(back.environments->at("dev").expires_at, 1700000000123);
}

TEST_F(ConfigTest, SaveModes) {
  Config cfg;
  cfg.workspace_id = "ws";
  ASSERT_FALSE(quorvel::config::Save(vars_, cfg));
  EXPECT_EQ(mode(home_ + "/.quorvel"), 0700u);
  EXPECT_EQ(mode(path_), 0600u);

  // Existing modes are kept, and no temporary file is left beside the file.
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  // 0640 and 0750 differ from the 0600 and 0700 of a first save, so a save that recreated either
  // one with default modes would be noticed.
  ASSERT_EQ(chmod((home_ + "/.quorvel").c_str(), 0750), 0);
  ASSERT_FALSE(quorvel::config::Save(vars_, cfg));
  EXPECT_EQ(mode(path_), 0640u);
  EXPECT_EQ(mode(home_ + "/.quorvel"), 0750u);
  // Only config.json may remain; a leftover temporary file would make the count 2.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home_ + "/.quorvel")) entries++;
  EXPECT_EQ(entries, 1u);

  // The owner is kept too where the process may set it (a run under sudo).
  if (geteuid() == 0) {
    // Changing the owner needs root, hence the condition. Both ids differ from root's 0, so a new
    // file owned by the process would fail the checks. The owner set here also stays in place for
    // the loop below.
    ASSERT_EQ(chown(path_.c_str(), 4321, 4322), 0);
    ASSERT_FALSE(quorvel::config::Save(vars_, cfg));
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }

  // A file that holds a token is 0600 whatever mode it had; its owner is
  // still kept.
  struct TokenCase {
    const char* where;
    std::function<void(Config&)> put;
    unsigned mode;
  };
  // What counts is a non-empty token at either level. An environment entry with an empty token
  // does not tighten the mode, so the last case stays at 0644.
  const TokenCase tokens[] = {
      {"no token", [](Config&) {}, 0644u},
      {"top-level token", [](Config& c) { c.token = "t"; }, 0600u},
      {"environment token",
       [](Config& c) {
         quorvel::config::Environment e;
         e.token = "t";
         c.environments = std::map<std::string, quorvel::config::Environment>{{"dev", e}};
       },
       0600u},
      {"environment without one",
       [](Config& c) { c.environments = std::map<std::string, quorvel::config::Environment>{{"dev", {}}}; }, 0644u},
  };
  for (const auto& t : tokens) {
    Config c;
    c.workspace_id = "ws";
    t.put(c);
    // The mode is reset before each save because a token case leaves 0600 behind. Without this,
    // the last case would start from 0600 and could not show that 0644 is kept.
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    ASSERT_FALSE(quorvel::config::Save(vars_, c));
    EXPECT_EQ(mode(path_), t.mode) << t.where;
    if (geteuid() == 0) {
      struct stat st {};
      ASSERT_EQ(stat(path_.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 4321u) << t.where;
    }
  }
}

TEST_F(ConfigTest, SaveThroughSymlinkReplacesTheTarget) {
  std::string real = home_ + "/dotfiles/config.json";
  std::filesystem::create_directories(home_ + "/dotfiles");
  std::ofstream(real) << "{}";
  std::filesystem::create_directories(home_ + "/.quorvel");
  std::filesystem::create_symlink(real, path_);
  Config cfg;
  cfg.workspace_id = "ws";
  ASSERT_FALSE(quorvel::config::Save(vars_, cfg));
  // Renaming a new file over the link would turn path_ into a regular file. The link must survive,
  // and reading through it must give the new content in place of the original {}.
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(load().workspace_id, "ws");
}

TEST_F(ConfigTest, SaveFailureIsReported) {
  std::filesystem::create_directories(home_);
  // A regular file occupying the directory's name makes its creation fail, even for root.
  std::ofstream(home_ + "/.quorvel") << "not a directory";
  Config cfg;
  quorvel::Error err = quorvel::config::Save(vars_, cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("failed to create config directory: ", 0), 0u) << err.text();
}

TEST_F(ConfigTest, CurrentEnvironmentName) {
  struct Case {
    const char* name;
    const char* quorvelEnv;  // nullptr: unset
    const char* stored;      // current_env in the file
    const char* want;
  };
  // A non-empty variable comes first, then the stored name, then the default. The two sources
  // treat unknown names differently: a stored "gone" falls back to the default, while "nosuch"
  // from the variable is returned as it is.
  const Case cases[] = {
      {"nothing set: default", nullptr, "", quorvel::buildinfo::kDefaultEnv},
      {"stored choice", nullptr, "local", "local"},
      {"stored custom choice", nullptr, "dev", "dev"},
      {"stored name of no environment", nullptr, "gone", quorvel::buildinfo::kDefaultEnv},
      {"variable wins over the file", "local", "dev", "local"},
      {"empty variable is ignored", "", "dev", "dev"},
      {"variable naming no environment", "nosuch", "dev", "nosuch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // vars_ is shared by all cases, so a null entry must remove the variable explicitly or the
    // value of an earlier case would still apply.
    if (c.quorvelEnv) vars_.Set("QUORVEL_ENV", c.quorvelEnv);
    else vars_.Unset("QUORVEL_ENV");
    Config cfg;
    cfg.SetOverrides(vars_);
    cfg.current_env = c.stored;
    // Defines dev in every case, so that a stored "dev" names an existing environment while "gone"
    // does not.
    cfg.SetEnvironment("dev", "http://dev-api", "http://dev-app");
    EXPECT_EQ(cfg.CurrentEnvName(), c.want);
  }
}

TEST_F(ConfigTest, UnknownNameFallsBackToLocalAndStoresNoToken) {
  vars_.Set("QUORVEL_ENV", "nosuch");
  Config cfg;
  cfg.SetOverrides(vars_);
  EXPECT_EQ(cfg.GetAPIBaseURL(), "http://localhost:8080");
  EXPECT_EQ(cfg.GetAppURL(), "http://localhost:3000");
  // There is no entry called nosuch to hold the token, so it is dropped and not filed under local,
  // whose addresses are in use. The workspace does not belong to an environment and is stored as
  // usual.
  cfg.SetToken("t", 1, 2);
  cfg.SetWorkspaceID("ws");
  for (const auto& [name, env] : *cfg.environments) EXPECT_EQ(env.token, "") << name;
  EXPECT_EQ(cfg.GetToken(), "");
  EXPECT_EQ(cfg.GetWorkspaceID(), "ws");
}

TEST_F(ConfigTest, PredefinedEnvironmentsComeBackAndKeepExistingEntries) {
  writeConfig(R"({"environments": {"prod": {"api_base_url": "https://mine", "app_url": "https://mine-app",
                  "token": "p"}}})");
  Config cfg = load();
  // The file names only prod, yet local is listed as well. Adding the predefined entries must not
  // overwrite the custom prod addresses.
  EXPECT_EQ(cfg.ListEnvironments(), (std::vector<std::string>{"local", "prod"}));
  EXPECT_EQ(cfg.environments->at("prod").api_base_url, "https://mine");
  EXPECT_EQ(cfg.environments->at("local").api_base_url, "http://localhost:8080");

  writeConfig(R"({"workspace_id": "ws"})");
  cfg = load();
  // This file has no environments at all, so they are filled in explicitly before the lookups
  // below dereference the optional.
  cfg.EnsureEnvironments();
  EXPECT_EQ(cfg.environments->at("prod").api_base_url, quorvel::buildinfo::kProdAPIURL);
  EXPECT_EQ(cfg.environments->at("prod").app_url, quorvel::buildinfo::kProdAppURL);
  EXPECT_EQ(cfg.environments->at("prod").token, "");
}

TEST_F(ConfigTest, SetEnvironmentStripsSlashesAndKeepsCredentials) {
  Config cfg;
  cfg.SetEnvironment("dev", "http://dev:8080///", "http://dev:3000/");
  EXPECT_EQ(cfg.environments->at("dev").api_base_url, "http://dev:8080");
  EXPECT_EQ(cfg.environments->at("dev").app_url, "http://dev:3000");

  // Selecting prod works without defining it first, and it directs the following SetToken to the
  // prod entry. Redefining prod then changes its two addresses but leaves the token and both times
  // alone.
  ASSERT_FALSE(cfg.UseEnvironment("prod"));
  cfg.SetToken("prod-token", 11, 22);
  cfg.SetEnvironment("prod", "https://other/", "https://other-app");
  const Environment& prod = cfg.environments->at("prod");
  EXPECT_EQ(prod.api_base_url, "https://other");
  EXPECT_EQ(prod.token, "prod-token");
  EXPECT_EQ(prod.expires_at, 11);
  EXPECT_EQ(prod.refresh_until, 22);
}

TEST_F(ConfigTest, UseAndDeleteEnvironment) {
  Config cfg;
  cfg.SetEnvironment("dev", "http://a", "http://b");

  quorvel::Error err = cfg.UseEnvironment("staging");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "environment \"staging\" not found");
  // A failed switch leaves the stored choice untouched.
  EXPECT_EQ(cfg.current_env, "");

  ASSERT_FALSE(cfg.UseEnvironment("dev"));
  EXPECT_EQ(cfg.current_env, "dev");
  EXPECT_EQ(cfg.GetAPIBaseURL(), "http://a");

  for (const char* name : {"local", "prod"}) {
    err = cfg.DeleteEnvironment(name);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), std::string("cannot delete predefined environment \"") + name + "\"");
  }
  err = cfg.DeleteEnvironment("staging");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "environment \"staging\" not found");

  // dev is the stored choice at this point, so deleting it must also move current_env to local;
  // otherwise the configuration would name an entry that no longer exists.
  ASSERT_FALSE(cfg.DeleteEnvironment("dev"));
  EXPECT_EQ(cfg.current_env, "local");
  EXPECT_EQ(cfg.CurrentEnvName(), "local");
  EXPECT_EQ(cfg.ListEnvironments(), (std::vector<std::string>{"local", "prod"}));
}

TEST_F(ConfigTest, DeletingAnotherEnvironmentKeepsTheStoredChoice) {
  Config cfg;
  cfg.SetEnvironment("a", "http://a", "http://a");
  cfg.SetEnvironment("b", "http://b", "http://b");
  ASSERT_FALSE(cfg.UseEnvironment("a"));
  vars_.Set("QUORVEL_ENV", "b");
  cfg.SetOverrides(vars_);
  // The variable makes b the environment in effect, but the file's choice is a. Deletion compares
  // with the stored name, so current_env is not reset here.
  ASSERT_FALSE(cfg.DeleteEnvironment("b"));
  EXPECT_EQ(cfg.current_env, "a");
}

TEST_F(ConfigTest, VariableNameIsNeverSaved) {
  writeConfig(R"({"current_env": "local"})");
  vars_.Set("QUORVEL_ENV", "prod");
  // Load applies the variables itself, so no SetOverrides call is needed, unlike for a Config
  // built by hand.
  Config cfg = load();
  EXPECT_EQ(cfg.CurrentEnvName(), "prod");
  cfg.SetToken("refreshed", 5, 6);  // stored under prod, the variable's environment
  ASSERT_FALSE(quorvel::config::Save(vars_, cfg));
  // Removed before loading again, since the variable would otherwise still win and hide which name
  // was stored.
  vars_.Unset("QUORVEL_ENV");
  Config back = load();
  EXPECT_EQ(back.current_env, "local");
  EXPECT_EQ(back.CurrentEnvName(), "local");
  EXPECT_EQ(back.environments->at("prod").token, "refreshed");
}

TEST_F(ConfigTest, EnvironmentListIsInByteOrder) {
  Config cfg;
  for (const char* n : {"zeta", "Alpha", "beta", "_x", "\xc3\xa9t\xc3\xa9"})
    cfg.SetEnvironment(n, "http://u", "http://u");
  // Uppercase A (0x41) comes before _ (0x5f), which comes before the lowercase letters. The name
  // starting with byte 0xc3 comes last because bytes compare as unsigned; as signed values it
  // would come first.
  EXPECT_EQ(cfg.ListEnvironments(),
            (std::vector<std::string>{"Alpha", "_x", "beta", "local", "prod", "zeta", "\xc3\xa9t\xc3\xa9"}));
}

TEST_F(ConfigTest, TokenResolution) {
  Config cfg;
  cfg.token = "top-level";
  EXPECT_EQ(cfg.GetToken(), "top-level");  // current environment has none

  // The times fall back to the top level in the same way as the token while the current
  // environment has none.
  cfg.expires_at = 100;
  cfg.refresh_until = 200;
  EXPECT_EQ(cfg.GetExpiresAt(), 100);
  EXPECT_EQ(cfg.GetRefreshUntil(), 200);

  cfg.SetToken("env-token", 300, 400);
  EXPECT_EQ(cfg.token, "top-level");  // SetToken never touches the top-level token
  EXPECT_EQ(cfg.GetToken(), "env-token");
  EXPECT_EQ(cfg.GetExpiresAt(), 300);
  EXPECT_EQ(cfg.GetRefreshUntil(), 400);

  // Variables outrank both stored tokens, and QUORVEL_CLI_TOKEN outranks QUORVEL_TOKEN.
  // SetOverrides is repeated after each change so that cfg picks it up.
  vars_.Set("QUORVEL_TOKEN", "from-token-var");
  cfg.SetOverrides(vars_);
  EXPECT_EQ(cfg.GetToken(), "from-token-var");
  EXPECT_TRUE(cfg.TokenFromVariable());
  vars_.Set("QUORVEL_CLI_TOKEN", "from-cli-var");
  cfg.SetOverrides(vars_);
  EXPECT_EQ(cfg.GetToken(), "from-cli-var");
  // An empty variable counts as unset, so the next source answers again.
  vars_.Set("QUORVEL_CLI_TOKEN", "");
  cfg.SetOverrides(vars_);
  EXPECT_EQ(cfg.GetToken(), "from-token-var");
  vars_.Unset("QUORVEL_TOKEN");
  cfg.SetOverrides(vars_);
  EXPECT_EQ(cfg.GetToken(), "env-token");
  EXPECT_FALSE(cfg.TokenFromVariable());
}

TEST_F(ConfigTest, WorkspaceResolution) {
  auto ws = quorvel::commands::GetWorkspace(vars_, "");
  ASSERT_TRUE(ws.err);
  EXPECT_EQ(ws.err.text(), "not authenticated. Run 'quorvel login' first");

  vars_.Set("QUORVEL_TOKEN", "tok");  // a token alone does not give a workspace
  ws = quorvel::commands::GetWorkspace(vars_, "");
  ASSERT_TRUE(ws.err);
  EXPECT_EQ(ws.err.text(), "not authenticated. Run 'quorvel login' first");

  // From here each step adds a stronger source while the weaker ones stay in place:
  // default_workspace, workspace_id, QUORVEL_WORKSPACE, then the flag argument.
  writeConfig(R"({"default_workspace": "ws-default"})");
  EXPECT_EQ(quorvel::commands::GetWorkspace(vars_, "").value, "ws-default");
  writeConfig(R"({"workspace_id": "ws-id", "default_workspace": "ws-default"})");
  EXPECT_EQ(quorvel::commands::GetWorkspace(vars_, "").value, "ws-id");
  vars_.Set("QUORVEL_WORKSPACE", "ws-var");
  EXPECT_EQ(quorvel::commands::GetWorkspace(vars_, "").value, "ws-var");
  EXPECT_EQ(quorvel::commands::GetWorkspace(vars_, "ws-flag").value, "ws-flag");

  // QUORVEL_WORKSPACE is still set, yet the broken file is reported: the variable does not hide a
  // load error. Only the flag gives a workspace regardless of the file.
  writeConfig("{broken");
  ws = quorvel::commands::GetWorkspace(vars_, "");
  ASSERT_TRUE(ws.err);
  EXPECT_EQ(ws.err.text().rfind("failed to load config: failed to parse config: ", 0), 0u) << ws.err.text();
  EXPECT_EQ(quorvel::commands::GetWorkspace(vars_, "ws-flag").value, "ws-flag");
}

// A missing file is not a load error, so the variable alone is enough, and no token is required to
// resolve a workspace.
TEST_F(ConfigTest, WorkspaceFromVariableWithoutFile) {
  vars_.Set("QUORVEL_WORKSPACE", "ws-var");
  auto ws = quorvel::commands::GetWorkspace(vars_, "");
  ASSERT_FALSE(ws.err) << ws.err.text();
  EXPECT_EQ(ws.value, "ws-var");
}

}  // namespace
