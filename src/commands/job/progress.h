// The progress line of the job commands: one line on the error stream,
// rewritten in place while a command waits or downloads, and cleared before
// anything else is printed. Only when that stream is a terminal: agents and
// pipes see nothing of it. A run with a progress receiver
// (Factory::OnProgress) gets every text as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "api/client.h"
#include "commands/factory.h"
#include "generation/job.h"

namespace quorvel::commands {

class ProgressLine {
 public:
  explicit ProgressLine(const Factory& f)
      : io_(f.io), receiver_(f.OnProgress ? &f.OnProgress : nullptr), terminal_(f.io.errIsTTY),
        enabled_(terminal_ || receiver_ != nullptr) {}
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }
  void Show(const std::string& text);
  void Clear();
  // Whether whole lines (StatusLog) go to the error stream: it is not a
  // terminal and no progress receiver takes the texts.
  bool logsLines() const { return !terminal_ && receiver_ == nullptr; }
  // One whole line on the error stream.
  void Line(const std::string& text) const { io_.Log(text + "\n"); }

 private:
  const IOStreams& io_;
  const std::function<void(const std::string&)>* receiver_;
  bool terminal_;
  bool enabled_;
  bool shown_ = false;
};

// What a wait writes when its error stream is not a terminal, so logs and
// agents see it is alive: a line at each change of status (the first poll
// included) and, while the status stays, one when kStatusLogInterval has
// passed since the last line.
inline constexpr std::chrono::seconds kStatusLogInterval{60};
class StatusLog {
 public:
  // The line due for this poll ("job <id>: <status>, <elapsed>"), or "".
  std::string OnPoll(const std::string& jobID, const std::string& status, std::chrono::milliseconds elapsed);

 private:
  bool any_ = false;
  std::string status_;
  std::chrono::milliseconds at_{0};
};

// What a wait saw last: the status of the last poll (empty before the
// first answer) and the time spent.
struct waitSeen {
  std::string status;
  std::chrono::milliseconds elapsed{0};
};

// "512 B", "1.5 KiB", "3.0 MiB".
std::string humanBytes(int64_t n);

// Waits for one job under ctx, showing its status on the progress line (or
// the lines of StatusLog); `seen`, when given, gets the last status seen.
Result<generation::JobResult> waitWithProgress(const api::Context& ctx, api::Client& client, const std::string& jobID,
                                               const generation::WaitOptions& base, ProgressLine& progress,
                                               waitSeen* seen = nullptr);

}  // namespace quorvel::commands
