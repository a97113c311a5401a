/*
 * Starts the protocol server and decides how it stops. mcpRun installs signal handlers through
 * StopSignals, checks the requested tool families, fills the server's options and then blocks in
 * mcp::Serve until the input ends or a stop signal arrives. A signal travels from onStopSignal
 * through a pipe to the server's line reader, which watches the read end beside its input. The
 * global gWakeFd links the handler to the pipe and also marks that a server in this process
 * already owns the signals, so it must be set and cleared together with the handlers.
 */
#include "commands/mcp/mcp.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "commands/commands.h"
#include "commands/mcp/server.h"
#include "commands/mcp/tools.h"
#include "util/strings.h"
#include "output/output.h"

namespace quorvel::commands {

namespace {

// SIGINT and SIGTERM end the server as the end of input does: the handler
// writes one byte to a pipe the reader watches.
std::atomic<int> gWakeFd{-1};
// A signal handler may use an atomic only if it is lock-free; one built on a lock could deadlock
// when the signal interrupts the thread holding it.
static_assert(std::atomic<int>::is_always_lock_free);

// Runs between any two instructions of the program, so it keeps to what is allowed in a handler:
// an atomic load and write(). errno is put back because the interrupted code may be about to read
// it.
extern "C" void onStopSignal(int) {
  const int fd = gWakeFd.load();
  if (fd < 0) return;
  const int saved = errno;
  const char byte = 1;
  // The result can be ignored: the pipe does not block, and if it is full, bytes that wake the
  // reader are already waiting in it.
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  errno = saved;
}

// The signal handling of one serve: installed by the constructor, the
// previous handlers put back by the destructor.
class StopSignals {
 public:
  // When the pipe cannot be made, both descriptors stay -1 and no handler is installed. The server
  // still runs, WakeFd() returns -1, and the destructor has nothing to undo.
  StopSignals() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    // Stored before the handlers go in; the other way round, a signal arriving in between would
    // find -1 and be lost.
    gWakeFd.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 2; i++) sigaction(kSignals[i], &sa, &previous_[i]);
    // A client that goes away while an answer is being written must not end
    // the server with SIGPIPE: the write fails and the reader then sees the
    // end of input.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previousPipe_);
  }
  ~StopSignals() {
    if (fds_[0] < 0) return;
    // Undone in this order: handlers back, gWakeFd cleared, pipe closed. With the pipe closed
    // first, a late signal could write its byte into an unrelated file that had been given the
    // same descriptor number.
    for (int i = 0; i < 2; i++) sigaction(kSignals[i], &previous_[i], nullptr);
    sigaction(SIGPIPE, &previousPipe_, nullptr);
    gWakeFd.store(-1);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // A copy would close the same descriptors and restore the handlers a second time.
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  int WakeFd() const { return fds_[0]; }

 private:
  static constexpr int kSignals[2] = {SIGINT, SIGTERM};
  int fds_[2] = {-1, -1};
  struct sigaction previous_[2] {};
  struct sigaction previousPipe_ {};
};

}  // namespace

void mcpRun(mcpOptions& o) {
  // Several servers in one process (tests) share the signals: only the first
  // one installs the handlers, the others stop at the end of their input.
  std::unique_ptr<StopSignals> signals;
  if (gWakeFd.load() < 0) signals = std::make_unique<StopSignals>();
  mcp::ServerOptions options;
  // "--tools job,image" and "--tools job --tools image" alike.
  for (const auto& value : o.toolsets) {
    // "job, image," gives "job" and "image": blanks around a name are trimmed and the empty piece
    // after the last comma is dropped. An empty list leaves the choice unrestricted.
    for (auto& family : util::Split(value, ",")) {
      family = util::Trimmed(family);
      if (!family.empty()) options.toolsets.push_back(family);
    }
  }
  {
    // A trial selection whose result is thrown away. The server selects again for itself but falls
    // back to all tools when that fails, so an unknown family has to be refused here, before any
    // protocol message is read. The tree is built on a copy of the factory, which leaves o.f as it
    // was.
    Factory f = *o.f;
    auto chosen = mcp::SelectTools(mcp::BuildTools(*BuildTree(f)), options.toolsets);
    if (!chosen.ok()) output::FailValidation(chosen.err.text());
  }
  options.base = o.f;
  options.wakeFd = signals ? signals->WakeFd() : -1;
  // The cast drops fractions of a millisecond: 25s becomes 25000, while 500us becomes 0, which
  // means no limit.
  options.answerWithin = std::chrono::duration_cast<std::chrono::milliseconds>(o.answerWithin);
  const int status = mcp::Serve(options);
  if (status != 0) output::PrintErrorWithExit(output::kInternal, "mcp server failed", "", status);
}

