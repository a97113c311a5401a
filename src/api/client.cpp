#include "api/client.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "api/constants.h"
#include "api/redact.h"
#include "api/url.h"
#include "config/config.h"
#include "util/env.h"
#include "util/jsonread.h"
#include "util/strings.h"

namespace quorvel::api {

namespace {

// The first JSON value of a body; trailing bytes are not looked at. An
// empty (or blank) body gives "EOF".
Result<nlohmann::json> decodeFirstValue(const std::string& body) {
  if (util::TrimSpace(body).empty()) return Error("EOF");
  std::istringstream in(body);
  nlohmann::json v;
  try {
    in >> v;
  } catch (const std::exception& e) {
    return Error(jsonread::ParseErrorText(e));
  }
  return v;
}

// A whole body as one JSON value (blanks around it allowed); null on failure.
std::optional<nlohmann::json> parseWhole(std::string_view body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Error statusError(int status, const std::string& text) {
  Error e(text, kHTTPStatusKind);
  e.fields["status"] = std::to_string(status);
  return e;
}

bool hasControlChar(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// Adds "Authorization: Bearer <token>" when the configuration holds a token.
Error authorize(Request& req, const std::string& token) {
  if (token.empty()) return {};
  // A line break in the token would let it write headers of its own.
  if (hasControlChar(token)) return Error("invalid token: it contains a control character");
  req.headers.push_back("Authorization: Bearer " + token);
  return {};
}

}  // namespace

Error Client::addAuthorization(Request& req, config::Config& cfg) const {
  std::string token;
  {
    std::lock_guard lock(session_->mu);
    token = session_->refreshedToken;
  }
  if (token.empty() || !cfg.TokenFromVariable()) token = cfg.GetToken();
  return authorize(req, token);
}

namespace {

// Passes an answer through to the caller's sink, except a 401 that the
// refresh may still cure: that one is swallowed whole.
class GateSink : public ResponseSink {
 public:
  GateSink(ResponseSink& inner, bool hold401) : inner_(inner), hold401_(hold401) {}
  Error OnHead(const ResponseHead& h) override {
    if (hold401_ && h.status == 401) {
      held_ = true;
      return {};
    }
    delivered_ = true;
    return inner_.OnHead(h);
  }
  Error OnBody(std::string_view chunk) override {
    if (held_) return {};
    bodyBytes_ += static_cast<int64_t>(chunk.size());
    return inner_.OnBody(chunk);
  }
  bool held() const { return held_; }
  // Whether the inner sink was given an answer, and how many body bytes.
  bool delivered() const { return delivered_; }
  int64_t bodyBytes() const { return bodyBytes_; }

 private:
  ResponseSink& inner_;
  bool hold401_;
  bool held_ = false;
  bool delivered_ = false;
  int64_t bodyBytes_ = 0;
};

}  // namespace

// ---- Errors ---------------------------------------------------------------------------

Error BillingError(const std::string& code, const std::string& message) {
  Error e(message.empty() ? "billing: " + code : message, kBillingKind);
  e.fields["code"] = code;
  e.fields["message"] = message;
  return e;
}

namespace {

// A service's error text as it goes into a message: at most its first
// kMaxErrorText bytes (ending on a whole UTF-8 sequence), with a note that
// the rest was cut, so a huge error body does not become a huge document.
std::string cutErrorText(std::string_view text) { return CutErrorText(text, text.size()); }

// Answers of JSON calls: a success body whole (up to kMaxJSONAnswer), a
// failure's body as an ErrorBody.
class JSONSink : public ResponseSink {
 public:
  Error OnHead(const ResponseHead& h) override {
    status = h.status;
    body.clear();
    error.Clear();
    return {};
  }
  Error OnBody(std::string_view chunk) override {
    if (status >= 400) {
      error.Append(chunk);
      return {};
    }
    if (chunk.size() > kMaxJSONAnswer - body.size()) return Error(kAnswerTooLargeText);
    body.append(chunk);
    return {};
  }
  bool Restartable() const override { return true; }
  int status = 0;
  std::string body;
  ErrorBody error;
};

}  // namespace

std::string CutErrorText(std::string_view text, uint64_t total) {
  if (total <= kMaxErrorText && text.size() == total) return std::string(text);
  size_t n = std::min(kMaxErrorText, text.size());
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  }
  return std::string(text.substr(0, n)) + " ... [" + std::to_string(total - n) + " more bytes cut]";
}

namespace {
constexpr std::string_view kASCIIBlanks = " \t\n\v\f\r";
}  // namespace

void ErrorBody::Append(std::string_view chunk) {
  total += chunk.size();
  if (kept.size() < kKept) kept.append(chunk.substr(0, kKept - kept.size()));
  const size_t last = chunk.find_last_not_of(kASCIIBlanks);
  trailingBlanks = last == std::string_view::npos ? trailingBlanks + chunk.size() : chunk.size() - 1 - last;
}

Error decodeError(int status, std::string_view body) {
  constexpr const char* kErrorWhere = "errorResponse";
  std::string prefix = "request failed (" + std::to_string(status) + ")";
  if (body.empty()) return statusError(status, prefix);
  auto v = parseWhole(body);
  if (v && v->is_object()) {
    if (status == 402) {
      std::string code, message;
      if (!jsonread::String(*v, "code", code, kErrorWhere) && !jsonread::String(*v, "message", message, kErrorWhere) &&
          !code.empty()) {
        return BillingError(code, message);
      }
    }
    std::string text;
    if (!jsonread::String(*v, "error", text, kErrorWhere) && !text.empty())
      return statusError(status, prefix + ": " + cutErrorText(text));
  }
  std::string_view trimmed = util::TrimSpace(body);
  if (!trimmed.empty()) return statusError(status, prefix + ": " + cutErrorText(trimmed));
  return statusError(status, prefix);
}

std::string ErrorBodyText(const ErrorBody& body) {
  if (body.total == body.kept.size()) return cutErrorText(util::TrimSpace(body.kept));
  // Only the start of the body is here: its text less the blanks around it,
  // counted from both ends as the whole body would be trimmed.
  std::string_view kept = body.kept;
  const size_t lead = kept.size() - util::TrimLeft(kept, kASCIIBlanks).size();
  kept.remove_prefix(lead);
  if (lead + body.trailingBlanks >= body.total) return "";
  const uint64_t textSize = body.total - lead - body.trailingBlanks;
  if (kept.size() > textSize) kept = kept.substr(0, textSize);
  return CutErrorText(kept, textSize);
}

Error decodeError(int status, const ErrorBody& body) {
  if (body.total == body.kept.size()) return decodeError(status, body.kept);
  const std::string prefix = "request failed (" + std::to_string(status) + ")";
  std::string text = ErrorBodyText(body);
  return statusError(status, text.empty() ? prefix : prefix + ": " + text);
}

// ---- Pure helpers ---------------------------------------------------------------------

Result<std::string> resolveURL(const std::string& base, const std::string& path) {
  auto b = URL::Parse(base);
  if (!b.ok()) return b.err.Wrap("invalid api base url");
  auto p = URL::Parse(path);
  if (!p.ok()) return p.err.Wrap("invalid api path");
  return ResolveReference(b.value, p.value).String();
}

Result<std::string> resolveURLMaybe(const std::string& base, const std::string& pathOrURL) {
  if (util::HasPrefix(pathOrURL, "http://") || util::HasPrefix(pathOrURL, "https://")) return pathOrURL;
  return resolveURL(base, pathOrURL);
}

bool shouldAttachAuth(const std::string& base, const std::string& fullURL) {
  auto b = URL::Parse(base);
  auto f = URL::Parse(fullURL);
  return b.ok() && f.ok() && SameOrigin(b.value, f.value);
}

Result<std::string> jsonBody(const output::Json* value) {
  if (!value) return std::string();
  try {
    return output::EncodeJSON(*value, false);
  } catch (const std::exception& e) {
    return Error("json: " + jsonread::ParseErrorText(e));
  }
}

bool requestLoggingEnabled(const env::Vars& vars) {
  std::string v = util::ToLower(util::TrimSpace(vars.Get(env::kEnvLogRequests)));
  return v == "1" || v == "true" || v == "yes";
}

// ---- Client ---------------------------------------------------------------------------------

Client Client::New(ClientOptions options) {
  const env::Vars& vars = options.vars;
  std::string base;
  if (std::string v = vars.Get(env::kEnvAPIURL); !v.empty()) {
    base = std::string(util::TrimRight(v, "/"));
  } else if (std::string w = vars.Get(env::kEnvAPIBaseURL); !w.empty()) {
    base = std::string(util::TrimRight(w, "/"));
  } else if (auto cfg = config::Load(vars); cfg.ok()) {
    base = cfg.value.GetAPIBaseURL();
  }
  if (base.empty()) base = kDefaultAPIBaseURL;
  if (!options.transport) options.transport = NewCurlTransport(NetworkSettings::From(vars));
  return Client(std::move(base), std::move(options));
}

void Client::logRequest(const std::string& method, const std::string& url, const std::string& body,
                        bool dropQuery) const {
  if (!requestLoggingEnabled(options_.vars)) return;
  std::string line = "[quorvel] request: " + method + " " + RedactURL(url, dropQuery);
  if (!body.empty()) line += " body=" + redactRequestBody(body);
  line += "\n";
  if (options_.logSink) {
    options_.logSink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

Error Client::Get(const Context& ctx, const std::string& path, nlohmann::json* out) const {
  return doJSON(ctx, "GET", path, nullptr, out);
}

Error Client::Post(const Context& ctx, const std::string& path, const output::Json* body, nlohmann::json* out) const {
  return doJSON(ctx, "POST", path, body, out);
}

Error Client::Patch(const Context& ctx, const std::string& path, const output::Json* body, nlohmann::json* out) const {
  return doJSON(ctx, "PATCH", path, body, out);
}

Error Client::doJSON(const Context& ctx, const std::string& method, const std::string& path, const output::Json* body,
                     nlohmann::json* out) const {
  auto bytes = jsonBody(body);
  if (!bytes.ok()) return bytes.err;
  return doEncodedJSON(ctx, method, path, bytes.value, out);
}

Error Client::PostEncoded(const Context& ctx, const std::string& path, const std::string& body,
                          nlohmann::json* out) const {
  return doEncodedJSON(ctx, "POST", path, body, out);
}

Error Client::doEncodedJSON(const Context& ctx, const std::string& method, const std::string& path,
                            const std::string& body, nlohmann::json* out) const {
  auto resp = doRequest(ctx, method, path, body);
  if (!resp.ok()) return resp.err;
  if (resp.value.status >= 400) {
    Error e = decodeError(resp.value.status, resp.value.error);
    if (!resp.value.retryAfter.empty()) e.fields[kRetryAfterField] = resp.value.retryAfter;
    return e;
  }
  if (!out) return {};
  auto v = decodeFirstValue(resp.value.body);
  if (!v.ok()) return v.err;
  *out = std::move(v.value);
  return {};
}

Result<Client::JSONResponse> Client::doRequest(const Context& ctx, const std::string& method, const std::string& path,
                                               const std::string& body) const {
  auto first = resolveURL(baseURL_, path);
  if (!first.ok()) return first.err;
  Retrier retry(options_.retry, ctx, method, first.value, Retrier::Clock::now() + options_.jsonTimeLimit);
  for (bool refreshed = false;;) {
    auto url = resolveURL(baseURL_, path);
    if (!url.ok()) return url.err;
    logRequest(method, url.value, body, /*dropQuery=*/false);
    auto cfg = config::Load(options_.vars);
    if (!cfg.ok()) return cfg.err;

    Request req;
    req.method = method;
    req.url = url.value;
    bool auth = shouldAttachAuth(baseURL_, url.value);
    if (auth) {
      if (Error e = addAuthorization(req, cfg.value)) return e;
    }
    if (!body.empty()) {
      req.headers.push_back("Content-Type: application/json");
      req.hasBody = true;
      req.body = body;
    }
    req.limits = Limits{options_.jsonTimeLimit, std::chrono::seconds{0}};

    JSONSink sink;
    auto head = options_.transport->Send(ctx, req, sink);
    if (!head.ok()) {
      if (retry.Again(head.err, 0, "", false)) continue;
      return head.err;
    }
    if (head.value.status == 401 && auth) {
      // One refresh-and-repeat cycle; a refresh error is dropped and the
      // caller sees the 401 with an empty body.
      if (!refreshed) {
        refreshed = true;
        auto fresh = refreshToken(ctx);
        if (fresh.ok() && fresh.value) continue;
      }
      return JSONResponse{401, "", {}, ""};
    }
    if (retry.Again({}, head.value.status, head.value.retryAfter, false)) continue;
    return JSONResponse{head.value.status, std::move(sink.body), std::move(sink.error), head.value.retryAfter};
  }
}

Result<RawResponse> Client::doRaw(const Context& ctx, const std::string& method, const std::string& urlOrPath,
                                  const std::string& body, ResponseSink& sink) const {
  auto first = resolveURLMaybe(baseURL_, urlOrPath);
  if (!first.ok()) return first.err;
  Retrier retry(options_.retry, ctx, method, first.value);
  bool delivered = false;  // the sink has received an answer
  for (bool refreshed = false;;) {
    auto url = resolveURLMaybe(baseURL_, urlOrPath);
    if (!url.ok()) return url.err;
    // Asset and storage addresses are signed in their query.
    logRequest(method, url.value, body, /*dropQuery=*/true);

    Request req;
    req.method = method;
    req.url = url.value;
    // Off the API's origin nothing is read from the configuration and no
    // token is sent; a 401 there is the other host's answer, which no
    // refresh of our token can change.
    bool auth = shouldAttachAuth(baseURL_, url.value);
    if (auth) {
      auto cfg = config::Load(options_.vars);
      if (!cfg.ok()) return cfg.err;
      if (Error e = addAuthorization(req, cfg.value)) return e;
    }
    if (!body.empty()) {
      req.headers.push_back("Content-Type: application/json");
      req.hasBody = true;
      req.body = body;
    }
    if (delivered) {
      for (auto& h : sink.ResumeHeaders()) req.headers.push_back(std::move(h));
    }
    req.limits = Limits{std::chrono::milliseconds{0}, options_.streamStallLimit};

    GateSink gate(sink, auth);
    auto head = options_.transport->Send(ctx, req, gate);
    delivered = delivered || gate.delivered();
    // A sink that has seen an answer is sent another only when it can start
    // over (or pick up where the cut one stopped).
    const bool repeatable = !delivered || sink.Restartable();
    if (!head.ok()) {
      if (repeatable && retry.Again(head.err, 0, "", gate.bodyBytes() > 0)) continue;
      return head.err;
    }
    if (gate.held()) {
      if (!refreshed) {
        refreshed = true;
        auto fresh = refreshToken(ctx);
        if (fresh.ok() && fresh.value) continue;
      }
      if (Error e = sink.OnHead(head.value)) return e;
      return head;
    }
    if (repeatable && retry.Again({}, head.value.status, head.value.retryAfter, false)) continue;
    return head;
  }
}

Result<bool> Client::refreshToken(const Context& ctx) const {
  auto cfg = config::Load(options_.vars);
  if (!cfg.ok()) return cfg.err;
  if (cfg.value.GetToken().empty()) return false;
  auto url = resolveURL(baseURL_, kAuthRefreshPath);
  if (!url.ok()) return url.err;

  Request req;
  req.method = "POST";
  req.url = url.value;
  if (Error e = addAuthorization(req, cfg.value)) return e;
  req.limits = Limits{options_.jsonTimeLimit, std::chrono::seconds{0}};
  JSONSink sink;
  auto head = options_.transport->Send(ctx, req, sink);
  if (!head.ok()) return head.err;
  if (head.value.status != 200) return false;

  auto v = decodeFirstValue(sink.body);
  if (!v.ok()) return v.err;
  std::string token;
  int64_t expiresAt = 0, refreshUntil = 0;
  constexpr const char* kWhere = "refreshResponse";
  if (Error e = jsonread::Object(v.value, kWhere)) return e;
  if (Error e = jsonread::String(v.value, "token", token, kWhere)) return e;
  if (Error e = jsonread::Int(v.value, "expires_at", expiresAt, kWhere)) return e;
  if (Error e = jsonread::Int(v.value, "refresh_until", refreshUntil, kWhere)) return e;
  if (token.empty()) return false;
  if (cfg.value.TokenFromVariable()) {
    // The variable's owner manages that token: its successor serves this
    // client only.
    if (hasControlChar(token)) return false;
    std::lock_guard lock(session_->mu);
    session_->refreshedToken = token;
    return true;
  }
  // Another process may have saved the file since it was read above: the new
  // token goes into the file as it is now, read again under the lock.
  auto saved = config::Update(options_.vars, [&](config::Config& now) {
    now.SetToken(token, expiresAt, refreshUntil);
    return Error{};
  });
  if (!saved.ok()) return saved.err;
  return true;
}

Result<RawResponse> Client::GetRaw(const Context& ctx, const std::string& urlOrPath, ResponseSink& sink) const {
  return doRaw(ctx, "GET", urlOrPath, "", sink);
}

}  // namespace quorvel::api
