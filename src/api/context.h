// The context a request runs under: an optional deadline and an optional
// cancellation flag. A transfer under way is cut as soon as the deadline
// passes or the flag is raised, and the request's error then says so
// ("context deadline exceeded" / "context canceled", kinds kDeadlineKind and
// kCanceledKind in api/transport.h).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace quorvel::api {

// t + d, held at the clock's last instant where the sum would pass it (and
// at its first for a negative d below it): a limit of any length the parser
// accepts ends no earlier than it says instead of wrapping round.
inline std::chrono::steady_clock::time_point SaturatingAdd(std::chrono::steady_clock::time_point t,
                                                           std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration since = t.time_since_epoch();
  if (d > Clock::duration::zero() && since > Clock::duration::max() - d) return Clock::time_point::max();
  if (d < Clock::duration::zero() && since < Clock::duration::min() - d) return Clock::time_point::min();
  return t + d;
}

struct Context {
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> deadline;
  // Raised by another thread (or a signal handler) to stop the work.
  std::shared_ptr<std::atomic<bool>> cancel;

  // No deadline, no cancellation.
  static Context Background() { return {}; }

  // This context with a deadline `d` from now; an earlier deadline it already
  // has is kept. The cancellation flag is shared with the parent.
  Context WithTimeout(Clock::duration d) const { return WithDeadline(SaturatingAdd(Clock::now(), d)); }
  Context WithDeadline(Clock::time_point t) const {
    Context c = *this;
    if (!c.deadline || t < *c.deadline) c.deadline = t;
    return c;
  }

  bool Canceled() const { return cancel && cancel->load(std::memory_order_relaxed); }
  bool Expired() const { return deadline && Clock::now() >= *deadline; }
  bool Done() const { return Canceled() || Expired(); }
};

}  // namespace quorvel::api
