// The environment variables the client reads, named once, and the one way
// to read them.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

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

// The variable's value, "" when unset.
inline std::string Get(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The value without surrounding white space.
std::string GetTrimmed(const char* name);

}  // namespace quorvel::env
