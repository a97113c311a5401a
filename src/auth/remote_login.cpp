/*
 * Signs a user in from pasted token text instead of a browser callback. TokenLogin drives it:
 * decodeRemoteToken turns the text into a token and a workspace ID, validateToken asks the service
 * about the token, and config::Update runs only after a 200 answer with a readable profile. Each
 * step returns early on an error, so a refused token never reaches the configuration. RemoteLogin
 * stands apart and only builds the address to open.
 */
#include "auth/remote_login.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/constants.h"
#include "api/transport.h"
#include "api/url.h"
#include "config/config.h"
#include "util/jsonread.h"
#include "util/base64.h"
#include "util/strings.h"

namespace quorvel::auth {

namespace {

constexpr const char* kRemoteSignInPath = "/auth/cli/remote";
// The most of a profile answer kept in memory; of an error page only the
// start is kept (api::ErrorBody).
constexpr size_t kMaxProfileBody = 1 << 20;

Error validationError(const std::string& reason) { return Error("Token validation failed: " + reason); }

// A token may not hold control characters: one with a line break would add
// headers of its own to the request, and every later command refuses any
// control character (a tab included), so storing one would break them all.
bool validHeaderValue(const std::string& v) {
  for (char c : v) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, compare below 0x20 and be
    // refused; the cast prevents that.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<std::string> RemoteLogin(const std::string& appURL) {
  auto parsed = api::URL::Parse(util::TrimRight(appURL, "/"));
  if (!parsed.ok()) return parsed.err.Wrap("invalid app url");
  api::URL u = parsed.value;
  u.path = kRemoteSignInPath;
  return u.String();
}

Result<std::string> decodeToken(const std::string& tokenText) {
  // Padded text is tried first and the bare form only after that fails: "YQ==" passes here, "YQ"
  // on the second attempt.
  auto padded = util::Base64Decode(tokenText, util::Base64Alphabet::Standard, true);
  if (padded.ok()) return padded;
  auto bare = util::Base64Decode(tokenText, util::Base64Alphabet::Standard, false);
  if (bare.ok()) return bare;
  return Error("Invalid token format: not valid base64");
}

Result<std::string> validateToken(const api::Context& ctx, const api::Transport& transport, const std::string& token,
                                  const std::string& apiBaseURL) {
  std::string url = std::string(util::TrimRight(apiBaseURL, "/")) + api::kUserProfilePath;
  if (auto parsed = api::URL::Parse(url); !parsed.ok()) return validationError(parsed.err.text());
  // The token comes out of decoded JSON, where an escape such as \n has already become a real line
  // break, so it is checked before it goes into a header line.
  if (!validHeaderValue(token)) return validationError("invalid header field value for \"Authorization\"");

  api::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {"Authorization: Bearer " + token};
  req.limits = api::Limits{};  // the context's deadline is the only limit
  api::BufferSink profile(kMaxProfileBody);
  api::ErrorBody errorBody;
  int answered = 0;
  // The head callback records the status first, so the body callback can route each chunk: a 200
  // body goes to the profile buffer, whose error is passed on, and any other body to the error
  // text.
  api::CallbackSink sink(
      [&](const api::RawResponse& h) -> Error {
        answered = h.status;
        return {};
      },
      [&](std::string_view chunk) -> Error {
        if (answered == 200) return profile.OnBody(chunk);
        errorBody.Append(chunk);
        return {};
      });
  auto head = transport.Send(ctx, req, sink);
  if (!head.ok()) return validationError(head.err.text());

  int status = head.value.status;
  if (status == 200) {
    nlohmann::json j;
    std::istringstream in(profile.body);
    std::string email;
    // Extraction from the stream throws on malformed JSON, unlike the discarded value tested in
    // decodeRemoteToken.
    try {
      in >> j;
    } catch (const nlohmann::json::exception&) {
      return validationError("unable to parse profile response");
    }
    // An Error is true when it holds a failure, so a failed object check stops the chain before
    // the member is read.
    if (jsonread::Object(j, "profile") || jsonread::String(j, "email", email, "profile")) {
      return validationError("unable to parse profile response");
    }
    return email;
  }
  if (status == 401 || status == 403) return validationError("unauthorized");
  // The error page's text, cut like every service error.
  return validationError("status " + std::to_string(status) + ": " + api::ErrorBodyText(errorBody));
}

Result<RemoteToken> decodeRemoteToken(const std::string& tokenText) {
  auto bytes = decodeToken(tokenText);
  if (!bytes.ok()) return bytes.err;

  const Error malformed("Invalid token format: missing token or workspace_id");
  // With exceptions switched off, a syntax error comes back as a discarded value, which has to be
  // tested before any member is read.
  nlohmann::json j = nlohmann::json::parse(bytes.value, nullptr, false);
  if (j.is_discarded()) return malformed;
  RemoteToken t;
  // Order matters: the emptiness tests look at the fields the two reads have just filled.
  // {"token":"abc","workspace_id":""} is refused by the last one.
  if (jsonread::Object(j, "remoteTokenPayload") || jsonread::String(j, "token", t.token, "remoteTokenPayload") ||
      jsonread::String(j, "workspace_id", t.workspaceID, "remoteTokenPayload") || t.token.empty() ||
      t.workspaceID.empty()) {
    return malformed;
  }
  return t;
}

Result<LoginResult> TokenLogin(const api::Context& ctx, const api::Transport& transport, const env::Vars& vars,
                               const std::string& tokenText, const std::string& apiBaseURL) {
  auto decoded = decodeRemoteToken(tokenText);
  if (!decoded.ok()) return decoded.err;
  // Both names refer into decoded, which must stay alive until the result has copied them.
  const std::string& token = decoded.value.token;
  const std::string& workspaceID = decoded.value.workspaceID;

  auto email = validateToken(ctx, transport, token, apiBaseURL);
  if (!email.ok()) return email.err;

  // Token and workspace are set in one update, so they change together and a token is not paired
  // with the previous login's workspace.
  auto saved = config::Update(vars, [&](config::Config& cfg) {
    cfg.SetToken(token, 0, 0);
    cfg.SetWorkspaceID(workspaceID);
    return Error();
  });
  if (!saved.ok()) return saved.err;

  LoginResult r;
  r.token = token;
  r.workspace_id = workspaceID;
  r.user_email = email.value;
  return r;
}

}  // namespace quorvel::auth
