// Entry point: builds the command tree, runs exactly one command, and turns
// the outcome into the exit status.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/commands.h"
#include "output/output.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = 0;
  try {
    auto root = quorvel::commands::BuildTree();
    status = quorvel::cli::Execute(*root, args, std::cout, std::cerr);
  } catch (const quorvel::output::ExitRequest& e) {
    status = e.status;
  }
  std::cout.flush();
  std::fflush(stdout);
  return status;
}
