// The client of the service's HTTP JSON API.
//
// A command handler builds one Client with New() and makes its calls through
// it. Paths are resolved against the base URL, the bearer token is read from
// the configuration for every request (so a token saved by a refresh is used
// by the next request), bodies are sent as compact JSON, and every answer with
// status 400 or higher becomes an error whose text holds "request failed (%d)"
// (a structured 402 refusal becomes a billing error instead, see below). A 401
// answer triggers one token refresh and one repetition of the request.
//
// Security rules:
// - The bearer token goes only to the API's own origin: the request URL's
//   scheme, host and port (the scheme's default port when none is written)
//   must all equal the base URL's. Comparing the host alone would send the
//   token in clear text to http:// on the API host.
// - A redirect to another origin never carries the Authorization header
//   (libcurl drops it when scheme, host or port change).
// - The request log (QUORVEL_LOG_REQUESTS) never shows headers, and hides
//   pictures and every "turn_token" value (redactRequestBody).
//
// Retries (api/retry.h): a GET that fails in a way that may pass is sent
// again, within the 60 seconds of a JSON call (a stream has no such budget)
// and the context's deadline; a cut download asks for the rest of its body
// when its sink keeps what it had (ResponseSink::ResumeHeaders). Every other
// request goes out once, on a connection of its own, and is repeated only
// after its connection was refused.
//
// Time limits: JSON calls and the refresh have a 60-second overall limit;
// streams (GetRaw) have none but are cut when no byte has moved
// for 120 seconds ("transfer stalled: ..."). The Context's deadline cuts any
// request, also one under way.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/context.h"
#include "api/retry.h"
#include "api/transport.h"
#include "config/paths.h"
#include "output/json.h"
#include "util/clock.h"
#include "util/error.h"

namespace quorvel::config {
class Config;
}  // namespace quorvel::config

namespace quorvel::api {

// ---- Errors -------------------------------------------------------------------------

// A structured billing refusal (status 402 with a non-empty "code"): an Error
// of kind kBillingKind with fields "code" and "message". Its text is the
// message, or "billing: <code>" when the message is empty. The kind and
// fields survive Error::Wrap, so a caller recognises it after any wrapping.
inline constexpr const char* kBillingKind = "billing";
Error BillingError(const std::string& code, const std::string& message);
inline bool IsBillingError(const Error& e) { return e.Is(kBillingKind); }

// Any other answer with status 400 or higher: an Error of kind
// kHTTPStatusKind with field "status" (the decimal status).
inline constexpr const char* kHTTPStatusKind = "http_status";

// The error for an answer with status >= 400 and the given body:
// - empty body: "request failed (%d)";
// - 402 with a JSON object holding a non-empty string "code": BillingError;
// - a JSON object holding a non-empty string "error": "request failed (%d): %s";
// - otherwise the body without surrounding white space, if any remains:
//   "request failed (%d): %s", else "request failed (%d)".
// The %s text is cut to its first kMaxErrorText bytes, followed by
// " ... [N more bytes cut]".
inline constexpr size_t kMaxErrorText = 64 * 1024;
Error decodeError(int status, std::string_view body);

// The body of a failed answer as it arrives: its first bytes are kept (enough
// for the cut message, whole UTF-8 sequences included), every byte is
// counted, and the rest is read and dropped, so a huge error page costs no
// memory.
struct ErrorBody {
  static constexpr size_t kKept = kMaxErrorText + 4;
  std::string kept;
  uint64_t total = 0;
  uint64_t trailingBlanks = 0;  // ASCII white space at the end of the whole body
  void Append(std::string_view chunk);
  void Clear() { *this = ErrorBody{}; }
};
// decodeError of a body of which only the first bytes were kept: the note
// counts the bytes that were cut, kept or not. A cut body is never decoded as
// JSON (its text is the message).
Error decodeError(int status, const ErrorBody& body);
// A service's error text cut like decodeError cuts it: text is the first
// bytes of a text of `total` bytes.
std::string CutErrorText(std::string_view text, uint64_t total);
// The text of an error body without surrounding blanks, cut the same way.
std::string ErrorBodyText(const ErrorBody& body);

// The most bytes of a JSON answer of success that are read into memory; a
// larger answer stops the request with kAnswerTooLargeText.
inline constexpr size_t kMaxJSONAnswer = size_t{64} << 20;
inline constexpr const char* kAnswerTooLargeText = "answer too large: more than 64 MiB";

// ---- Streams ----------------------------------------------------------------------------

// What GetRaw reports about the answer: status, Content-Type ("" when
// absent), Content-Length (-1 when absent) and the URL that answered (after
// redirects).
using RawResponse = ResponseHead;

// A ResponseSink made of two callbacks (either may be empty).
class CallbackSink : public ResponseSink {
 public:
  using HeadFn = std::function<Error(const RawResponse&)>;
  using BodyFn = std::function<Error(std::string_view)>;
  // `restartable`: onHead forgets what an earlier answer delivered, so a
  // repeated request may start it over.
  CallbackSink(HeadFn onHead, BodyFn onBody, bool restartable = false)
      : onHead_(std::move(onHead)), onBody_(std::move(onBody)), restartable_(restartable) {}
  Error OnHead(const RawResponse& h) override { return onHead_ ? onHead_(h) : Error(); }
  Error OnBody(std::string_view chunk) override { return onBody_ ? onBody_(chunk) : Error(); }
  bool Restartable() const override { return restartable_; }

