// One status request, and the blocking wait built from them.
#include <algorithm>
#include <thread>

#include "api/client.h"
#include "api/transport.h"
#include "api/constants.h"
#include "generation/job.h"
#include "util/duration.h"

namespace quorvel::generation {

namespace {

Error checkArgs(const std::string& workspaceID, const std::string& jobID) {
  if (workspaceID.empty()) return Error("workspace ID is required");
  if (jobID.empty()) return Error("job ID is required");
  return {};
}

Result<JobResult> checkJobStatus(const api::Context& ctx, api::Client& client, const std::string& workspaceID,
                                 const std::string& jobID) {
  nlohmann::json answer;
  if (Error e = client.Get(ctx, api::GenerationPath(workspaceID, jobID), &answer))
    return e.Wrap("failed to get job status");
  auto r = ParseJobStatusAnswer(jobID, answer);
  if (!r.ok()) return r.err.Wrap("failed to get job status");
  return r;
}

// Sleeps until `until` or until the context is cancelled. Without a
// cancellation flag it is one uninterrupted sleep, so a wait costs no CPU
// between polls; with one the flag is looked at every 100 ms.
void sleepUntil(const api::Context& ctx, PollSchedule::Clock::time_point until) {
  if (!ctx.cancel) {
    std::this_thread::sleep_until(until);
    return;
  }
  while (!ctx.Canceled() && PollSchedule::Clock::now() < until) {
    std::this_thread::sleep_until(std::min(until, PollSchedule::Clock::now() + std::chrono::milliseconds(100)));
  }
}

}  // namespace

Result<JobResult> GetJobStatus(const api::Context& ctx, api::Client& client, const std::string& workspaceID,
                               const std::string& jobID) {
  if (Error e = checkArgs(workspaceID, jobID)) return e;
  return checkJobStatus(ctx, client, workspaceID, jobID);
}

Result<JobResult> WaitForJob(const api::Context& ctx, api::Client& client, const std::string& jobID,
                             const WaitOptions& opts) {
  using Clock = PollSchedule::Clock;
  if (Error e = checkArgs(opts.WorkspaceID, jobID)) return e;
  auto interval = opts.PollInterval > std::chrono::nanoseconds::zero()
                      ? opts.PollInterval
                      : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultPollInterval);
  // Zero means the default; a negative limit has passed before the wait
  // starts, so it ends at once without asking the service.
  if (opts.Timeout < std::chrono::nanoseconds::zero()) {
    return Error("timeout waiting for job " + jobID + " after " + util::FormatDuration(opts.Timeout));
  }
  auto timeout = opts.Timeout > std::chrono::nanoseconds::zero()
                     ? opts.Timeout
                     : std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultWaitTimeout);

  const auto start = Clock::now();
  const auto ownDeadline = api::SaturatingAdd(start, std::chrono::duration_cast<Clock::duration>(timeout));
  const api::Context waitCtx = ctx.WithDeadline(ownDeadline);
  const PollSchedule schedule(start, interval);

  // The end of the wait once its context is done: the caller's own ending
  // wins when it came first, otherwise it is this wait's time limit.
  auto ended = [&]() -> Error {
    if (ctx.Canceled()) return Error("context canceled", api::kCanceledKind);
    if (ctx.deadline && *ctx.deadline <= ownDeadline) return Error("context deadline exceeded", api::kDeadlineKind);
    return Error("timeout waiting for job " + jobID + " after " + util::FormatDuration(timeout));
  };

  auto checkStart = start;
  for (;;) {
    auto r = checkJobStatus(waitCtx, client, opts.WorkspaceID, jobID);
    auto now = Clock::now();
    if (!r.ok()) {
      // A request cut by the time limit (or the caller) ends the wait as such.
      // The transport may cut it a few milliseconds before the deadline
      // (libcurl's timer fires early), so its kind counts as well as the clock.
      if (waitCtx.Done() || r.err.Is(api::kDeadlineKind)) return ended();
      // A failure that may pass (the client has already retried it) costs
      // this poll only: the wait goes on at its schedule.
      if (!api::IsTransient(r.err)) return r.err;
    } else {
      // Every poll is observed, the one that finds the job finished too.
      if (opts.OnPoll) opts.OnPoll(r.value, std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
      if (IsTerminal(r.value.Status)) {
        r.value.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return r;
      }
    }
    auto next = schedule.NextCheck(checkStart, now);
    auto wakeAt = std::min(next, waitCtx.deadline.value_or(next));
    if (wakeAt > now) sleepUntil(waitCtx, wakeAt);
    if (waitCtx.Done()) return ended();
    checkStart = Clock::now();
  }
}

}  // namespace quorvel::generation
