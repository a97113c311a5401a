// Ctrl-C (SIGINT) and SIGTERM while a command waits or downloads. The signal
// handler does one thing: it raises the cancellation flag of the context the
// work runs under. The wait or transfer then stops at its next check, the
// download removes its temporary file (a file is whole or absent), and the
// command itself clears its progress line and ends with 128 + the signal's
// number (130, 143), as shells expect of an interrupted program.
#pragma once

#include <string>

#include "api/context.h"

namespace quorvel::commands {

class ProgressLine;
struct Factory;

class InterruptScope {
 public:
  // Catches SIGINT and SIGTERM until destroyed; a signal the process
  // ignores (a background job of a non-interactive shell) stays ignored. A
  // second signal while the first is being handled takes its default effect.
  // A run with a cancellation token of its own (Factory::cancel) leaves the
  // process's signals alone and is cancelled by that token instead.
  explicit InterruptScope(const Factory& f);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // The context to run the work under: cancelled when a signal arrives.
  const api::Context& Context() const { return ctx_; }
  // The signal received so far, 0 when none (SIGINT for a raised token).
  int Signal() const;
  // After a signal: clears the progress line (when given) and ends the
  // command with an INTERNAL error document, "interrupted by SIGINT", and
  // the exit status 128 + signal; after a raised token, "canceled" and 130.
  // Without either, returns.
  void FailIfInterrupted(ProgressLine* progress) const;

 private:
  api::Context ctx_;
  bool active_ = false;  // this scope owns the process's handlers
  bool token_ = false;   // cancelled by the run's token, not by signals
};

// "SIGINT", "SIGTERM", else "signal <n>".
std::string SignalName(int sig);

}  // namespace quorvel::commands