 private:
  HeadFn onHead_;
  BodyFn onBody_;
  bool restartable_;
};

// What a client is made of: the environment of its run (the base URL, the
// configuration's place and overrides, request logging, the network
// settings) and the transport it sends through (the libcurl one when none is
// given). The time limits and the log sink are for tests and tools.
struct ClientOptions {
  env::Vars vars;
  std::shared_ptr<const Transport> transport;
  std::chrono::milliseconds jsonTimeLimit = kJSONTimeLimit;
  std::chrono::seconds streamStallLimit = kStreamStallLimit;
  // Receives each request-log line (with its "\n"); default: standard error.
  std::function<void(std::string_view)> logSink;
  // The retries of GET and HEAD requests (api/retry.h).
  RetryPolicy retry;
  // The run's wall clock (Factory::Now), for the freshness of cached
  // answers; default: the system's.
  util::WallClock now;
};

class Client {
 public:
  // Never fails. The base URL is the first that applies among the options'
  // variables: QUORVEL_API_URL; QUORVEL_API_BASE_URL (both without trailing
  // "/"); the current environment's API base URL when the configuration loads
  // and names one; "http://localhost:8080". Loads nothing but the
  // configuration (libcurl is loaded by the first request).
  static Client New(ClientOptions options);

  // The base URL (keys the model cache).
  const std::string& BaseURL() const { return baseURL_; }
  // The environment the client was made with, and what follows from it.
  const env::Vars& Vars() const { return options_.vars; }
  config::Paths Paths() const { return config::Paths(options_.vars); }
  // The transport of its requests, for the plain requests of the same run.
  const Transport& transport() const { return *options_.transport; }
  // A copy that sends each request once (a check that reports what it sees
  // at once).
  Client WithoutRetries() const {
    Client c = *this;
    c.options_.retry.maxAttempts = 1;
    return c;
  }
  // The current time by the run's clock.
  std::chrono::system_clock::time_point Now() const { return options_.now ? options_.now() : util::SystemNow(); }

  // JSON calls. `path` begins with "/" and is resolved against the base URL
  // (so it replaces any path part of the base). `body` (nullptr: none) is sent
  // as compact JSON with Content-Type application/json. With `out`, the first
  // JSON value of a success answer is decoded into it; an empty body then
  // gives the error "EOF". Errors: the configuration's load error, transport
  // errors (kinds in api/transport.h), decodeError for status >= 400 (a 401
  // that the refresh did not cure is "request failed (401)"), decode errors.
  Error Get(const Context& ctx, const std::string& path, nlohmann::json* out = nullptr) const;
  Error Post(const Context& ctx, const std::string& path, const output::Json* body,
             nlohmann::json* out = nullptr) const;
  Error Patch(const Context& ctx, const std::string& path, const output::Json* body,
              nlohmann::json* out = nullptr) const;
  // POST of a body that is already compact JSON text, otherwise as Post. A
  // generation request encodes its pictures straight into the text, so that
  // a body of tens of megabytes exists once instead of twice.
  Error PostEncoded(const Context& ctx, const std::string& path, const std::string& body,
                    nlohmann::json* out = nullptr) const;

