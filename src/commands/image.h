// `quorvel image`: its options, run function and builder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "commands/factory.h"
#include "util/error.h"

namespace quorvel::commands {

struct imageOptions {
  Factory* f = nullptr;
  const cli::Command* cmd = nullptr;  // its help, when run without a prompt
  std::string prompt;
  bool hasPrompt = false;
  std::string model;
  bool modelGiven = false;
  std::string output;
  std::string aspect;
  std::string dimension;
  std::string negativePrompt;
  std::string creativity;
  bool creativityGiven = false;
  int64_t seed = 0;
  bool enhancePrompt = false;
  bool enhancePromptGiven = false;
  std::string safetyFilter;
  std::string image;
  std::vector<std::string> refs;
  std::vector<std::string> refURLs;
  double promptStrength = 0;
  std::string title;
};

// Starts the generation and prints its document (or ends the command with
// an error document).
void imageRun(imageOptions& o);
// `image [prompt]` with its `models` subcommand; runF replaces imageRun.
std::unique_ptr<cli::Command> imageCmd(Factory& f, RunFunc<imageOptions> runF = nullptr);

}  // namespace quorvel::commands
