// Runs one command line: builds the tree on a factory, parses, runs the
// handler, and turns the outcome into the exit status. main() calls it with
// the system factory; handler tests call it with their own.
#pragma once

#include <string>
#include <vector>

#include "commands/factory.h"
#include "output/output.h"

namespace quorvel::commands {

// Help, completion scripts, parser errors and documents go to f.io (the
// output module is handed f.io's streams; an ending's document is written
// here once the stack has unwound). Returns the exit
// status: 0, 1 for parser failures, or the status of the error document.
int Run(Factory& f, const std::vector<std::string>& args);

// What the run adds to an error document before it is written (the facts of
// an AUTH_FAILED document without details); also for an error reported
// inside a document (a wait-many entry).
void DecorateError(const Factory& f, output::ErrorInfo& e);

}  // namespace quorvel::commands
