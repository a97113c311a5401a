// The configuration file ~/.quorvel/config.json: login token, named
// environments and the workspace. Every request reads it afresh; writers load,
// change and save the whole file. Where it is and the variables that override
// it (QUORVEL_ENV, the token variables, QUORVEL_WORKSPACE) come from the
// environment of the run, passed in as env::Vars.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/env.h"
#include "util/error.h"
#include "util/fileio.h"

namespace quorvel::config {

struct Environment {
  std::string api_base_url;
  std::string app_url;
  std::string token;
  int64_t expires_at = 0;
  int64_t refresh_until = 0;
};

// Names of the predefined environments.
inline constexpr const char* kLocalEnv = "local";
inline constexpr const char* kProdEnv = "prod";
// The default environment name (a build setting, "prod" in the shipped build).
const char* DefaultEnv();

class Config {
 public:
  std::string token;
  int64_t expires_at = 0;
  int64_t refresh_until = 0;
  std::string current_env;  // as stored in the file
  std::optional<std::map<std::string, Environment>> environments;
  std::string workspace_id;
  std::string default_workspace;

  void EnsureEnvironments();
  std::optional<Environment> GetCurrentEnvironment();
  std::string CurrentEnvName();  // after EnsureEnvironments
  std::string GetToken();
  // Whether GetToken's token comes from QUORVEL_CLI_TOKEN or QUORVEL_TOKEN
  // rather than from this file.
  bool TokenFromVariable() const;
  int64_t GetExpiresAt();
  int64_t GetRefreshUntil();
  void SetToken(const std::string& token, int64_t expiresAt, int64_t refreshUntil);
  void SetEnvironment(const std::string& name, const std::string& apiURL, const std::string& appURL);
  Error UseEnvironment(const std::string& name);
  Error DeleteEnvironment(const std::string& name);
  std::vector<std::string> ListEnvironments();
  std::string GetAPIBaseURL();
  std::string GetAppURL();
  std::string GetWorkspaceID() const;
  void SetWorkspaceID(const std::string& workspaceID);

 // The variables that override the file (Load sets them from the run's
  // environment; a Config made otherwise has none).
  void SetOverrides(const env::Vars& vars);

 private:
  std::string name_;  // the current environment name settled by EnsureEnvironments
  std::string envOverride_;        // QUORVEL_ENV
  std::string tokenOverride_;      // QUORVEL_CLI_TOKEN, else QUORVEL_TOKEN
  std::string workspaceOverride_;  // QUORVEL_WORKSPACE
};

// Path of the configuration file ($HOME/.quorvel/config.json).
Result<std::string> ConfigPath(const env::Vars& vars);
// Reads the file; a missing file gives an empty Config and no error. The
// Config takes its overrides from vars.
Result<Config> Load(const env::Vars& vars);
// Writes the whole Config (directory 0700, file 0600 when created).
Error Save(const env::Vars& vars, Config& cfg);

// Takes the exclusive lock on config.json.lock beside the file (created
// 0600), waiting for another holder; it is released when the Fd closes.
// Every load-change-save runs under it.
Result<util::Fd> LockConfig(const env::Vars& vars);
// Load, change, Save under the lock; nothing is written when the load or the
// change fails. Returns the Config as saved.
Result<Config> Update(const env::Vars& vars, const std::function<Error(Config&)>& change);

}  // namespace quorvel::config
