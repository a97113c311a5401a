/*
 * Reports how a wait or download is getting on. During a wait, each poll is turned into a status
 * text, which goes to the rewritten terminal line, to a progress receiver, or, with neither, to
 * whole log lines thinned out by StatusLog. Show and Clear share a flag saying whether text is on
 * the terminal, so clearing twice writes nothing the second time.
 */
#include "commands/job/progress.h"

#include <cstdio>

#include "util/duration.h"

namespace quorvel::commands {

void ProgressLine::Show(const std::string& text) {
  if (receiver_) (*receiver_)(text);
  if (!terminal_) return;
  // Erasing to the end of the line keeps a shorter text from leaving the tail of a longer one.
  io_.Log("\r\033[K" + text);
  shown_ = true;
}

void ProgressLine::Clear() {
  if (!shown_) return;
  io_.Log("\r\033[K");
  shown_ = false;
}

std::string humanBytes(int64_t n) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  // 1536 becomes "1.5 KiB"; the bound on u stops at TiB, the last unit.
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, kUnits[u]);
  return buf;
}

namespace {

std::string statusText(const std::string& jobID, const std::string& status, std::chrono::milliseconds elapsed) {
  return "job " + jobID + ": " + (status.empty() ? "unknown" : status) + ", " +
         util::FormatDuration(std::chrono::seconds(elapsed.count() / 1000));
}

}  // namespace

std::string StatusLog::OnPoll(const std::string& jobID, const std::string& status, std::chrono::milliseconds elapsed) {
  // With a line written at 0 s and no change of status, a poll at 59 s stays silent and one at 60
  // s writes again.
  if (any_ && status == status_ && elapsed - at_ < kStatusLogInterval) return "";
  any_ = true;
  status_ = status;
  at_ = elapsed;
  return statusText(jobID, status, elapsed);
}

Result<generation::JobResult> waitWithProgress(const api::Context& ctx, api::Client& client, const std::string& jobID,
                                               const generation::WaitOptions& base, ProgressLine& progress,
                                               waitSeen* seen) {
  // Works on a copy; an OnPoll set in base is replaced, not called.
  generation::WaitOptions opts = base;
  StatusLog log;
  opts.OnPoll = [&](const generation::JobResult& r, std::chrono::milliseconds elapsed) {
    if (seen) *seen = {r.Status, elapsed};
    if (progress.enabled()) progress.Show(statusText(jobID, r.Status, elapsed));
    if (progress.logsLines()) {
      if (std::string line = log.OnPoll(jobID, r.Status, elapsed); !line.empty()) progress.Line(line);
    }
  };
  auto r = generation::WaitForJob(ctx, client, jobID, opts);
  progress.Clear();
  return r;
}

}  // namespace quorvel::commands
