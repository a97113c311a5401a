#include "commands/job/progress.h"

#include <cstdio>

#include "util/duration.h"

namespace quorvel::commands {

void ProgressLine::Show(const std::string& text) {
  if (receiver_) (*receiver_)(text);
  if (!terminal_) return;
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
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, kUnits[u]);
  return buf;
}

Result<generation::JobResult> waitWithProgress(const api::Context& ctx, api::Client& client, const std::string& jobID,
                                               const generation::WaitOptions& base, ProgressLine& progress) {
  generation::WaitOptions opts = base;
  if (progress.enabled()) {
    opts.OnPoll = [&](const generation::JobResult& r, std::chrono::milliseconds elapsed) {
      progress.Show("job " + jobID + ": " + (r.Status.empty() ? "unknown" : r.Status) + ", " +
                    util::FormatDuration(std::chrono::seconds(elapsed.count() / 1000)));
    };
  }
  auto r = generation::WaitForJob(ctx, client, jobID, opts);
  progress.Clear();
  return r;
}

}  // namespace quorvel::commands
