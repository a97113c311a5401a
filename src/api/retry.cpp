/*
 * Decides after a failed attempt whether the request goes out again, and waits out the pause
 * before it does. Retrier::Again runs the sequence: it classifies the failure, works out the
 * delay, checks it against the time limits, announces the retry and sleeps. The delay comes from
 * RetryDelay, which prefers a parsed Retry-After and otherwise draws from a doubling, capped
 * range. Clock, jitter, sleep and output can each be replaced through RetryPolicy. The attempt
 * count lives in the Retrier, so one instance must serve all attempts of a request.
 */
#include "api/retry.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "api/client.h"
#include "api/transport.h"
#include "api/url.h"
#include "util/clock.h"
#include "util/random.h"

namespace quorvel::api {

namespace {

using std::chrono::milliseconds;

}  // namespace

// The one redaction of addresses: no userinfo, no query, no fragment.
std::string ShownURL(const std::string& url) { return RedactURL(url, /*dropQuery=*/true); }

namespace {

double defaultRandom() { return static_cast<double>(util::RandomBelow(1 << 30)) / static_cast<double>(1 << 30); }

// Sleeps in slices of at most 50 ms, so a raised cancellation flag is noticed within about one
// slice. The deadline is not watched here because Again has already turned down a pause that would
// reach it.
void defaultSleep(const Context& ctx, milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!ctx.Canceled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, milliseconds(50)));
  }
}

}  // namespace

bool IsTransientStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

bool IsTransient(const Error& err) {
  if (!err) return false;
  if (err.Field(kTransientField) == "1") return true;
  if (!err.Is(kHTTPStatusKind)) return false;
  const std::string s = err.Field("status");
  return s == "429" || s == "502" || s == "503" || s == "504";
}

std::optional<milliseconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Anything longer than a day's worth of digits is as good as "much later".
    if (value.size() > 9) return milliseconds(999999999LL * 1000);
    return milliseconds(std::stoll(std::string(value)) * 1000);
  }
  std::string text(value);
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, which a GMT date needs; mktime would shift the result by the
  // local zone.
  const time_t at = timegm(&tm);
  if (at == static_cast<time_t>(-1)) return std::nullopt;
  const auto when = std::chrono::system_clock::from_time_t(at);
  if (when <= now) return milliseconds(0);
  return std::chrono::duration_cast<milliseconds>(when - now);
}

milliseconds RetryDelay(const RetryPolicy& policy, int retry, double u, std::string_view retryAfter,
                        std::chrono::system_clock::time_point now) {
  if (auto after = ParseRetryAfter(retryAfter, now)) return std::min(*after, policy.maxRetryAfter);
  long long ceiling = policy.baseDelay.count();
  // Doubling stops once the maximum is reached, so a high retry number cannot overflow. With the
  // default policy, retry 3 gives 250, 500, 1000, and u = 0.5 then yields 500 ms.
  for (int i = 1; i < retry && ceiling < policy.maxDelay.count(); i++) ceiling *= 2;
  ceiling = std::min(ceiling, static_cast<long long>(policy.maxDelay.count()));
  u = std::clamp(u, 0.0, 1.0);
  return milliseconds(static_cast<long long>(u * static_cast<double>(ceiling)));
}

std::string DelayText(milliseconds d) {
  const long long ms = d.count();
  if (ms < 1000 && ms % 10 != 0) return std::to_string(ms) + "ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fs", static_cast<double>(ms) / 1000.0);
  std::string s = buf;
  while (s.size() > 2 && s[s.size() - 2] == '0') s.erase(s.size() - 2, 1);  // "0.50s" -> "0.5s"
  return s;
}

// The policy and context are held by reference and must outlive this object.
Retrier::Retrier(const RetryPolicy& policy, const Context& ctx, std::string method, std::string url,
                 std::optional<Clock::time_point> budgetEnd)
    : policy_(policy), ctx_(ctx), method_(std::move(method)), url_(std::move(url)), budgetEnd_(budgetEnd) {}

bool Retrier::Again(const Error& err, int status, std::string_view retryAfter, bool progressed) {
  if (ctx_.Done()) return false;
  const bool safe = isSafeMethod(method_);
  std::string what;
  if (err) {
    // Only a refused connection proves that nothing of the request left.
    if (safe ? !IsTransient(err) : err.Field(kRefusedField) != "1") return false;
    what = err.text();
    // The announcement names the request through ShownURL, so a leading prefix with the raw URL is
    // cut; it would repeat the address, query included.
    const std::string prefix = method_ + " " + url_ + ": ";
    if (what.rfind(prefix, 0) == 0) what = what.substr(prefix.size());
  } else {
    if (!safe || !IsTransientStatus(status)) return false;
    what = std::to_string(status);
  }
  if (attempts_ >= policy_.maxAttempts) return false;

  const auto wallNow = policy_.now ? policy_.now() : util::SystemNow();
  const double u = policy_.random ? policy_.random() : defaultRandom();
  // attempts_ starts at 1, so before the increment it equals the number of the coming retry.
  const milliseconds delay =
      progressed && retryAfter.empty() ? milliseconds(0) : RetryDelay(policy_, attempts_, u, retryAfter, wallNow);
  const auto resumeAt = Clock::now() + delay;
  if (ctx_.deadline && resumeAt >= *ctx_.deadline) return false;
  if (budgetEnd_ && resumeAt >= *budgetEnd_) return false;

  attempts_++;
  const std::string line = "quorvel: " + method_ + " " + ShownURL(url_) + ": " + what + "; retrying in " +
                           DelayText(delay) + " (attempt " + std::to_string(attempts_) + " of " +
                           std::to_string(policy_.maxAttempts) + ")";
  if (policy_.notify) {
    policy_.notify(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
  if (delay.count() > 0) {
    if (policy_.sleep) policy_.sleep(ctx_, delay);
    else defaultSleep(ctx_, delay);
  }
  // The pause may have ended through cancellation, so an announced retry can still be called off
  // here.
  return !ctx_.Done();
}

}  // namespace quorvel::api
