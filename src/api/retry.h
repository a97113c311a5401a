// The one retry policy of the API layer. A request that only reads (GET,
// HEAD) is sent again after a failure that may pass: a connection refused or
// reset, a TLS or read error, a cut body, the time limit of one attempt, or
// the answers 429, 502, 503 and 504. The pause before retry n is drawn
// uniformly from [0, min(maxDelay, baseDelay * 2^(n-1))) ("full jitter"),
// unless the answer's Retry-After names one (seconds or an HTTP date, at most
// maxRetryAfter). A retry after an attempt that moved body bytes (a download
// cut part-way, resumed from where it stopped) follows at once. Attempts end
// after maxAttempts, or when the pause would pass the deadline of the
// request's context or the request's own budget (the JSON time limit).
//
// A request that starts work or changes state is never sent twice once a
// byte of it may have left: only a connection that was refused is tried
// again.
//
// Every retry is announced by one line, "quorvel: <METHOD> <url>: <what
// failed>; retrying in <delay> (attempt <n> of <max>)", with the URL shown
// by RedactURL: no userinfo, no query (a signed address's signature stays
// private).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/context.h"
#include "util/error.h"

namespace quorvel::api {

// The field of a status error (Error::Field) that holds the answer's
// Retry-After header, when it sent one.
inline constexpr const char* kRetryAfterField = "retry_after";

struct RetryPolicy {
  int maxAttempts = 4;
  std::chrono::milliseconds baseDelay{250};
  std::chrono::milliseconds maxDelay{4000};
  std::chrono::milliseconds maxRetryAfter{30000};
  // The jitter: uniform in [0, 1). None: a pseudo-random generator.
  std::function<double()> random;
  // Pauses for d, returning early when ctx is cancelled. None: the thread
  // sleeps.
  std::function<void(const Context& ctx, std::chrono::milliseconds d)> sleep;
  // The wall clock, for a Retry-After given as a date. None: the system's.
  std::function<std::chrono::system_clock::time_point()> now;
  // Receives each retry's line (without "\n"). None: standard error.
  std::function<void(const std::string& line)> notify;
};

// A URL as a line on standard error shows it: without its query and
// fragment (a signed address's signature) and without userinfo.
std::string ShownURL(const std::string& url);

// 429, 502, 503, 504.
bool IsTransientStatus(int status);
// An error, however wrapped, of a failure that may pass: a transport error
// marked transient, or a status error (kind "http_status") of a transient
// status.
bool IsTransient(const Error& err);

// A Retry-After value: delta-seconds, or an HTTP date (IMF-fixdate, as
// servers send it) counted from now; a date in the past gives 0. Nothing for
// an empty or malformed value.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

// The pause before retry number `retry` (1 for the first), with jitter u in
// [0, 1), or the capped Retry-After when the answer named one.
std::chrono::milliseconds RetryDelay(const RetryPolicy& policy, int retry, double u, std::string_view retryAfter,
                                     std::chrono::system_clock::time_point now);

// "12ms", "0.25s", "3s": how a delay reads in a retry line.
std::string DelayText(std::chrono::milliseconds d);

// The retries of one request.
class Retrier {
 public:
  using Clock = std::chrono::steady_clock;
  // `budgetEnd`: when the request as a whole must be over (besides the
  // context's deadline), if ever.
  Retrier(const RetryPolicy& policy, const Context& ctx, std::string method, std::string url,
          std::optional<Clock::time_point> budgetEnd = std::nullopt);

  // After a failed attempt (a transport error, or an answer with `status`
  // and its Retry-After): whether another attempt follows. When it does,
  // the line has been given and the pause is over.
  bool Again(const Error& err, int status, std::string_view retryAfter, bool progressed);
  int attempts() const { return attempts_; }

 private:
  const RetryPolicy& policy_;
  const Context& ctx_;
  std::string method_;
  std::string url_;
  std::optional<Clock::time_point> budgetEnd_;
  int attempts_ = 1;
};

}  // namespace quorvel::api
