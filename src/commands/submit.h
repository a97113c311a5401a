// Submitting a generation job, for the commands that start one (image, video,
// layers): the model choice, the submission that ends the command on failure,
// the pieces of the printed follow-up record and of the history entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "commands/factory.h"
#include "generation/request.h"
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

// Writes the command's help text to the output stream (a generation command
// run without a prompt).
void printCommandHelp(const Factory& f, const cli::Command& cmd);

// The model a generation uses: the --model value when given, else the
// service's default model of the kind ("image", "video"), else fallback;
// checked against the catalogue. Ends with VALIDATION_ERROR "model %q not
// found" when the catalogue does not know it.
struct chosenModel {
  std::string key;
  catalog::modelData info;
};
chosenModel chooseGenerationModel(const std::string& modelFlag, bool modelGiven, const api::Context& ctx,
                                  const api::Client& client, const std::string& kind, const std::string& fallback);



// An aspect the model's schema refuses: the error's field of this name
// holds the values it takes, each followed by "\n".
inline constexpr const char* kValidAspectsField = "valid_aspects";
// VALIDATION_ERROR with the error's text and, in its details, the next step
// ("hint": the model's parameters) and "valid_aspects" when known.
[[noreturn]] void failInvalidAspect(const Error& err, const std::string& model);

// Adds `estimated_credits` (micro-credits / 1e6) and `is_estimate` true when
// microCredits > 0; adds nothing otherwise.
void putEstimatedCredits(output::Json& record, int64_t microCredits);

// The follow-up keys that end every asynchronous result record, in order:
// check_after_seconds, check_command, download_command ("-o <target>
// --overwrite", so it can be run again), wait_command (waits and saves to
// the same target), sync_command. ID and target are shell-quoted; an ID that
// begins with "-" goes after "--".
void putFollowUpCommands(output::Json& record, const std::string& jobID, int64_t checkAfterSeconds,
                         const std::string& downloadTarget);

// Where the follow-up commands save a job's file: the -o value when one was
// given; otherwise "<kind>-<id><ext>" (the ID's bytes other than letters,
// digits, ".", "_" and "-" written as "_"), in the turn's output directory
// when the input carries a canvas turn's metadata, else in ".".
std::string followUpDownloadTarget(const env::Vars& vars, const std::string& outputFlag, const std::string& kind,
                                   const std::string& jobID, const std::string& ext, const nlohmann::json& input);

// The `parameters` of a history entry: the request input without the given
// keys (the pictures), with `metadata` copied without its `turn_token`. The
// input itself is not changed.
nlohmann::json historyParameters(const nlohmann::json& input, std::initializer_list<std::string_view> dropKeys);



// Encodes the request (loading its pictures), sends it and returns the
// answer, which always has a job ID. Ends the process otherwise: a picture
// that cannot be loaded with VALIDATION_ERROR, a refused request through
// handleGenerateError, an answer without job ID with GENERATION_FAILED "no
// job ID returned". The body text is freed before returning.
generation::generateResponse submitGeneration(const api::Context& ctx, const api::Client& client,
                                              const std::string& workspaceID, generation::generateRequestBody& body,
                                              const std::string& model, const nlohmann::json& input,
                                              std::chrono::system_clock::time_point now);

// The first keys of an asynchronous result record: success, job_id,
// quorvel_generation_started, model, status "pending".
output::Json asyncResultStart(const std::string& jobID, const std::string& kind, const std::string& model);

// Appends a history entry of the given type ("image", "video") for a job
// just started; a failure to record is ignored.
void saveGenerationHistory(const config::Paths& paths, std::chrono::system_clock::time_point now,
                           const std::string& type, const std::string& workspaceID, const std::string& jobID,
                           const std::string& model, const std::string& prompt, int64_t seed,
                           nlohmann::json parameters, const std::string& status, const std::string& file,
                           const std::string& url, int64_t durationMs);


}  // namespace quorvel::commands
