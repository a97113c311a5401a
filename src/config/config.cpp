/*
 * Turns the configuration file into a Config and back, and answers what is in effect for a run.
 * Load reads and decodes the file and adds the environment's overrides; the getters then rank
 * override, stored value and fallback. Most methods first pass through EnsureEnvironments, which
 * fills in the predefined environments and settles name_, the key the lookups share. Overrides
 * stay in private members that the encoder does not read, so Save writes just the public ones.
 */
#include "config/config.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "buildinfo.h"
#include "output/json.h"
#include "util/fileio.h"
#include "util/localfile.h"
#include "util/jsonread.h"
#include "util/quote.h"
#include "config/paths.h"
#include "util/env.h"
#include "util/strings.h"

namespace quorvel::config {

namespace {

constexpr const char* kLocalAPIURL = "http://localhost:8080";
constexpr const char* kLocalAppURL = "http://localhost:3000";

// ---- decoding ------------------------------------------------------------

Error decodeEnvironment(const nlohmann::json& v, Environment& env) {
  constexpr const char* kWhere = "Environment";
  if (Error e = jsonread::Object(v, kWhere)) return e;
  for (auto [key, field] : {std::pair{"api_base_url", &env.api_base_url}, std::pair{"app_url", &env.app_url},
                            std::pair{"token", &env.token}}) {
    if (Error e = jsonread::String(v, key, *field, kWhere)) return e;
  }
  for (auto [key, field] : {std::pair{"expires_at", &env.expires_at}, std::pair{"refresh_until", &env.refresh_until}}) {
    if (Error e = jsonread::Int(v, key, *field, kWhere)) return e;
  }
  return {};
}

// Each step runs only while err is empty, so the first failure is the one reported. cfg may be
// half filled by then, and Load drops it.
Error decodeConfig(const nlohmann::json& doc, Config& cfg) {
  constexpr const char* kWhere = "Config";
  Error err = jsonread::Object(doc, kWhere);
  if (!err) err = jsonread::String(doc, "token", cfg.token, kWhere);
  if (!err) err = jsonread::Int(doc, "expires_at", cfg.expires_at, kWhere);
  if (!err) err = jsonread::Int(doc, "refresh_until", cfg.refresh_until, kWhere);
  if (!err) err = jsonread::String(doc, "current_env", cfg.current_env, kWhere);
  if (!err) {
    auto envs = jsonread::ObjectMember(doc, "environments", kWhere);
    err = envs.err;
    // Without an environments object the member stays unset. The map is built aside and moved in
    // whole, and after a failed entry the loop decodes no more.
    if (!err && envs.value) {
      std::map<std::string, Environment> decoded;
      for (const auto& [name, value] : envs.value->items()) {
        if (!err) err = decodeEnvironment(value, decoded[name]);
      }
      cfg.environments = std::move(decoded);
    }
  }
  if (!err) err = jsonread::String(doc, "workspace_id", cfg.workspace_id, kWhere);
  if (!err) err = jsonread::String(doc, "default_workspace", cfg.default_workspace, kWhere);
  return err;
}

// ---- encoding ------------------------------------------------------------

output::Json encodeEnvironment(const Environment& env) {
  output::Json o = output::Json::object();
  // Both URLs are written even when empty, unlike the members below.
  o["api_base_url"] = env.api_base_url;
  o["app_url"] = env.app_url;
  output::PutOmitEmpty(o, "token", env.token);
  output::PutOmitEmpty(o, "expires_at", static_cast<long long>(env.expires_at));
  output::PutOmitEmpty(o, "refresh_until", static_cast<long long>(env.refresh_until));
  return o;
}

output::Json encodeConfig(const Config& cfg) {
  output::Json o = output::Json::object();
  output::PutOmitEmpty(o, "token", cfg.token);
  output::PutOmitEmpty(o, "expires_at", static_cast<long long>(cfg.expires_at));
  output::PutOmitEmpty(o, "refresh_until", static_cast<long long>(cfg.refresh_until));
  output::PutOmitEmpty(o, "current_env", cfg.current_env);
  // An unset map and an empty one give the same file: neither writes the key.
  if (cfg.environments && !cfg.environments->empty()) {
    output::Json envs = output::Json::object();
    for (const auto& [name, env] : *cfg.environments) envs[name] = encodeEnvironment(env);
    o["environments"] = std::move(envs);
  }
  output::PutOmitEmpty(o, "workspace_id", cfg.workspace_id);
  output::PutOmitEmpty(o, "default_workspace", cfg.default_workspace);
  return o;
}

// ---- files ---------------------------------------------------------------

}  // namespace

const char* DefaultEnv() { return buildinfo::kDefaultEnv; }

// ---- Config methods ------------------------------------------------------

void Config::EnsureEnvironments() {
  if (!environments) environments.emplace();
  auto& envs = *environments;
  // Only a missing entry is added, so a file that defines its own `local` or `prod` keeps its URLs
  // and token. The additions land in the public map, so a Save after a mere getter call writes
  // them to the file too.
  if (!envs.count(kLocalEnv)) envs[kLocalEnv] = Environment{kLocalAPIURL, kLocalAppURL, "", 0, 0};
  if (!envs.count(kProdEnv)) envs[kProdEnv] = Environment{buildinfo::kProdAPIURL, buildinfo::kProdAppURL, "", 0, 0};

  // QUORVEL_ENV always wins; then the stored choice when it names an
  // environment; then the build's default.
  if (!envOverride_.empty()) {
    name_ = envOverride_;
  } else if (!current_env.empty() && envs.count(current_env)) {
    name_ = current_env;
  } else {
    name_ = DefaultEnv();
  }
}

std::string Config::CurrentEnvName() {
  EnsureEnvironments();
  return name_;
}

// Returns a copy: changing it does not change the Config. A name_ without an entry reads as
// `local`. With QUORVEL_ENV=staging and no such entry, CurrentEnvName still says staging while the
// URLs come from `local`.
std::optional<Environment> Config::GetCurrentEnvironment() {
  EnsureEnvironments();
  auto& envs = *environments;
  if (auto it = envs.find(name_); it != envs.end()) return it->second;
  if (auto it = envs.find(kLocalEnv); it != envs.end()) return it->second;
  return std::nullopt;
}

// An empty variable counts as no override. All three members are assigned anew, so a second call
// leaves nothing of the first.
void Config::SetOverrides(const env::Vars& vars) {
  envOverride_ = vars.Get(env::kEnvEnv);
  tokenOverride_ = vars.Get(env::kEnvCLIToken);
  if (tokenOverride_.empty()) tokenOverride_ = vars.Get(env::kEnvToken);
  workspaceOverride_ = vars.Get(env::kEnvWorkspace);
}

// The variable comes first, then the current environment's token, then the top-level one, which
// serves environments that hold none.
std::string Config::GetToken() {
  if (!tokenOverride_.empty()) return tokenOverride_;
  auto env = GetCurrentEnvironment();
  if (env && !env->token.empty()) return env->token;
  return token;
}

// Must keep the same test as the first step of GetToken, or the two would disagree about the
// source.
bool Config::TokenFromVariable() const {
  if (!tokenOverride_.empty()) return true;
  return false;
}

// Follows the stored token GetToken would pick, so a token is not paired with another's times. If
// the environment has no token but expires_at 50, and the top level has 900, the result is 900. A
// token from a variable plays no part here.
int64_t Config::GetExpiresAt() {
  auto env = GetCurrentEnvironment();
  return (env && !env->token.empty()) ? env->expires_at : expires_at;
}

int64_t Config::GetRefreshUntil() {
  auto env = GetCurrentEnvironment();
  return (env && !env->token.empty()) ? env->refresh_until : refresh_until;
}

// Writes to the current environment's entry and leaves the top-level token alone; GetToken prefers
// the entry once its token is non-empty.
void Config::SetToken(const std::string& newToken, int64_t expiresAt, int64_t refreshUntil) {
  EnsureEnvironments();
  auto it = environments->find(name_);
  if (it == environments->end()) return;  // a QUORVEL_ENV naming no environment stores nothing
  it->second.token = newToken;
  it->second.expires_at = expiresAt;
  it->second.refresh_until = refreshUntil;
}

void Config::SetEnvironment(const std::string& name, const std::string& apiURL, const std::string& appURL) {
  EnsureEnvironments();
  Environment& env = (*environments)[name];  // a new entry starts without token and times
  env.api_base_url = std::string(util::TrimRight(apiURL, "/"));
  env.app_url = std::string(util::TrimRight(appURL, "/"));
}

Error Config::UseEnvironment(const std::string& name) {
  EnsureEnvironments();
  if (!environments->count(name)) return Error("environment " + util::Quote(name) + " not found");
  current_env = name;
  // Settles name_ again from the new choice. While QUORVEL_ENV is set, name_ stays at the
  // variable's value and the new choice shows only in current_env.
  EnsureEnvironments();
  return {};
}

Error Config::DeleteEnvironment(const std::string& name) {
  // Refused up front, since EnsureEnvironments would put a deleted predefined entry back with its
  // default URLs.
  if (name == kLocalEnv || name == kProdEnv) {
    return Error("cannot delete predefined environment " + util::Quote(name));
  }
  EnsureEnvironments();
  if (!environments->erase(name)) return Error("environment " + util::Quote(name) + " not found");
  // Deleting the stored choice falls back to `local`. A name taken from
  // QUORVEL_ENV is not the stored choice, so the file keeps its own.
  if (current_env == name) current_env = kLocalEnv;
  // name_ may still hold the erased name, so it is settled again.
  EnsureEnvironments();
  return {};
}

std::vector<std::string> Config::ListEnvironments() {
  EnsureEnvironments();
  std::vector<std::string> names;
  names.reserve(environments->size());
  for (const auto& entry : *environments) names.push_back(entry.first);  // std::map: ascending byte order
  return names;
}

std::string Config::GetAPIBaseURL() {
  auto env = GetCurrentEnvironment();
  return env ? env->api_base_url : kLocalAPIURL;
}

std::string Config::GetAppURL() {
  auto env = GetCurrentEnvironment();
  return env ? env->app_url : kLocalAppURL;
}

std::string Config::GetWorkspaceID() const {
  if (!workspaceOverride_.empty()) return workspaceOverride_;
  if (!workspace_id.empty()) return workspace_id;
  return default_workspace;
}

// Sets both members, so the fallback in GetWorkspaceID cannot bring back an older workspace, even
// when workspaceID is empty. QUORVEL_WORKSPACE still outranks them.
void Config::SetWorkspaceID(const std::string& workspaceID) {
  workspace_id = workspaceID;
  default_workspace = workspaceID;
}

// ---- file ----------------------------------------------------------------

Result<std::string> ConfigPath(const env::Vars& vars) { return Paths(vars).ConfigFile(); }

Result<Config> Load(const env::Vars& vars) {
  auto path = ConfigPath(vars);
  if (!path.ok()) return path.err;
  auto data = util::ReadFile(path.value, util::kNoSizeLimit);
  // Tested before the general failure below: a first run has no file yet and must still work, with
  // the overrides in force. An existing but empty file is different: it fails to parse.
  if (data.err.Is(util::kNotExistKind)) {
    Config empty;
    empty.SetOverrides(vars);
    return empty;
  }
  if (!data.ok()) return data.err.Wrap("failed to read config");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(data.value);
  } catch (const nlohmann::json::exception& e) {
    return Error("failed to parse config: " + jsonread::ParseErrorText(e));
  }
  Config cfg;
  if (Error e = decodeConfig(doc, cfg)) return e.Wrap("failed to parse config");
  cfg.SetOverrides(vars);
  return cfg;
}

