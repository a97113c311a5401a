// `quorvel scrape`: the product pictures of a web page, listed or saved.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cli/command.h"
#include "commands/factory.h"

namespace quorvel::commands {

struct scrapeOptions {
  Factory* f = nullptr;
  std::string url;  // positional argument
  bool download = false;
  std::string outputDir;
  int64_t maxImages = 12;
  bool json = false;
};

void scrapeRun(scrapeOptions& o);
std::unique_ptr<cli::Command> scrapeCmd(Factory& f, RunFunc<scrapeOptions> runF = nullptr);

}  // namespace quorvel::commands
