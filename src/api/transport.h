// The HTTP transport under the API client, and the plain HTTP requests that
// do not go through it (uploads to storage, picture downloads, token checks).
//
// libcurl is loaded with dlopen("libcurl.so.4") on the first request, so
// commands that make no request never pay for loading it and its libraries.
// Easy handles are kept in a process-wide pool after use: a handle keeps its
// connections, so the requests of a process reuse them. Several threads may
// send at once (each takes its own handle).
//
// Every request: redirects followed (at most 10, http and https only);
// proxies from the standard variables (http_proxy, HTTPS_PROXY, ALL_PROXY,
// NO_PROXY; loopback addresses are never proxied); the certificate store of
// truststore.h (the system's hashed directory, or SSL_CERT_FILE/SSL_CERT_DIR);
// a 30-second limit on connecting. libcurl's own "Accept: */*" and
// "Expect: 100-continue" are not sent, so the only headers besides Host (and
// Content-Length or Transfer-Encoding with a body) are the caller's. A custom
// Authorization header is dropped by libcurl when a redirect leaves the
// first URL's scheme, host and port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/context.h"
#include "util/env.h"
#include "util/error.h"

namespace quorvel::api {

// Kinds of transport errors (Error::kind()). The texts read
// "<METHOD> <url>: <reason>".
inline constexpr const char* kDeadlineKind = "deadline";    // "context deadline exceeded"
inline constexpr const char* kCanceledKind = "canceled";    // "context canceled"
inline constexpr const char* kTimeLimitKind = "time_limit";  // "request time limit of 60s exceeded"
inline constexpr const char* kStalledKind = "stalled";      // "transfer stalled: no data moved for 120s"
inline constexpr const char* kTransportKind = "transport";  // any other failure (connect, TLS, protocol, ...)

// Whether err is a failure of the connection itself (any of the kinds above)
// rather than an answer of the peer.
inline bool IsTransportFailure(const Error& err) {
  for (const char* kind : {kTransportKind, kDeadlineKind, kCanceledKind, kTimeLimitKind, kStalledKind}) {
    if (err.Is(kind)) return true;
  }
  return false;
}

// The status and headers of the answer that ends a request (after
// redirects), known before its first body byte.
struct ResponseHead {
  int status = 0;
  std::string contentType;     // the Content-Type header, "" when absent
  int64_t contentLength = -1;  // the Content-Length header, -1 when absent
  std::string url;             // the URL that gave this answer
  std::string retryAfter;      // the Retry-After header, "" when absent
  std::string etag;            // the ETag header, "" when absent
  std::string lastModified;    // the Last-Modified header, "" when absent
  // A Content-Range of "bytes <first>-<last>/<total>": first and total
  // (total -1 when it was "*"); first -1 when absent or malformed.
  int64_t rangeFirst = -1;
  int64_t rangeTotal = -1;
};

// The fields a transport error carries (Error::Field) that tell a retry what
// happened: kTransientField "1" for a failure that may pass (refused, reset,
// TLS or read error, a cut body, the time limit of one attempt, a stall);
// kRefusedField "1" when the connection was refused, so no byte of the
// request left the machine.
inline constexpr const char* kTransientField = "transient";
inline constexpr const char* kRefusedField = "refused";

// Receives one answer. OnHead is called exactly once per successful
// transfer, before OnBody; OnBody gets the body in consecutive chunks (none
// for an empty body). An error returned by either stops the transfer, and the
// request then returns that error unchanged.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual Error OnHead(const ResponseHead& head) = 0;
  virtual Error OnBody(std::string_view chunk) = 0;
  // Whether a repetition of the request may start this sink over: OnHead of
  // the next answer forgets whatever an earlier one delivered.
  virtual bool Restartable() const { return false; }
  // For a sink that keeps the body of an answer cut short: the headers of a
  // repetition that asks only for the rest (Range, If-Range); none when it
  // keeps nothing or cannot tell whether the rest belongs to the same body.
  virtual std::vector<std::string> ResumeHeaders() const { return {}; }
};