  // Streams the answer of a GET of `urlOrPath` into `sink`, whatever its
  // status; the caller judges the status.
  //
  // - `urlOrPath`: an absolute "http://" or "https://" URL, used as it is, or
  //   a path resolved against the base URL.
  // - The bearer token is attached only when the URL is on the API's origin
  //   (then a 401 triggers one refresh and one repetition; the 401 body of a
  //   refreshed attempt is never shown to the sink). On another origin no
  //   configuration is read and no token is sent.
  // - sink.OnHead is called once with the final answer's status, Content-Type,
  //   Content-Length and URL, before any body byte: the caller decides there
  //   what to do with the body (open a temporary file, collect an error text,
  //   or refuse by returning an error). Then sink.OnBody receives the body in
  //   chunks as they arrive; nothing is held in memory here. An error returned
  //   by either callback stops the transfer and is returned unchanged.
  // - A 401 that the refresh did not cure reaches the sink as status 401 with
  //   an empty body.
  // - No overall time limit; cut after 120 s without a byte moving (kind
  //   kStalledKind), or at the context's deadline (kDeadlineKind). A transport
  //   failure after OnHead (the body cut short) is returned as the transport
  //   error: the sink's data is then incomplete.
  //
  // Returns the head that was given to OnHead. A body that goes into a file
  // streams through api::FileSink (filesink.h), which keeps an error answer's
  // body for decodeError.
  Result<RawResponse> GetRaw(const Context& ctx, const std::string& urlOrPath, ResponseSink& sink) const;

  // ---- Internal steps, public for tests -----------------------------------------

  // Encodes the body, sends it with doRequest, judges the status, decodes.
  Error doJSON(const Context& ctx, const std::string& method, const std::string& path, const output::Json* body,
               nlohmann::json* out) const;

  // One JSON request with the refresh-and-repeat: the answer's status and
  // whole body (empty for a final 401).
  struct JSONResponse {
    int status = 0;
    std::string body;  // the whole body of a success answer
    ErrorBody error;   // the body of a failed one
    std::string retryAfter;  // the answer's Retry-After header
  };
  Result<JSONResponse> doRequest(const Context& ctx, const std::string& method, const std::string& path,
                                 const std::string& body) const;

  // One stream request with the refresh-and-repeat (see GetRaw).
  Result<RawResponse> doRaw(const Context& ctx, const std::string& method, const std::string& urlOrPath,
                            const std::string& body, ResponseSink& sink) const;

  // One refresh attempt: POST /auth/refresh with the current token; on 200
  // with a new token, stores it (with expires_at, refresh_until) under the
  // current environment and saves the configuration. Returns whether it did.
  // A token that came from QUORVEL_CLI_TOKEN or QUORVEL_TOKEN belongs to
  // whoever set the variable: its successor is kept by this client (and its
  // copies) for the rest of their life and never written to the file, whose
  // environment may not even be the service that answered.
  Result<bool> refreshToken(const Context& ctx) const;

 private:
  explicit Client(std::string baseURL, ClientOptions options)
      : baseURL_(std::move(baseURL)), options_(std::move(options)), session_(std::make_shared<Session>()) {}
  // The token of a request: the one refreshed from a variable's token, if
  // any, else the configuration's. Errors: "invalid token: ...".
  Error addAuthorization(Request& req, config::Config& cfg) const;
  // The request log line, with the URL shown by RedactURL (its query dropped
  // for raw requests, whose addresses may be signed).
  void logRequest(const std::string& method, const std::string& url, const std::string& body, bool dropQuery) const;
  // doJSON after the encoding: sends, judges the status, decodes.
  Error doEncodedJSON(const Context& ctx, const std::string& method, const std::string& path,
                      const std::string& body, nlohmann::json* out) const;

  std::string baseURL_;
  ClientOptions options_;
  // State shared by the copies of one client.
  struct Session {
    std::mutex mu;
    std::string refreshedToken;  // successor of a variable's token
  };
  std::shared_ptr<Session> session_;
};

// ---- Pure helpers, public for tests -------------------------------------------------------

// RFC 3986 resolution of path against base. Errors: "invalid api base url:
// %w", "invalid api path: %w".
Result<std::string> resolveURL(const std::string& base, const std::string& path);
// A value beginning with "http://" or "https://" as it is; anything else
// through resolveURL.
Result<std::string> resolveURLMaybe(const std::string& base, const std::string& pathOrURL);
// Whether the token may go to fullURL: both parse, the base has a host, and
// scheme, host and port match (default ports filled in).
bool shouldAttachAuth(const std::string& base, const std::string& fullURL);
// nullptr: no bytes; otherwise the compact encoding of the value.
Result<std::string> jsonBody(const output::Json* value);

}  // namespace quorvel::api
