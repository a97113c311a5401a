// `quorvel doctor` (hidden): what this client would use, and where each
// value comes from: the environment, the service addresses, the token (its
// presence and source, never its text), the workspace, the local files, and
// whether the service accepts the token. A failed check is reported in the
// document; the command itself succeeds.
#include <sys/stat.h>

#include <chrono>

#include "api/constants.h"
#include "buildinfo.h"
#include "catalog/catalog.h"
#include "commands/commands.h"
#include "config/config.h"
#include "history/history.h"
#include "output/output.h"
#include "util/env.h"

namespace quorvel::commands {

namespace {

constexpr auto kProfileTimeLimit = std::chrono::seconds(10);

struct doctorOptions {
  Factory* f = nullptr;
};

output::Json valueFrom(const std::string& value, const std::string& source) {
  output::Json j = output::Json::object();
  j["value"] = value;
  j["source"] = source;
  return j;
}

// The first of the variables that is set (non-empty), "" when none is.
std::string firstSetVar(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (!env::Get(n).empty()) return n;
  }
  return "";
}

output::Json configFileInfo(const Result<std::string>& path, const Result<config::Config>& cfg) {
  output::Json j = output::Json::object();
  j["path"] = path.ok() ? path.value : "";
  struct stat st {};
  j["exists"] = path.ok() && stat(path.value.c_str(), &st) == 0;
  if (!cfg.ok()) j["error"] = cfg.err.text();
  return j;
}

output::Json profileCheck(const Factory& f, bool haveToken) {
  output::Json j = output::Json::object();
  j["path"] = api::kUserProfilePath;
  if (!haveToken) {
    j["checked"] = false;
    j["result"] = "no token to check";
    return j;
  }
  j["checked"] = true;
  api::Client client = f.NewClient();
  nlohmann::json answer;
  Error e = client.Get(api::Context::Background().WithTimeout(kProfileTimeLimit), api::kUserProfilePath, &answer);
  j["ok"] = !e;
  if (e) {
    j["result"] = e.text();
  } else {
    j["result"] = "the service accepted the token";
    if (answer.is_object() && answer.contains("email") && answer["email"].is_string()) {
      j["user_email"] = answer["email"].get<std::string>();
    }
  }
  return j;
}

Error doctorRun(doctorOptions& o) {
  auto path = config::ConfigPath();
  auto cfg = config::Load();
  config::Config c = cfg.ok() ? cfg.value : config::Config{};
  c.EnsureEnvironments();
  const std::string envName = c.CurrentEnvName();
  const auto current = c.GetCurrentEnvironment();
  // A name that matches no environment falls back to "local".
  const bool known = c.environments->count(envName) > 0;
  const std::string used = known ? envName : config::kLocalEnv;
  const bool inFile = cfg.ok() && cfg.value.environments && cfg.value.environments->count(used) > 0;
  const std::string fromFile = "configuration file, environment " + used;
  const std::string fromRecord = inFile ? fromFile : "built-in environment " + used;

  output::Json data = output::Json::object();
  data["version"] = buildinfo::kVersion;
  data["config_file"] = configFileInfo(path, cfg);

  std::string envSource = "default";
  if (!env::Get(env::kEnvEnv).empty()) {
    envSource = env::kEnvEnv;
  } else if (!c.current_env.empty() && c.current_env == envName) {
    envSource = "configuration file";
  }
  data["environment"] = valueFrom(envName, known ? envSource : envSource + " (no such environment; local is used)");

  const std::string apiURL = o.f->NewClient().BaseURL();
  std::string apiSource = firstSetVar({env::kEnvAPIURL, env::kEnvAPIBaseURL});
  if (apiSource.empty()) apiSource = current && !current->api_base_url.empty() ? fromRecord : "default";
  data["api_url"] = valueFrom(apiURL, apiSource);
  data["app_url"] = valueFrom(c.GetAppURL(), current ? fromRecord : "default");

  output::Json token = output::Json::object();
  std::string tokenSource = firstSetVar({env::kEnvCLIToken, env::kEnvToken});
  if (tokenSource.empty()) {
    if (current && !current->token.empty()) {
      tokenSource = fromFile;
    } else if (!c.token.empty()) {
      tokenSource = "configuration file";
    }
  }
  const bool haveToken = !tokenSource.empty();
  token["present"] = haveToken;
  token["source"] = haveToken ? tokenSource : "none";
  // A token from the environment carries no expiry of its own.
  const bool fromVariable = !firstSetVar({env::kEnvCLIToken, env::kEnvToken}).empty();
  if (haveToken && !fromVariable && c.GetExpiresAt() > 0) token["expires_at"] = c.GetExpiresAt();
  data["token"] = token;

  const std::string ws = c.GetWorkspaceID();
  std::string wsSource = "none";
  if (!env::Get(env::kEnvWorkspace).empty()) {
    wsSource = env::kEnvWorkspace;
  } else if (!ws.empty()) {
    wsSource = "configuration file";
  }
  data["workspace"] = valueFrom(ws, wsSource);

  output::Json files = output::Json::object();
  files["model_cache"] = catalog::modelCachePath(apiURL, api::kModelsPath);
  auto hist = ws.empty() ? Result<std::string>(Error("no workspace")) : history::historyPath(ws);
  files["history"] = hist.ok() ? hist.value : "";
  data["files"] = files;

  output::Json tls = output::Json::object();
  tls["SSL_CERT_FILE"] = env::Get(env::kEnvSSLCertFile);
  tls["SSL_CERT_DIR"] = env::Get(env::kEnvSSLCertDir);
  data["trust_store"] = tls;

  data["profile"] = profileCheck(*o.f, haveToken);
  output::Print(data);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> doctorCmd(Factory& f) {
  auto cmd = std::make_unique<cli::Command>(
      "doctor", "Show the settings this client would use and where each comes from", cli::Args::NoArgs(),
      runWith<doctorOptions>(newOptions<doctorOptions>(f), nullptr, doctorRun));
  cmd->hidden = true;
  cmd->longHelp =
      "Show the environment, service addresses, token source, workspace and local\n"
      "files this client would use, where each comes from, and whether the service\n"
      "accepts the token (GET /users/profile). The token itself is never shown.\n"
      "A failed check is reported in the document; the exit status stays 0.";
  return cmd;
}

}  // namespace quorvel::commands