// Collects the whole body in memory (for JSON answers and small bodies); at
// most `limit` bytes are kept, the rest is read and dropped.
class BufferSink : public ResponseSink {
 public:
  explicit BufferSink(size_t limit = SIZE_MAX) : limit_(limit) {}
  Error OnHead(const ResponseHead& h) override {
    head = h;
    body.clear();
    return {};
  }
  Error OnBody(std::string_view chunk) override {
    if (body.size() < limit_) body.append(chunk.substr(0, limit_ - body.size()));
    return {};
  }
  bool Restartable() const override { return true; }
  ResponseHead head;
  std::string body;

 private:
  size_t limit_;
};

// Time limits of one request.
struct Limits {
  // The whole request (connection, redirects, body); zero: none.
  std::chrono::milliseconds overall{0};
  // Cut the transfer when no byte moved for this long; zero: never. libcurl
  // measures it in whole seconds.
  std::chrono::seconds stall{0};
};

// The limits of the two handle set-ups.
inline constexpr std::chrono::milliseconds kJSONTimeLimit{60000};
inline constexpr std::chrono::seconds kStreamStallLimit{120};
inline Limits JSONLimits() { return {kJSONTimeLimit, std::chrono::seconds{0}}; }
inline Limits StreamLimits() { return {std::chrono::milliseconds{0}, kStreamStallLimit}; }

// GET and HEAD: requests that only read, safe to send again.
inline bool isSafeMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

// One request.
struct Request {
  std::string method = "GET";
  std::string url;                   // absolute http or https URL
  std::vector<std::string> headers;  // "Name: value" lines
  // The body: `body` (in memory, sent when hasBody) or, when bodyFd >= 0,
  // `bodyLength` bytes read from bodyFd from its current position (-1: read
  // to end of file, sent chunked). An in-memory body is sent with
  // Content-Length; without a Content-Type header no Content-Type is sent.
  bool hasBody = false;
  std::string_view body;
  int bodyFd = -1;
  int64_t bodyLength = -1;
  Limits limits;
};

// What the environment of a run says about reaching the network: the trust
// store's variables and the hosts reached without a proxy (the proxies
// themselves are read by libcurl).
struct NetworkSettings {
  std::string certFile;  // SSL_CERT_FILE
  std::string certDir;   // SSL_CERT_DIR
  std::string noProxy;   // no_proxy, else NO_PROXY
  static NetworkSettings From(const env::Vars& vars);
};

// Sends requests. The API client and the plain requests of a run (uploads,
// picture fetches, token checks) go through the run's transport, which tests
// may replace.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and hands its answer to `sink`. Returns the head of the
  // answer, or the transport error (kinds above), or the sink's error.
  // Whatever the status, an answer is a success here; judging it is the
  // caller's business. Safe to call from several threads at once.
  virtual Result<ResponseHead> Send(const Context& ctx, const Request& req, ResponseSink& sink) const = 0;
};

// The libcurl transport with these settings.
std::shared_ptr<const Transport> NewCurlTransport(NetworkSettings net);

// Closes the connections kept for reuse (a no-op before the first request).
// The process needs no call at exit; tests use it to let a server stop at
// once.
void CloseIdleConnections();

// ---- Streaming upload ------------------------------------------------------

struct UploadRequest {
  std::string method;       // "" means "POST"; "PUT", "PATCH" ... as given
  std::string url;          // absolute URL; no bearer token is ever sent
  int fd = -1;              // open for reading; read from its current position
  int64_t length = -1;      // bytes to send (Content-Length); -1: unknown, chunked
  std::string contentType;  // Content-Type header; "" sends none
};

struct UploadResponse {
  int status = 0;
  std::string body;  // the first `maxBody` bytes of the answer's body
};

// Streams a file to a URL with a plain client: no Authorization, no headers
// but Content-Type, no overall time limit (the stream stall limit applies,
// and the context's deadline), no logging. The file is never held in memory.
// A file that ends before `length` bytes fails the upload ("unexpected end
// of file after N of M bytes"). Safe to call from several threads at once.
Result<UploadResponse> Upload(const Context& ctx, const Transport& transport, const UploadRequest& req,
                              size_t maxBody = 4096);

}  // namespace quorvel::api
