// `quorvel mcp`: the client as a Model Context Protocol server over standard
// input and output.
//
// The reader (the calling thread) takes one JSON-RPC message per line and
// answers everything but tool calls at once. A tool call goes to one of two
// lanes of workers (long calls that wait or transfer, and the rest, four
// workers each, first come first served), so a long `job_wait` never holds
// up a `job_status`. Each call is an in-process run of the real command on a
// factory of its own: captured streams, the server's variables and its
// transport (whose connections stay open across calls), a cancellation token
// that `notifications/cancelled` raises, and a progress receiver whose texts
// become `notifications/progress`. The configuration is read afresh for
// every request, as in a one-shot run, so a login elsewhere is seen at once.
// Every message goes out whole, one line at a time, under one lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "commands/factory.h"

namespace quorvel::commands::mcp {

struct ServerOptions {
  // The base of every call's factory (variables, transport, clock) and the
  // streams: messages are read from io.in and written to io.out; the
  // commands' standard-error text and the server's notes go to io.err.
  const Factory* base = nullptr;
  // A descriptor that becomes readable when the server must stop (a signal
  // handler writes to it); -1 for none.
  int wakeFd = -1;
  std::size_t workersPerLane = 4;
  // A call with a progress token hears from the server at least this often.
  std::chrono::milliseconds heartbeat{5000};
  // Progress texts closer together than this are not all sent.
  std::chrono::milliseconds minProgressGap{200};
  // A call that waits or transfers answers within this (unless its
  // "answer-within" argument says otherwise) even if its work goes on: the
  // result, not an error, says done: false, gives the status so far and
  // names the same call to go on waiting. The work goes on meanwhile, and
  // that next call takes it up where it is, so nothing is done twice. Zero:
  // calls answer only at their end.
  std::chrono::milliseconds answerWithin{45000};
  // How long the answer of work that ended after its call had answered is
  // kept for the call that takes it up.
  std::chrono::milliseconds keepFinished{15 * 60 * 1000};
  // Work that goes on while no call waits for it is stopped (as a cancelled
  // call stops: no partial file stays) once no call has taken it up for
  // this long.
  std::chrono::milliseconds keepUnclaimed{10 * 60 * 1000};
  // The tool families offered ("job", "image", ...); empty: every tool.
  std::vector<std::string> toolsets;
};

// Serves until the end of input or the wake descriptor. Calls still in
// flight are then cancelled as Ctrl-C cancels a command (no partial or
// temporary file stays), and none of them is answered. Returns the exit
// status: 0.
int Serve(const ServerOptions& options);

// The text `initialize` returns as its instructions.
const char* Instructions();

}  // namespace quorvel::commands::mcp
