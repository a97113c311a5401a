// Logins without a loopback callback: the remote sign-in address for
// machines without a browser, and the token text pasted from that page.
#pragma once

#include <string>

#include "api/context.h"
#include "api/transport.h"
#include "auth/login.h"
#include "util/error.h"

namespace quorvel::auth {

// The app URL without trailing "/", its path replaced by "/auth/cli/remote";
// scheme, host, query and fragment stay. Error: "invalid app url: ...".
Result<std::string> RemoteLogin(const std::string& appURL);

// Decodes the token text, checks the token against the service's profile
// (GET <apiBaseURL>/users/profile) and only then stores the token (with no
// known expiry) and the workspace in the configuration. The result carries
// the token, the workspace ID and the profile's e-mail address.
// The check goes through transport; the configuration is the one of vars.
Result<LoginResult> TokenLogin(const api::Context& ctx, const api::Transport& transport, const env::Vars& vars,
                               const std::string& tokenText, const std::string& apiBaseURL);

// ---- Pieces, exposed for tests ----------------------------------------------

// The token text as standard Base64, with its "=" padding or without any;
// line breaks are ignored. Error: "Invalid token format: not valid base64".
Result<std::string> decodeToken(const std::string& tokenText);

// The token text decoded and read as {"token": ..., "workspace_id": ...}, both
// present and not empty. Errors: decodeToken's, or "Invalid token format:
// missing token or workspace_id".
struct RemoteToken {
  std::string token;
  std::string workspaceID;
};
Result<RemoteToken> decodeRemoteToken(const std::string& tokenText);

// Asks the service for the profile of the token's user with a plain request:
// only the Authorization header, no token refresh, no request log, no time
// limit but the context's deadline. Returns the profile's e-mail (possibly
// empty). Errors begin with "Token validation failed: ".
Result<std::string> validateToken(const api::Context& ctx, const api::Transport& transport, const std::string& token,
                                  const std::string& apiBaseURL);

}  // namespace quorvel::auth