// Takes no lock itself; Update holds the one from LockConfig around its Load and Save.
Error Save(const env::Vars& vars, Config& cfg) {
  auto path = ConfigPath(vars);
  if (!path.ok()) return path.err;
  // ConfigFile joins its parts with '/', so a slash is always found.
  std::string dir = path.value.substr(0, path.value.find_last_of('/'));
  if (Error err = util::MkdirAll(dir, 0700)) return err.Wrap("failed to create config directory");
  std::string data;
  // The text is complete before the file is touched, so a failed encoding leaves the old
  // configuration in place.
  try {
    data = output::EncodeJSON(encodeConfig(cfg), true);
  } catch (const std::exception& e) {
    return Error(std::string("failed to encode config: ") + e.what());
  }
  // Other quorvel processes may read the file at this moment: they see the
  // old or the new one whole. A configuration edited by hand keeps its owner
  // and, unless it holds a token, its mode: a file with a token is 0600
  // whatever it was (one made under umask 022 would show it to every local
  // user). A symbolic link keeps pointing to the file it names.
  bool secret = !cfg.token.empty();
  // A token in any environment counts, not just the current one: an empty top-level token with one
  // under `prod` still makes the file private.
  if (cfg.environments) {
    for (const auto& [name, env] : *cfg.environments) secret = secret || !env.token.empty();
  }
  if (Error err = util::ReplaceFile(
          path.value, data, {.keepModeAndOwner = true, .privateMode = secret, .followSymlink = true, .sync = true})) {
    return err.Wrap("failed to write config");
  }
  return {};
}

}  // namespace quorvel::config
