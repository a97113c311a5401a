// `quorvel doctor` (hidden): its options, run function and builder, and the
// line after an AUTH_FAILED document, which tells the same story as the
// token part of doctor's document.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "commands/factory.h"
#include "output/json.h"
#include "util/error.h"

namespace quorvel::commands {

struct doctorOptions {
  Factory* f = nullptr;
};

// Prints what this client would use and where each value comes from; ends
// with status 1 when the client cannot work (no token, no workspace, or the
// service did not accept the token).
void doctorRun(doctorOptions& o);
std::unique_ptr<cli::Command> doctorCmd(Factory& f, RunFunc<doctorOptions> runF = nullptr);

// The line for standard error after an AUTH_FAILED document (without the
// program's prefix): where the token came from, whether it has expired, and
// what to run next. Reads the configuration as it is after the failure.
std::string authFailureNote(const Factory& f);

// What an AUTH_FAILED document carries in its details: "hint" (the command
// to run), "token_source" (a variable's name, "configuration file[,
// environment <name>]" or "none"), "token_expires_at" when recorded, and
// "note", the line authFailureNote gives.
output::Json authFailureFacts(const Factory& f);

}  // namespace quorvel::commands
