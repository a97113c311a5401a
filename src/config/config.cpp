#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>

#include "buildinfo.h"
#include "output/json.h"
#include "util/fileio.h"
#include "util/localfile.h"
#include "util/quote.h"
#include "util/env.h"
#include "util/strings.h"

namespace quorvel::config {

namespace {

constexpr const char* kLocalAPIURL = "http://localhost:8080";
constexpr const char* kLocalAppURL = "http://localhost:3000";

// ---- decoding ------------------------------------------------------------
//
// Lenient about keys (unknown ones are ignored, null leaves a member at its
// zero value) and strict about types: a value of the wrong JSON type fails.

struct DecodeError {
  std::string text;
};

const char* typeName(const nlohmann::json& v) {
  if (v.is_number()) return "number";
  return v.type_name();
}

void decodeString(const nlohmann::json& obj, const char* key, std::string& out, const char* where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) {
    throw DecodeError{std::string("cannot decode ") + typeName(*it) + " into field " + where + key + " of type string"};
  }
  out = it->get<std::string>();
}

void decodeInt64(const nlohmann::json& obj, const char* key, int64_t& out, const char* where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  bool fits = it->is_number_integer() &&
              (!it->is_number_unsigned() || it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX));
  if (!fits) {
    std::string shown = it->is_number() ? "number " + it->dump() : typeName(*it);
    throw DecodeError{"cannot decode " + shown + " into field " + where + key + " of type int64"};
  }
  out = it->get<int64_t>();
}

Environment decodeEnvironment(const nlohmann::json& v) {
  Environment env;
  if (v.is_null()) return env;
  if (!v.is_object()) {
    throw DecodeError{std::string("cannot decode ") + typeName(v) + " into an environment (object expected)"};
  }
  decodeString(v, "api_base_url", env.api_base_url, "Environment.");
  decodeString(v, "app_url", env.app_url, "Environment.");
  decodeString(v, "token", env.token, "Environment.");
  decodeInt64(v, "expires_at", env.expires_at, "Environment.");
  decodeInt64(v, "refresh_until", env.refresh_until, "Environment.");
  return env;
}

