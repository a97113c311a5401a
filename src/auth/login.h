// Browser login: a loopback HTTP server receives the CLI token that the web
// app's sign-in page posts back, and the token and workspace are stored in
// the configuration file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "api/context.h"
#include "util/env.h"
#include "util/error.h"

namespace quorvel::auth {

struct HttpResponse;

// What a login obtained (browser login fills every field; token login leaves
// the two limits 0 and the workspace name empty).
struct LoginResult {
  std::string token;
  int64_t expires_at = 0;
  int64_t refresh_until = 0;
  std::string workspace_id;
  std::string workspace_name;
  std::string user_email;
};

// The longest a login waits for the browser (and the login command's
// deadline as a whole).
inline constexpr std::chrono::seconds kLoginWaitLimit{600};

// Opens the sign-in address somewhere the user can see it. Its error is not
// acted on by Login (the caller reports it).
using BrowserOpener = std::function<Error(const std::string& url)>;

struct LoginOptions {
  std::string app_url;        // the current environment's web-app URL
  env::Vars vars;             // the run's environment: where the configuration is saved
  BrowserOpener open_browser;  // called once with the sign-in address
  // How long to wait for a valid callback, counted from the moment the
  // browser is opened; the context's deadline may end the wait earlier.
  std::chrono::steady_clock::duration wait_limit = kLoginWaitLimit;
};

// Runs one browser login: makes a state value, listens on 127.0.0.1 at a
// port the system picks, opens the sign-in address and waits for the first
// valid callback. The server is stopped (answers being written may finish,
// every other connection is closed at once) and its port released on every
// way out. Only then is the configuration loaded, changed and saved, once.
// Errors: "failed to generate state: ...",
// "failed to start callback listener: ...", "invalid app url: ...",
// "login timed out", a failure of the server itself, or that of config
// Load/Save.
Result<LoginResult> Login(const api::Context& ctx, const LoginOptions& opts);

// ---- Pieces of the flow, exposed for tests ---------------------------------

// 32 secure random bytes in URL-safe Base64 without padding (43 characters).
Result<std::string> randomState();

// The app URL without trailing "/", its path replaced by "/auth/cli", and
// its query keeping the parameters it had plus "port" and "state", written
// with keys in ascending order and values encoded. Scheme, host and fragment
// stay. Error: the URL parser's.
Result<std::string> buildAuthURL(const std::string& appURL, const std::string& state, int port);

// Sets the three CORS headers (replacing any earlier values) that let the
// sign-in page's fetch reach the loopback server.
void setCORSHeaders(HttpResponse& res);

// The largest callback body read; a larger one gets 413.
inline constexpr size_t kMaxCallbackBody = 64 * 1024;

// Compares two texts without an early exit on the first differing byte, so
// the time taken does not tell how much of a guessed state was right.
bool constantTimeEquals(const std::string& a, const std::string& b);

}  // namespace quorvel::auth
