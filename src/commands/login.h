// The `login` command: browser sign-in, remote sign-in address, token login.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "commands/factory.h"

namespace quorvel::commands {

struct loginOptions {
  Factory* f = nullptr;
  bool remote = false;  // --remote
  std::string token;    // --token; "" runs the browser login
};

void loginRun(loginOptions& o);
std::unique_ptr<cli::Command> loginCmd(Factory& f, RunFunc<loginOptions> runF = nullptr);

}  // namespace quorvel::commands
