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

 private:
  const IOStreams& io_;
  const std::function<void(const std::string&)>* receiver_;
  bool terminal_;
  bool enabled_;
  bool shown_ = false;
};

// "512 B", "1.5 KiB", "3.0 MiB".
std::string humanBytes(int64_t n);

// Waits for one job under ctx, showing its status on the progress line.
Result<generation::JobResult> waitWithProgress(const api::Context& ctx, api::Client& client, const std::string& jobID,
                                               const generation::WaitOptions& base, ProgressLine& progress);

}  // namespace quorvel::commands