Config decodeConfig(const nlohmann::json& doc) {
  Config cfg;
  if (doc.is_null()) return cfg;
  if (!doc.is_object()) {
    throw DecodeError{std::string("cannot decode ") + typeName(doc) + " into the configuration (object expected)"};
  }
  decodeString(doc, "token", cfg.token, "Config.");
  decodeInt64(doc, "expires_at", cfg.expires_at, "Config.");
  decodeInt64(doc, "refresh_until", cfg.refresh_until, "Config.");
  decodeString(doc, "current_env", cfg.current_env, "Config.");
  if (auto it = doc.find("environments"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      throw DecodeError{std::string("cannot decode ") + typeName(*it) +
                        " into field Config.environments of type object"};
    }
    std::map<std::string, Environment> envs;
    for (const auto& [name, value] : it->items()) envs[name] = decodeEnvironment(value);
    cfg.environments = std::move(envs);
  }
  decodeString(doc, "workspace_id", cfg.workspace_id, "Config.");
  decodeString(doc, "default_workspace", cfg.default_workspace, "Config.");
  return cfg;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// reader only needs what follows.
std::string parseMessage(const std::exception& e) {
  std::string msg = e.what();
  if (!msg.empty() && msg[0] == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

// ---- encoding ------------------------------------------------------------

output::Json encodeEnvironment(const Environment& env) {
  output::Json o = output::Json::object();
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

Error readWholeFile(const std::string& path, std::string& data, bool& missing) {
  missing = false;
  // Only a regular file: a FIFO planted as the configuration would block.
  util::LocalFile file = util::OpenRegularFile(path, O_RDONLY);
  if (file.err) {
    missing = file.missing;
    return missing ? Error() : file.err;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return {};
}

// Creates dir and its missing parents with the given mode; existing
// directories keep theirs.
// Replaces the file at path with data in one step: readers (other quorvel
// processes running at the same moment) see either the old or the new file,
// never a truncated one. A new file gets mode 0600; an existing one keeps its
// mode and, where permitted, its owner (a run under sudo must not leave the
// user a file they cannot read). When path is a symbolic link the file it
// points to is replaced.
Error replaceFile(std::string path, const std::string& data) {
  struct stat st;
  bool exists = false;
  mode_t mode = 0600;
  uid_t uid = 0;
  gid_t gid = 0;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }
  if (::stat(path.c_str(), &st) == 0) {
    exists = true;
    mode = st.st_mode & 07777;
    uid = st.st_uid;
    gid = st.st_gid;
  }
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  Error err = util::WriteAll(fd, data, tmpl);
  if (!err && exists) {
    if (::fchown(fd, uid, gid) != 0) {
      // Not permitted for another owner: the file becomes ours, as a new one would.
    }
    if (::fchmod(fd, mode) != 0) err = SystemError("chmod", tmpl, errno);
  }
  if (!err && ::fsync(fd) != 0) err = SystemError("sync", tmpl, errno);
  if (::close(fd) != 0 && !err) err = SystemError("close", tmpl, errno);
  if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) err = SystemError("rename", path, errno);
  if (err) ::unlink(tmpl.c_str());
  return err;
}

}  // namespace

const char* DefaultEnv() { return buildinfo::kDefaultEnv; }

// ---- Config methods ------------------------------------------------------

void Config::EnsureEnvironments() {
  if (!environments) environments.emplace();
  auto& envs = *environments;
  if (!envs.count(kLocalEnv)) envs[kLocalEnv] = Environment{kLocalAPIURL, kLocalAppURL, "", 0, 0};
  if (!envs.count(kProdEnv)) envs[kProdEnv] = Environment{buildinfo::kProdAPIURL, buildinfo::kProdAppURL, "", 0, 0};

  // QUORVEL_ENV always wins; then the stored choice when it names an
  // environment; then the build's default.
  std::string fromEnv = env::Get(env::kEnvEnv);
  if (!fromEnv.empty()) {
    name_ = fromEnv;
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

std::optional<Environment> Config::GetCurrentEnvironment() {
  EnsureEnvironments();
  auto& envs = *environments;
  if (auto it = envs.find(name_); it != envs.end()) return it->second;
  if (auto it = envs.find(kLocalEnv); it != envs.end()) return it->second;
  return std::nullopt;
}

std::string Config::GetToken() {
  for (const char* var : {env::kEnvCLIToken, env::kEnvToken}) {
    std::string v = env::Get(var);
    if (!v.empty()) return v;
  }
  auto env = GetCurrentEnvironment();
  if (env && !env->token.empty()) return env->token;
  return token;
}

int64_t Config::GetExpiresAt() {
  auto env = GetCurrentEnvironment();
  return (env && !env->token.empty()) ? env->expires_at : expires_at;
}

int64_t Config::GetRefreshUntil() {
  auto env = GetCurrentEnvironment();
  return (env && !env->token.empty()) ? env->refresh_until : refresh_until;
}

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
  EnsureEnvironments();
  return {};
}

Error Config::DeleteEnvironment(const std::string& name) {
  if (name == kLocalEnv || name == kProdEnv) {
    return Error("cannot delete predefined environment " + util::Quote(name));
  }
  EnsureEnvironments();
  if (!environments->erase(name)) return Error("environment " + util::Quote(name) + " not found");
  // Deleting the stored choice falls back to `local`. A name taken from
  // QUORVEL_ENV is not the stored choice, so the file keeps its own.
  if (current_env == name) current_env = kLocalEnv;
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
  std::string v = env::Get(env::kEnvWorkspace);
  if (!v.empty()) return v;
  if (!workspace_id.empty()) return workspace_id;
  return default_workspace;
}

void Config::SetWorkspaceID(const std::string& workspaceID) {
  workspace_id = workspaceID;
  default_workspace = workspaceID;
}

// ---- file ----------------------------------------------------------------

Result<std::string> ConfigPath() {
  std::string home = env::Get(env::kEnvHome);
  if (home.empty()) return Error("failed to resolve home directory: $HOME is not defined");
  return home + "/.quorvel/config.json";
}

Result<Config> Load() {
  auto path = ConfigPath();
  if (!path.ok()) return path.err;
  std::string data;
  bool missing = false;
  if (Error err = readWholeFile(path.value, data, missing)) return err.Wrap("failed to read config");
  if (missing) return Config{};
  try {
    return decodeConfig(nlohmann::json::parse(data));
  } catch (const DecodeError& e) {
    return Error("failed to parse config: " + e.text);
  } catch (const nlohmann::json::exception& e) {
    return Error("failed to parse config: " + parseMessage(e));
  }
}

Error Save(Config& cfg) {
  auto path = ConfigPath();
  if (!path.ok()) return path.err;
  std::string dir = path.value.substr(0, path.value.find_last_of('/'));
  if (Error err = util::MkdirAll(dir, 0700)) return err.Wrap("failed to create config directory");
  std::string data;
  try {
    data = output::EncodeJSON(encodeConfig(cfg), true);
  } catch (const std::exception& e) {
    return Error(std::string("failed to encode config: ") + e.what());
  }
  if (Error err = replaceFile(path.value, data)) return err.Wrap("failed to write config");
  return {};
}

}  // namespace quorvel::config
