// Pieces shared by the commands that start a generation job (image, video,
// layers, scrape): the classifier of a refused generation request, the
// request body with its pictures encoded in place, the answer, the pieces of
// the printed follow-up record and of the history entry.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/models_cache.h"
#include "output/json.h"
#include "util/error.h"

namespace quorvel::api {
class Client;
struct Context;
}  // namespace quorvel::api

namespace quorvel::cli {
class Command;
}  // namespace quorvel::cli

namespace quorvel::commands {

// Writes the command's help text to standard output (a generation command
// run without a prompt).
void printCommandHelp(const cli::Command& cmd);

// The model a generation uses: the --model value when given, else the
// service's default model of the kind ("image", "video"), else fallback;
// checked against the catalogue. Ends with VALIDATION_ERROR "model %q not
// found" when the catalogue does not know it.
struct chosenModel {
  std::string key;
  modelData info;
};
chosenModel chooseGenerationModel(const cli::Command& cmd, const api::Context& ctx, const api::Client& client,
                                  const std::string& kind, const std::string& fallback);

// Classifies a failed generation request and ends the process, first match
// winning: a billing refusal (CONCURRENCY_LIMIT_REACHED for the code
// "concurrency_limit_reached", GENERATION_FAILED otherwise, with the
// refusal's own text); "401"/"unauthorized": AUTH_FAILED "authentication
// failed"; "402"/"insufficient credits": GENERATION_FAILED "insufficient
// credits"; "400": VALIDATION_ERROR with the text; anything else INTERNAL
// with the text. Substring tests are case-sensitive.
[[noreturn]] void handleGenerateError(const Error& err);



// Adds `estimated_credits` (micro-credits / 1e6) and `is_estimate` true when
// microCredits > 0; adds nothing otherwise.
void putEstimatedCredits(output::Json& record, int64_t microCredits);

// The follow-up keys that end every asynchronous result record, in order:
// check_after_seconds, check_command, download_command ("-o <target>"),
// sync_command.
void putFollowUpCommands(output::Json& record, const std::string& jobID, int64_t checkAfterSeconds,
                         const std::string& downloadTarget);

// The `parameters` of a history entry: the request input without the given
// keys (the pictures), with `metadata` copied without its `turn_token`. The
// input itself is not changed.
nlohmann::json historyParameters(const nlohmann::json& input, std::initializer_list<std::string_view> dropKeys);



// Encodes the request (loading its pictures), sends it and returns the
// answer, which always has a job ID. Ends the process otherwise: a picture
// that cannot be loaded with VALIDATION_ERROR, a refused request through
// handleGenerateError, an answer without job ID with GENERATION_FAILED "no
// job ID returned". The body text is freed before returning.
generateResponse submitGeneration(const api::Context& ctx, const api::Client& client, const std::string& workspaceID,
                                  generateRequestBody& body, const std::string& model, const nlohmann::json& input);

// The first keys of an asynchronous result record: success, job_id,
// quorvel_generation_started, model, status "pending".
output::Json asyncResultStart(const std::string& jobID, const std::string& kind, const std::string& model);

// Appends a history entry of the given type ("image", "video") for a job
// just started; a failure to record is ignored.
void saveGenerationHistory(const std::string& type, const std::string& workspaceID, const std::string& jobID,
                           const std::string& model, const std::string& prompt, int64_t seed,
                           nlohmann::json parameters, const std::string& status, const std::string& file,
                           const std::string& url, int64_t durationMs);


}  // namespace quorvel::commands
