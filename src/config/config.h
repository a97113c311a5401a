// The configuration file ~/.quorvel/config.json: login token, named
// environments and the workspace. Every process reads it afresh; writers load,
// change and save the whole file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
  static bool TokenFromVariable();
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

 private:
  std::string name_;  // the current environment name settled by EnsureEnvironments
};

// Path of the configuration file ($HOME/.quorvel/config.json).
Result<std::string> ConfigPath();
// Reads the file; a missing file gives an empty Config and no error.
Result<Config> Load();
// Writes the whole Config (directory 0700, file 0600 when created).
Error Save(Config& cfg);

// Takes the exclusive lock on config.json.lock beside the file (created
// 0600), waiting for another holder; it is released when the Fd closes.
// Every load-change-save runs under it.
Result<util::Fd> LockConfig();
// Load, change, Save under the lock; nothing is written when the load or the
// change fails. Returns the Config as saved.
Result<Config> Update(const std::function<Error(Config&)>& change);

}  // namespace quorvel::config
