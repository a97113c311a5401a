/*
 * Turns SIGINT and SIGTERM into a cancel flag that running code can poll. An InterruptScope
 * borrows the factory's flag if there is one; otherwise it makes its own and, when no other scope
 * holds gCancel, installs onInterrupt until it is destroyed. The handler only stores values;
 * Signal and FailIfInterrupted read them in ordinary code.
 */
#include "commands/interrupt.h"

#include <csignal>

#include <atomic>

#include "commands/factory.h"
#include "commands/job/progress.h"
#include "output/output.h"

namespace quorvel::commands {

namespace {

// What the handler may touch: a lock-free flag reached through an atomic
// pointer, and the number of the signal.
std::atomic<std::atomic<bool>*> gCancel{nullptr};
volatile std::sig_atomic_t gSignal = 0;
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

struct sigaction gPrevious[2];
constexpr int kSignals[2] = {SIGINT, SIGTERM};

extern "C" void onInterrupt(int sig) {
  // Stored before the flag, so code that sees the flag set also finds the number.
  gSignal = sig;
  if (std::atomic<bool>* flag = gCancel.load()) flag->store(true);
}

}  // namespace

InterruptScope::InterruptScope(const Factory& f) {
  if (f.cancel) {
    ctx_.cancel = f.cancel;
    token_ = true;
    return;
  }
  ctx_.cancel = std::make_shared<std::atomic<bool>>(false);
  // One scope at a time owns the handlers; a nested one shares nothing and
  // simply never sees a signal.
  std::atomic<bool>* expected = nullptr;
  if (!gCancel.compare_exchange_strong(expected, ctx_.cancel.get())) return;
  active_ = true;
  gSignal = 0;
  for (int i = 0; i < 2; i++) {
    struct sigaction current {};
    sigaction(kSignals[i], nullptr, &current);
    gPrevious[i] = current;
    // A signal the process was started to ignore stays ignored. It is saved first because the
    // destructor restores both.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    // The handler works once; a second signal of the same kind takes the default action.
    sa.sa_flags = SA_RESETHAND;
    sigaction(kSignals[i], &sa, nullptr);
  }
}

InterruptScope::~InterruptScope() {
  if (!active_) return;
  for (int i = 0; i < 2; i++) sigaction(kSignals[i], &gPrevious[i], nullptr);
  // Cleared before ctx_ releases the flag, so the handler never keeps a dangling pointer.
  gCancel.store(nullptr);
}

int InterruptScope::Signal() const {
  if (token_) return ctx_.Canceled() ? SIGINT : 0;
  return active_ && ctx_.Canceled() ? static_cast<int>(gSignal) : 0;
}

void InterruptScope::FailIfInterrupted(ProgressLine* progress) const {
  const int sig = Signal();
  if (sig == 0) return;
  if (progress) progress->Clear();
  // SIGINT gives 130, SIGTERM 143.
  if (token_) output::PrintErrorWithExit(output::kInternal, "canceled", "", 128 + sig);
  output::PrintErrorWithExit(output::kInternal, "interrupted by " + SignalName(sig), "", 128 + sig);
}

std::string SignalName(int sig) {
  if (sig == SIGINT) return "SIGINT";
  if (sig == SIGTERM) return "SIGTERM";
  return "signal " + std::to_string(sig);
}

}  // namespace quorvel::commands
