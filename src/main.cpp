// Entry point: runs exactly one command line on the real process and returns
// its exit status.
#include <string>
#include <vector>

#include "commands/factory.h"
#include "commands/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  quorvel::commands::Factory f = quorvel::commands::SystemFactory();
  return quorvel::commands::Run(f, args);
}
