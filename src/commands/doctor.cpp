// `quorvel doctor` (hidden): what this client would use, and where each
// value comes from: the environment, the service addresses, the token (its
// presence and source, never its text), the workspace, the local files, and
// whether the service accepts the token. A failed check is reported in the
// document, and the exit status says whether the client can work at all.
//
// The line on standard error after every AUTH_FAILED document lives here
// too, since it tells the same story as the token part of the document:
// where the token came from, whether it has expired, and what to run next.
#include <sys/stat.h>

#include <chrono>

#include "api/constants.h"
#include "api/url.h"
#include "buildinfo.h"
#include "catalog/catalog.h"
#include "commands/doctor.h"
#include "config/config.h"
#include "output/output.h"
#include "turn/context.h"
#include "util/env.h"
#include "util/quote.h"
#include "util/timefmt.h"

namespace quorvel::commands {

namespace {

constexpr auto kProfileTimeLimit = std::chrono::seconds(10);

output::Json valueFrom(const std::string& value, const std::string& source) {
  output::Json j = output::Json::object();
  j["value"] = value;
  j["source"] = source;
  return j;
}

// The first of the variables that is set (non-empty), "" when none is.
std::string firstSetVar(const env::Vars& vars, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (!vars.Get(n).empty()) return n;
  }
  return "";
}

// Where the token of this run comes from, as the client resolves it:
// QUORVEL_CLI_TOKEN, then QUORVEL_TOKEN, then the current environment's entry
// in the configuration file, then the file's token from before environments.
struct tokenOrigin {
  std::string variable;  // the variable that holds it, "" when none does
  bool inEnvironment = false;  // the file's entry of `environment` holds it
  bool inFile = false;         // the file's token outside any environment holds it
  std::string environment;     // the environment the file is read for
  int64_t expiresAt = 0;       // as stored beside a token from the file; 0: not known
  bool present() const { return !variable.empty() || inEnvironment || inFile; }
};

// c has had EnsureEnvironments; used is the environment whose entry counts
// (a name that matches none falls back to "local").
tokenOrigin findTokenOrigin(const env::Vars& vars, config::Config& c, const std::string& used) {
  tokenOrigin t;
  t.environment = used;
  t.variable = firstSetVar(vars, {env::kEnvCLIToken, env::kEnvToken});
  if (!t.variable.empty()) return t;  // a token from a variable carries no expiry of its own
  const auto current = c.GetCurrentEnvironment();
  if (current && !current->token.empty()) {
    t.inEnvironment = true;
  } else if (!c.token.empty()) {
    t.inFile = true;
  }
  if (t.present()) t.expiresAt = c.GetExpiresAt();
  return t;
}

// The environment whose entry the configuration's token is read from.
std::string environmentUsed(config::Config& c) {
  const std::string name = c.CurrentEnvName();
  return c.environments->count(name) > 0 ? name : config::kLocalEnv;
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
  // The check reports what one request sees, without retries.
  api::Client client = f.NewClient().WithoutRetries();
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

// The agent turn this client would tag its generations with: the turn
// variables that are set, and the canvas context file (where it is looked
// for, and whether it was found, used or rejected and why).
output::Json turnInfo(const env::Vars& vars, std::chrono::system_clock::time_point now) {
  output::Json j = output::Json::object();
  output::Json set = output::Json::array();
  for (const char* name : {env::kEnvTurnID, env::kEnvCanvasID, env::kEnvCanvasAgentChatID, env::kEnvCanvasTurnToken,
                           env::kEnvOutputDir}) {
    if (!vars.GetTrimmed(name).empty()) set.push_back(name);
  }
  j["running"] = turn::turnRunning(vars, now);
  j["variables"] = std::move(set);
  const turn::canvasContextRead ctx = turn::readCanvasContextFile(vars, now);
  output::Json file = output::Json::object();
  file["path"] = ctx.path;
  file["source"] = vars.GetTrimmed(env::kEnvCanvasContextFile).empty() ? "default" : env::kEnvCanvasContextFile;
  file["state"] = ctx.valid ? "used" : ctx.found ? "rejected" : "not found";
  output::PutOmitEmpty(file, "reason", ctx.rejected);
  if (ctx.valid) output::PutOmitEmpty(file, "canvas_id", ctx.file.canvas_id);
  j["context_file"] = std::move(file);
  j["output_dir"] = turn::turnOutputDir(vars);
  return j;
}

}  // namespace

void doctorRun(doctorOptions& o) {
  const env::Vars& vars = o.f->vars;
  auto path = config::ConfigPath(vars);
  auto cfg = config::Load(vars);
  config::Config c;
  if (cfg.ok()) c = cfg.value;
  else c.SetOverrides(vars);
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
  if (!vars.Get(env::kEnvEnv).empty()) {
    envSource = env::kEnvEnv;
  } else if (!c.current_env.empty() && c.current_env == envName) {
    envSource = "configuration file";
  }
  data["environment"] = valueFrom(envName, known ? envSource : envSource + " (no such environment; local is used)");

  const std::string apiURL = o.f->NewClient().BaseURL();
  std::string apiSource = firstSetVar(vars, {env::kEnvAPIURL, env::kEnvAPIBaseURL});
  if (apiSource.empty()) apiSource = current && !current->api_base_url.empty() ? fromRecord : "default";
  // A password in the address (https://user:pw@host) is not shown.
  data["api_url"] = valueFrom(api::RedactURL(apiURL, /*dropQuery=*/false), apiSource);
  data["app_url"] = valueFrom(api::RedactURL(c.GetAppURL(), /*dropQuery=*/false), current ? fromRecord : "default");

  output::Json token = output::Json::object();
  const tokenOrigin origin = findTokenOrigin(vars, c, used);
  std::string tokenSource = "none";
  if (!origin.variable.empty()) {
    tokenSource = origin.variable;
  } else if (origin.inEnvironment) {
    tokenSource = fromFile;
  } else if (origin.inFile) {
    tokenSource = "configuration file";
  }
  const bool haveToken = origin.present();
  token["present"] = haveToken;
  token["source"] = tokenSource;
  if (origin.expiresAt > 0) token["expires_at"] = origin.expiresAt;
  data["token"] = token;

  const std::string ws = c.GetWorkspaceID();
  std::string wsSource = "none";
  if (!vars.Get(env::kEnvWorkspace).empty()) {
    wsSource = env::kEnvWorkspace;
  } else if (!ws.empty()) {
    wsSource = "configuration file";
  }
  data["workspace"] = valueFrom(ws, wsSource);

  output::Json files = output::Json::object();
  const config::Paths paths = o.f->Paths();
  files["model_cache"] = catalog::modelCachePath(paths, apiURL, api::kModelsPath);
  auto hist = ws.empty() ? Result<std::string>(Error("no workspace")) : paths.HistoryFile(ws);
  files["history"] = hist.ok() ? hist.value : "";
  data["files"] = files;

  output::Json tls = output::Json::object();
  tls["SSL_CERT_FILE"] = vars.Get(env::kEnvSSLCertFile);
  tls["SSL_CERT_DIR"] = vars.Get(env::kEnvSSLCertDir);
  data["trust_store"] = tls;

  data["turn"] = turnInfo(vars, o.f->Now());
  data["profile"] = profileCheck(*o.f, haveToken);
  const bool profileOK = data["profile"].contains("ok") && data["profile"]["ok"] == true;
  output::Print(o.f->io.out, data);
  // The client cannot work without a token, without a workspace, or when the
  // service does not take the token (unreachable, or refusing it).
  if (!haveToken || ws.empty() || !profileOK) throw output::ExitRequest{1, ""};
}

namespace {

// "2026-06-17T14:29:48Z".
std::string unixTime(int64_t sec) { return util::FormatRFC3339(util::FromUnix(sec)); }

}  // namespace

std::string authFailureNote(const Factory& f) {
  constexpr const char* kDoctor = "'quorvel doctor' to see more";
  auto cfg = config::Load(f.vars);
  if (!cfg.ok()) {
    // Most likely what failed: the document says why.
    const std::string variable = firstSetVar(f.vars, {env::kEnvCLIToken, env::kEnvToken});
    return (variable.empty() ? "" : "the token came from " + variable + ", but ") +
           "the configuration file could not be read; next: run " + kDoctor;
  }
  config::Config c = cfg.value;
  c.EnsureEnvironments();
  const tokenOrigin t = findTokenOrigin(f.vars, c, environmentUsed(c));
  const std::string envEntry = "the configuration file's environment " + util::Quote(t.environment);
  if (!t.present()) {
    return "no token was found (QUORVEL_CLI_TOKEN, QUORVEL_TOKEN and " + envEntry +
           " hold none); next: run 'quorvel login', or " + kDoctor;
  }
  if (!t.variable.empty()) {
    return "the token came from " + t.variable +
           ", whose expiry is not known here; next: replace it, or unset it and run 'quorvel login', or run " +
           kDoctor;
  }
  std::string where = t.inEnvironment ? envEntry : "the configuration file (outside any environment)";
  std::string expiry = "its expiry is not recorded";
  if (t.expiresAt > 0) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(f.Now().time_since_epoch()).count();
    expiry = t.expiresAt <= now ? "it expired at " + unixTime(t.expiresAt)
                                : "it has not expired (it expires at " + unixTime(t.expiresAt) + ")";
  }
  return "the token came from " + where + " and " + expiry + "; next: run 'quorvel login', or " + kDoctor;
}

