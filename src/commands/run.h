// Runs one command line: builds the tree on a factory, parses, runs the
// handler, and turns the outcome into the exit status. main() calls it with
// the system factory; handler tests call it with their own.
#pragma once

#include <string>
#include <vector>

#include "commands/factory.h"

namespace quorvel::commands {

// Help, completion scripts and parser errors go to f.io; documents go through
// the output module, which is pointed at f.io for the run. Returns the exit
// status: 0, 1 for parser failures, or the status of the error document.
int Run(Factory& f, const std::vector<std::string>& args);

}  // namespace quorvel::commands
