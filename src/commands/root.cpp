// The root command `quorvel`: no handler; its long help is the map of the
// tool that `quorvel` alone prints. Its one flag, `--version`, prints what
// `quorvel version` prints.
#include <string>
#include <string_view>
#include <utility>

#include "buildinfo.h"
#include "commands/commands.h"

namespace quorvel::commands {

std::unique_ptr<cli::Command> rootCmd() {
  auto cmd = std::make_unique<cli::Command>("quorvel", "Quorvel AI CLI for image and video generation");
  constexpr std::string_view kRootHelp(
                      "Quorvel CLI \u2014 unified command-line interface for Quorvel AI.\n"
                      "\n"
                      "Primary commands:\n"
                      "  image       Generate images from text, transform images (img2img), or composite references\n"
                      "  video       Generate videos from text, or animate a still image (image-to-video)\n"
                      "  canvas      Inspect the current Quorvel canvas and download objects\n"
                      "  scrape      Scrape a web page for product data and reference images\n"
                      "  models      List and inspect available AI models\n"
                      "  job         Manage generation jobs (status, wait, download)\n"
                      "  history     View local generation history\n"
                      "\n"
                      "Discovering capabilities:\n"
                      "  quorvel models                List all available models\n"
                      "  quorvel models params <key>   Show a model's supported parameters (dimensions,\n"
                      "                                durations, aspect ratios, etc.)\n"
                      "\n"
                      "Utility commands:\n"
                      "  login       Authenticate via browser\n"
                      "  version     Print CLI version\n"
                      "  init        Set up agent integrations (e.g., Claude Code)\n"
                      "\n"
                      "Report issues or suggest improvements:\n"
                      "  ");
  // Sized first: g++ 12 misreports the inlined copy of a long literal into a
  // short string under -Warray-bounds.
  std::string help;
  help.reserve(kRootHelp.size() + std::string_view(buildinfo::kIssuesURL).size());
  help.append(kRootHelp);
  help.append(buildinfo::kIssuesURL);
  cmd->longHelp = std::move(help);
  cmd->SetVersionCommand("version");
  return cmd;
}

}  // namespace quorvel::commands
