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

// The members of the service's answer to a generation request that the
// commands read (status, capability and model are decoded but unused).
struct generateResponse {
  std::string job_id;
  std::string status;
  std::string capability;
  std::string model;
  int64_t estimated_cost_micro_credits = 0;
};

// Lenient about keys, strict about types (a member of the wrong JSON type is
// an error).
Result<generateResponse> decodeGenerateResponse(const nlohmann::json& answer);

// The seed to send: flagSeed when it is 1 or more, else a fresh random one
// in [0, 2147483647).
int64_t chooseSeed(int64_t flagSeed);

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

// A generation request body ({"model", "input"} as compact JSON) whose
// pictures are encoded straight into the body text.
//
// A picture's data URL is tens of megabytes for a large picture. Building it
// as a string, storing it in the input and encoding the input would hold it
// twice (three times with the raw bytes); here each picture is appended to
// the final body text where its placeholder stands, so it exists once.
//
//   generateRequestBody body;
//   input["image"] = body.addPicture(loadFile(path), "failed to load image: ", sizeOf(path));
//   ...                                       // the rest of the input
//   Result<std::string> text = body.Encode(model, input);  // loads the pictures
//
// Pictures are loaded by Encode in the order they were added (callers add
// them in the order their keys sort, which is their order in the body). A
// picture whose placeholder is no longer in the input (a key replaced by
// --set) is still loaded, so its errors are reported, and then dropped.
inline constexpr const char* kPictureLoadKind = "picture_load";

class generateRequestBody {
 public:
  // Appends a picture's data URL to the end of `out`.
  using Loader = std::function<Error(std::string& out)>;

  generateRequestBody();

  // Registers a picture and returns the placeholder to put into the input.
  // failurePrefix is put before the loader's error text ("failed to load
  // image: "); sizeHint is the size of the data URL when known (0 otherwise),
  // to reserve the body once.
  std::string addPicture(Loader load, std::string failurePrefix, size_t sizeHint);
  // A picture that is loaded (after every added one) but not sent.
  void addDiscarded(Loader load, std::string failurePrefix);

  // The body text. The first picture that fails to load gives the error
  // failurePrefix + its text, of kind kPictureLoadKind; an input that cannot
  // be encoded gives "failed to encode request: " and the encoder's text.
  Result<std::string> Encode(const std::string& model, const nlohmann::json& input);

 private:
  struct picture {
    Loader load;
    std::string failurePrefix;
    size_t sizeHint = 0;
    std::string placeholder;  // empty: discarded
  };
  std::string nonce_;
  std::vector<picture> pictures_;
};

// Sends a generation request body (POST "/workspaces/%s/multimedia/generate")
// and decodes the answer. Errors of the client are returned unchanged.
Result<generateResponse> postGenerateRequest(const api::Context& ctx, const api::Client& client,
                                             const std::string& workspaceID, const std::string& body);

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

// Size of the data URL of a local file (0 when the file cannot be examined:
// the loader then reports why).
size_t dataURLSizeHint(const std::string& path);

}  // namespace quorvel::commands