std::unique_ptr<cli::Command> mcpCmd(Factory& f, RunFunc<mcpOptions> runF) {
  auto o = newOptions<mcpOptions>(f);
  auto c = std::make_unique<cli::Command>("mcp", "Serve every agent command as a Model Context Protocol server",
                                          cli::Args::NoArgs(), runWith(o, std::move(runF), mcpRun));
  c->longHelp =
      "Serve the client as a Model Context Protocol (MCP) server over standard input\n"
      "and output (JSON-RPC 2.0, one message per line), for coding agents that speak\n"
      "MCP. Every command an agent needs is a tool named after its path (image,\n"
      "video, job_status, job_wait, job_download, models_list, canvas_inspect,\n"
      "scrape, layers, ...), its input schema made from the command's arguments and\n"
      "flags. A call runs the command in this process and returns its document as\n"
      "text and as structured content; files it writes are listed as resource links\n"
      "(file:// URIs). Long calls send progress notifications at every poll and at\n"
      "least every 5 seconds. A call that waits or transfers answers within\n"
      "--answer-within (or its own \"answer-within\" argument) even when its work\n"
      "goes on: the result says done: false, gives the status so far and names the\n"
      "same call in \"next\"; that call takes the work up where it is, so no client\n"
      "cuts a long wait off. A client that speaks tasks (protocol 2025-11-25, or\n"
      "the tasks extension of 2026-07-28) gets a task for such a call and for an\n"
      "image or video with wait or download, and polls it; the task of a wait on\n"
      "jobs names them, so a new server process finds it again. Revision\n"
      "2026-07-28 is served per request, beside sessions that initialize opens.\n"
      "A cancelled call stops as Ctrl-C stops a command, leaving no partial file.\n"
      "Calls run four at a time, waits and downloads in a lane of their own. The\n"
      "server ends at the end of its input, on SIGINT or on SIGTERM. Standard\n"
      "output carries protocol messages only; notes and the commands'\n"
      "standard-error text go to standard error.\n"
      "\n"
      "It takes the same environment and configuration as every other command\n"
      "(QUORVEL_TOKEN, QUORVEL_ENV, ~/.quorvel/config.json, ...), read afresh for\n"
      "every request, so a login in another terminal is seen at once.\n"
      "\n"
      "Register it with an MCP client as the command \"quorvel\" with the argument\n"
      "\"mcp\"; in a client's JSON configuration:\n"
      "\n"
      "  {\"mcpServers\": {\"quorvel\": {\"command\": \"quorvel\", \"args\": [\"mcp\"]}}}\n"
      "\n"
      "Examples:\n"
      "  quorvel mcp\n"
      "  quorvel mcp --answer-within 25s\n"
      "  quorvel mcp --tools image,video,job\n"
      "  claude mcp add quorvel -- quorvel mcp";
  c->StringArrayVar(&o->toolsets, "tools", 0, {},
                    "Offer only the tools of these command families (comma-separated: image, video, job, models, "
                    "history, canvas, scrape, layers)");
  // The 45 seconds come from this flag; the field in mcpOptions starts at zero, so a caller that
  // fills the options by hand gets no limit unless it sets one.
  c->DurationVar(&o->answerWithin, "answer-within", 0, std::chrono::seconds(45),
                 "Longest a call that waits or transfers takes before it answers with the status so far (0: no limit)");
  return c;
}

}  // namespace quorvel::commands
