// The parts of `quorvel video` that decide the request from the flags and the
// model's parameter schema, apart from the handler so they can be checked
// without a service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/command.h"
#include "commands/factory.h"
#include "util/error.h"

namespace quorvel::commands {

struct videoOptions {
  Factory* f = nullptr;
  const cli::Command* cmd = nullptr;  // its help, when run without a prompt
  std::string prompt;
  std::string model;
  bool modelGiven = false;
  std::string output;
  int64_t duration = 0;
  bool durationGiven = false;
  std::string aspect;
  std::string dimension;
  std::string image;
  std::string lastImage;
  std::string negativePrompt;
  int64_t seed = 0;
  bool noAudio = false;
  bool noAudioGiven = false;
  bool enhancePrompt = false;
  bool enhancePromptGiven = false;
  std::string personGeneration;
  std::string set;
};

// Starts the generation and prints its document (or ends the command with
// an error document).
void videoRun(videoOptions& o);
// `video [prompt]` with its `models` subcommand; runF replaces videoRun.
std::unique_ptr<cli::Command> videoCmd(Factory& f, RunFunc<videoOptions> runF = nullptr);

// The --set text: blank or the JSON literal null give null (no extra
// input); a JSON object gives that object; anything else fails with
// "--set must be a JSON object, e.g. --set '{\"camera_control\":\"forward_up\"}': "
// and the decoder's message.
Result<nlohmann::json> parseSetInput(const std::string& text);

// The clip length in whole seconds to send, 0 for none. The schema is the
// parameters' `duration_seconds` object. Without a positive --duration: the
// schema's `default`, else the first `enum` element, else 0. With one: the
// flag value when the schema has no `enum` array, else it must equal an
// element ("duration %d is invalid; valid values: %s"). Schema numbers are
// truncated toward zero. A schema whose `default` (or, without a default,
// whose first `enum` element) is not a number counts as no schema; other
// non-number `enum` elements are skipped.
Result<int64_t> resolveVideoDuration(int64_t flagDuration, const std::optional<nlohmann::json>& params,
                                     bool durationGiven);

// The frame size to send, "" for none: --dimension as given; without an
// aspect the schema's string `default` or first string `enum` element; with
// one, its `alias`, or the aspect itself when it is one of the `enum` sizes
// ("aspect %q is invalid; valid values: %s" otherwise); without a usable
// schema aspectToDimension. A non-string `enum` element never matches.
Result<std::string> resolveVideoDimension(const std::string& aspect, const std::string& dimension,
                                          const std::optional<nlohmann::json>& params);

// "16:9" -> "1920x1080", "9:16" -> "1080x1920", "1:1" -> "1280x720" (the
// service's landscape default); any other text unchanged.
std::string aspectToDimension(const std::string& aspect);

}  // namespace quorvel::commands
