#include "auth/login.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "api/url.h"
#include "auth/browser.h"
#include "auth/loopback.h"
#include "config/config.h"
#include "util/jsonread.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/strings.h"

namespace quorvel::auth {

namespace {

constexpr const char* kCallbackPath = "/callback";
constexpr const char* kSignInPath = "/auth/cli";

// The two one-value hand-overs between the serving thread and the waiting
// one. The handler never waits on them: a second result is dropped.
struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<LoginResult> result;
  std::optional<Error> err;

  void putResult(LoginResult r) {
    {
      std::lock_guard lock(mu);
      if (result) return;
      result = std::move(r);
    }
    cv.notify_all();
  }
  void putError(Error e) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = std::move(e);
    }
    cv.notify_all();
  }
};

// The body the sign-in page posts: what the login obtains, plus the state it
// echoes. Keys not listed are ignored; a value of the wrong type fails the
// decode, null leaves the member empty.
struct callbackPayload {
  LoginResult result;
  std::string state;
};

// Reads one JSON value from the start of the body (anything after it is
// ignored) into a callbackPayload.
std::optional<callbackPayload> decodeCallbackPayload(const std::string& body) {
  nlohmann::json j;
  std::istringstream in(body);
  try {
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  const char* where = "callbackPayload";
  callbackPayload p;
  LoginResult& r = p.result;
  if (jsonread::Object(j, where) || jsonread::String(j, "token", r.token, where) ||
      jsonread::Int(j, "expires_at", r.expires_at, where) ||
      jsonread::Int(j, "refresh_until", r.refresh_until, where) || jsonread::String(j, "state", p.state, where) ||
      jsonread::String(j, "workspace_id", r.workspace_id, where) ||
      jsonread::String(j, "workspace_name", r.workspace_name, where) ||
      jsonread::String(j, "user_email", r.user_email, where)) {
    return std::nullopt;
  }
  return p;
}

// True when s holds a control character (below 0x20, or DEL).
bool hasControlChar(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Answers one request to the loopback server, in the order of tests the
// sign-in page relies on: preflight, wrong method, undecodable body, wrong
// state, empty token or one with a control character, success; any other
// path is not found.
void answer(const HttpRequest& req, HttpResponse& res, const std::string& state, Slots& slots) {
  setCORSHeaders(res);
  if (req.method == "OPTIONS") {
    res.status = 204;
    return;
  }
  if (req.path != kCallbackPath) {
    res.status = 404;
    return;
  }
  if (req.method != "POST") {
    res.status = 405;
    return;
  }
  auto payload = decodeCallbackPayload(req.body);
  if (!payload) {
    res.status = 400;
    return;
  }
  if (!constantTimeEquals(payload->state, state)) {
    res.status = 401;
    return;
  }
  // A token the API client would refuse to send (a line break in it would
  // write headers of its own) is not stored, and the wait goes on.
  if (payload->result.token.empty() || hasControlChar(payload->result.token)) {
    res.status = 400;
    return;
  }
  slots.putResult(payload->result);
  res.status = 200;
  res.SetHeader("Content-Type", "application/json");
  res.body = "{\"success\":true}\n";
}

// Waits for the first of: a result, a server error, the deadline, the
// caller's cancellation. A nullopt result and no error means the time ran out.
Result<LoginResult> waitForCallback(const api::Context& ctx, Slots& slots, api::Context::Clock::time_point deadline) {
  std::unique_lock lock(slots.mu);
  while (true) {
    if (slots.result) return *slots.result;
    if (slots.err) return *slots.err;
    auto now = api::Context::Clock::now();
    if (now >= deadline || ctx.Canceled()) return Error("login timed out");
    // A raised cancellation flag sends no notification; look at it now and then.
    auto until = ctx.cancel ? std::min(deadline, now + std::chrono::milliseconds(100)) : deadline;
    slots.cv.wait_until(lock, until);
  }
}

}  // namespace

void setCORSHeaders(HttpResponse& res) {
  static const std::pair<const char*, const char*> headers[] = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type"},
  };
  for (const auto& [name, value] : headers) res.SetHeader(name, value);
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at; the volatile accumulator keeps the compiler from
  // turning the loop into one that stops at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); i++) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

Result<std::string> randomState() {
  auto bytes = util::RandomBytes(32);
  if (!bytes.ok()) return bytes.err;
  return util::Base64Encode(bytes.value, util::Base64Alphabet::URL, false);
}

Result<std::string> buildAuthURL(const std::string& appURL, const std::string& state, int port) {
  auto parsed = api::URL::Parse(util::TrimRight(appURL, "/"));
  if (!parsed.ok()) return parsed.err;
  api::URL u = parsed.value;
  u.path = kSignInPath;
  // The query as key → values, like a form: pairs that do not decode are
  // dropped, "port" and "state" replace any values they had.
  std::map<std::string, std::vector<std::string>> query;
  if (u.hasQuery) {
    for (const auto& pair : util::Split(u.query, "&")) {
      if (pair.empty() || util::Contains(pair, ";")) continue;
      size_t eq = pair.find('=');
      auto key = api::QueryUnescape(std::string_view(pair).substr(0, eq));
      auto value = api::QueryUnescape(eq == std::string::npos ? "" : std::string_view(pair).substr(eq + 1));
      if (!key.ok() || !value.ok()) continue;
      query[key.value].push_back(value.value);
    }
  }
  query["port"] = {std::to_string(port)};
  query["state"] = {state};
  std::string q;
  for (const auto& [key, values] : query) {
    for (const auto& value : values) {
      if (!q.empty()) q += '&';
      q += api::QueryEscape(key) + "=" + api::QueryEscape(value);
    }
  }
  u.hasQuery = true;
  u.query = q;
  return u.String();
}

Result<LoginResult> Login(const api::Context& ctx, const LoginOptions& opts) {
  auto state = randomState();
  if (!state.ok()) return state.err.Wrap("failed to generate state");

  Slots slots;
  const std::string expected = state.value;
  LoopbackServer::Limits limits;
  limits.maxBody = kMaxCallbackBody;
  // Browsers keep idle connections open; one second is plenty between a
  // preflight and its POST. A browser sends a request at once, so five
  // seconds for one is generous, and a client trickling bytes holds a
  // connection no longer than that.
  limits.idleMillis = 1000;
  limits.requestMillis = 5000;
  limits.ioMillis = 5000;
  LoopbackServer server([&](const HttpRequest& req, HttpResponse& res) { answer(req, res, expected, slots); },
                        [](const HttpRequest&, HttpResponse& res) { setCORSHeaders(res); }, limits);
  auto port = server.Bind();
  if (!port.ok()) return port.err.Wrap("failed to start callback listener");

  auto authURL = buildAuthURL(opts.app_url, state.value, port.value);
  if (!authURL.ok()) return authURL.err.Wrap("invalid app url");

  if (Error err = server.Start()) return err.Wrap("failed to start callback listener");
  if (opts.open_browser) (void)opts.open_browser(authURL.value);  // the opener reports its own failure

  auto deadline = api::Context::Clock::now() + opts.wait_limit;
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
  auto got = waitForCallback(ctx, slots, deadline);
  server.Stop();
  ReapBrowserOpeners();
  if (!got.ok()) return got.err;

  // Under the configuration's lock, so that a command saving at the same
  // time (a token refresh, env set) neither loses this login nor is lost.
  const LoginResult& r = got.value;
  auto saved = config::Update(opts.vars, [&r](config::Config& cfg) {
    cfg.SetToken(r.token, r.expires_at, r.refresh_until);
    if (!r.workspace_id.empty()) cfg.SetWorkspaceID(r.workspace_id);
    return Error();
  });
  if (!saved.ok()) return saved.err;
  return got;
}

}  // namespace quorvel::auth
