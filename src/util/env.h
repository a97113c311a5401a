// The environment variables the client reads, named once, and the
// environment of a run that they are read from.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::env {

// Configuration and service access.
inline constexpr const char* kEnvEnv = "QUORVEL_ENV";
inline constexpr const char* kEnvCLIToken = "QUORVEL_CLI_TOKEN";
inline constexpr const char* kEnvToken = "QUORVEL_TOKEN";
inline constexpr const char* kEnvWorkspace = "QUORVEL_WORKSPACE";
inline constexpr const char* kEnvAPIURL = "QUORVEL_API_URL";
inline constexpr const char* kEnvAPIBaseURL = "QUORVEL_API_BASE_URL";
inline constexpr const char* kEnvLogRequests = "QUORVEL_LOG_REQUESTS";
inline constexpr const char* kEnvUserID = "QUORVEL_USER_ID";

// Set by the agent runtime inside a turn.
inline constexpr const char* kEnvTurnID = "QUORVEL_TURN_ID";
inline constexpr const char* kEnvCanvasID = "QUORVEL_CANVAS_ID";
inline constexpr const char* kEnvCanvasAgentChatID = "QUORVEL_CANVAS_AGENT_CHAT_ID";
inline constexpr const char* kEnvCanvasTurnToken = "QUORVEL_CANVAS_TURN_TOKEN";
inline constexpr const char* kEnvCanvasContextFile = "QUORVEL_CANVAS_CONTEXT_FILE";
inline constexpr const char* kEnvOutputDir = "QUORVEL_OUTPUT_DIR";
inline constexpr const char* kEnvOutputManifest = "QUORVEL_OUTPUT_MANIFEST";

// The trust store (the names OpenSSL's tools and Go programs read too).
inline constexpr const char* kEnvSSLCertFile = "SSL_CERT_FILE";
inline constexpr const char* kEnvSSLCertDir = "SSL_CERT_DIR";

// Locations.
inline constexpr const char* kEnvHome = "HOME";
inline constexpr const char* kEnvXDGCacheHome = "XDG_CACHE_HOME";
inline constexpr const char* kEnvTmpDir = "TMPDIR";

// The environment of one run: variable names and values. The system factory
// takes the process's; everything below the commands reads variables from
// the run's Vars, never from the process, so that two runs in one process
// can each have their own.
class Vars {
 public:
  Vars() = default;
  Vars(std::initializer_list<std::pair<const std::string, std::string>> vars);

  // The variables of the process. The process's block is read in place, not
  // copied (nothing in the client changes it, and a command that reads no
  // variable then costs nothing at start); Set and Unset change only this
  // Vars and its later copies.
  static Vars FromProcess();

  // The variable's value, "" when unset.
  std::string Get(std::string_view name) const;
  // The value without surrounding white space.
  std::string GetTrimmed(std::string_view name) const;
  // Sets or replaces one variable; an empty value is kept (unset and empty
  // read the same).
  void Set(std::string name, std::string value);
  void Unset(std::string_view name);
  // Every variable as "NAME=value", in name order (an environment block for
  // a child process).
  std::vector<std::string> Entries() const;

 private:
  // The process's block under the changes, or nullptr.
  const char* const* process_ = nullptr;
  // Set (a value) and unset (none) variables, over the block.
  std::map<std::string, std::optional<std::string>, std::less<>> changes_;
};

}  // namespace quorvel::env