output::Json authFailureFacts(const Factory& f) {
  output::Json j = output::Json::object();
  j["hint"] = "quorvel login";
  std::string source = firstSetVar(f.vars, {env::kEnvCLIToken, env::kEnvToken});
  int64_t expiresAt = 0;
  if (auto cfg = config::Load(f.vars); cfg.ok()) {
    config::Config c = cfg.value;
    c.EnsureEnvironments();
    const tokenOrigin t = findTokenOrigin(f.vars, c, environmentUsed(c));
    if (t.inEnvironment) source = "configuration file, environment " + t.environment;
    if (t.inFile) source = "configuration file";
    expiresAt = t.expiresAt;
  }
  j["token_source"] = source.empty() ? "none" : source;
  if (expiresAt > 0) j["token_expires_at"] = unixTime(expiresAt);
  j["note"] = authFailureNote(f);
  return j;
}

std::unique_ptr<cli::Command> doctorCmd(Factory& f, RunFunc<doctorOptions> runF) {
  auto cmd = std::make_unique<cli::Command>(
      "doctor", "Show the settings this client would use and where each comes from", cli::Args::NoArgs(),
      runWith(newOptions<doctorOptions>(f), std::move(runF), doctorRun));
  cmd->hidden = true;
  cmd->longHelp =
      "Show the environment, service addresses, token source, workspace and local\n"
      "files this client would use, where each comes from, and whether the service\n"
      "accepts the token (GET /users/profile). The token itself is never shown.\n"
      "A failed check is reported in the document. The exit status is 1 when the\n"
      "client cannot work (no token, no workspace, or the service did not accept\n"
      "the token), otherwise 0.";
  return cmd;
}

}  // namespace quorvel::commands
