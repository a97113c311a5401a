// `quorvel scrape` and `quorvel layers`: their options, run functions and
// builders (the two commands that turn pictures into files an agent passes
// on: scraped product pictures, and the layers of one picture).
#pragma once

#include <chrono>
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

struct layersOptions {
  Factory* f = nullptr;
  std::string image;  // positional argument
  int64_t count = 6;
  std::string outputDir = ".";
  std::string prompt;
  std::chrono::nanoseconds timeout{0};
};

void scrapeRun(scrapeOptions& o);
void layersRun(layersOptions& o);

std::unique_ptr<cli::Command> scrapeCmd(Factory& f, RunFunc<scrapeOptions> runF = nullptr);
std::unique_ptr<cli::Command> layersCmd(Factory& f, RunFunc<layersOptions> runF = nullptr);

}  // namespace quorvel::commands
