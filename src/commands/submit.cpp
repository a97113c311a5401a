/*
 * Takes a generation from the choice of model to the printed record and the history entry, in
 * helpers the calling command runs in turn. A caller picks a model, builds its input and hands
 * both to submitGeneration, whose job ID then feeds the history entry, the result record and the
 * follow-up commands. The record is built in stages: asyncResultStart creates it and the put
 * functions add keys to the same object. Failures that matter to the user end the process inside
 * the helpers, so callers go straight on with the returned value. No state is kept between calls;
 * paths, time and IDs come in as arguments.
 */
#include "commands/submit.h"

#include <sys/stat.h>

#include <exception>
#include <string_view>

#include "api/client.h"
#include "api/constants.h"
#include "api/transport.h"
#include "canvas/files.h"
#include "cli/command.h"
#include "commands/classify.h"
#include "commands/job/job.h"
#include "generation/job.h"
#include "history/history.h"
#include "output/output.h"
#include "turn/context.h"
#include "util/random.h"
#include "util/strings.h"

namespace quorvel::commands {

void printCommandHelp(const Factory& f, const cli::Command& cmd) { f.io.Write(cmd.HelpText()); }

chosenModel chooseGenerationModel(const std::string& modelFlag, bool modelGiven, const api::Context& ctx,
                                  const api::Client& client, const std::string& kind, const std::string& fallback) {
  chosenModel chosen;
  // The service is asked for its default only when no model was given, so an explicit --model
  // saves that lookup.
  chosen.key = modelGiven ? modelFlag : catalog::resolveServerDefaultModel(ctx, client, kind, fallback);
  auto info = catalog::ValidateModelInfo(ctx, client, chosen.key);
  // Must come before the check below: a lost connection says nothing about the model, so it is
  // reported as an internal error and not as a wrong --model.
  if (!info.ok() && api::IsTransportFailure(info.err)) output::PrintError(output::kInternal, info.err.text());
  if (!info.ok()) {
    // The hint names the listing command of the same kind, so kind "video" gives "quorvel video
    // models".
    output::PrintErrorInfo({output::kValidationError, info.err.text(), "",
                            output::Json{{"hint", "quorvel " + kind + " models"}}});
  }
  chosen.info = std::move(info.value);
  return chosen;
}



output::Json asyncResultStart(const std::string& jobID, const std::string& kind, const std::string& model) {
  // Tells the agent runtime that reads the output that one generation of
  // this kind has started.
  output::Json started = output::Json::object();
  started["kind"] = kind;
  started["count"] = 1;
  output::Json record = output::Json::object();
  record["success"] = true;
  record["job_id"] = jobID;
  record["quorvel_generation_started"] = std::move(started);
  record["model"] = model;
  record["status"] = "pending";
  return record;
}

void saveGenerationHistory(const config::Paths& paths, std::chrono::system_clock::time_point now,
                           const std::string& type, const std::string& workspaceID, const std::string& jobID,
                           const std::string& model, const std::string& prompt, int64_t seed,
                           nlohmann::json parameters, const std::string& status, const std::string& file,
                           const std::string& url, int64_t durationMs) {
  history::Entry e;
  e.id = jobID;
  e.type = type;
  e.model = model;
  e.prompt = prompt;
  e.seed = seed;
  // The parameters come in by value, so they can be moved into the entry without touching the
  // caller's copy.
  e.parameters = std::move(parameters);
  e.status = status;
  e.file = file;
  e.url = url;
  e.duration_ms = durationMs;
  (void)history::Add(paths, workspaceID, e, now);
}

void failInvalidAspect(const Error& err, const std::string& model) {
  output::Json facts = output::Json::object();
  facts["hint"] = "quorvel models params " + canvas::shellQuote(model);
  // An error without the field leaves the key out, so an empty list is not shown as if the model
  // took no aspect.
  if (std::string valid = err.Field(kValidAspectsField); !valid.empty()) {
    output::Json list = output::Json::array();
    // Splits at each newline and drops whatever follows the last one: "16:9\n9:16\n" gives
    // ["16:9", "9:16"].
    for (size_t at = 0, end; (end = valid.find('\n', at)) != std::string::npos; at = end + 1) {
      list.push_back(valid.substr(at, end - at));
    }
    facts[kValidAspectsField] = std::move(list);
  }
  output::PrintErrorInfo({output::kValidationError, err.text(), "", std::move(facts)});
}

void putEstimatedCredits(output::Json& record, int64_t microCredits) {
  // Zero or less counts as no estimate; 2500000 would be recorded as 2.5 credits.
  if (microCredits <= 0) return;
  record["estimated_credits"] = generation::MicroCreditsToCredits(microCredits);
  record["is_estimate"] = true;
}

void putFollowUpCommands(output::Json& record, const std::string& jobID, int64_t checkAfterSeconds,
                         const std::string& downloadTarget) {
  // Starts with a space because it is appended straight after the job ID, or after " --download"
  // in the wait command.
  const std::string target = " -o " + canvas::shellQuote(downloadTarget) + " --overwrite";
  record["check_after_seconds"] = checkAfterSeconds;
  record["check_command"] = jobCommandLine("status", jobID, "");
  record["download_command"] = jobCommandLine("download", jobID, target);
  record["wait_command"] = jobCommandLine("wait", jobID, " --download" + target);
  record["sync_command"] = "quorvel history pending --sync";
}

std::string followUpDownloadTarget(const env::Vars& vars, const std::string& outputFlag, const std::string& kind,
                                   const std::string& jobID, const std::string& ext, const nlohmann::json& input) {
  if (!outputFlag.empty()) return outputFlag;
  std::string name = kind + "-";
  for (char c : jobID) {
    // Plain ASCII ranges keep the test independent of the locale. A slash in the ID becomes "_",
    // so it cannot add a directory: kind "video", ID "a/b:1" and ".mp4" give "video-a_b_1.mp4".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    name += plain ? c : '_';
  }
  name += ext;
  if (turn::inCanvasTurn(input)) return turn::turnOutputDir(vars) + "/" + name;
  return "./" + name;
}

nlohmann::json historyParameters(const nlohmann::json& input, std::initializer_list<std::string_view> dropKeys) {
  // The store already leaves out the picture keys and the turn token.
  nlohmann::json params = history::SanitizeParameters(input);
  // Erasing by key throws on anything but an object, so this test has to precede the loop; erasing
  // an absent key does nothing.
  if (!params.is_object()) return nlohmann::json::object();
  for (std::string_view k : dropKeys) params.erase(std::string(k));
  return params;
}

generation::generateResponse submitGeneration(const api::Context& ctx, const api::Client& client,
                                              const std::string& workspaceID, generation::generateRequestBody& body,
                                              const std::string& model, const nlohmann::json& input,
                                              std::chrono::system_clock::time_point now) {
  auto text = body.Encode(model, input);
  if (!text.ok()) {
    // A picture that cannot be loaded is the caller's input at fault; other encoding failures are
    // reported as internal.
    if (text.err.Is(generation::kPictureLoadKind)) output::FailValidation(text.err.text());
    output::PrintError(output::kInternal, text.err.text());
  }
  auto answer = generation::postGenerateRequest(ctx, client, workspaceID, text.value);
  if (!answer.ok()) handleGenerateError(answer.err, now);
  if (answer.value.job_id.empty()) output::PrintError(output::kGenerationFailed, "no job ID returned");
  // The move is needed to avoid a copy, since a member of a local variable is not moved implicitly
  // on return.
  return std::move(answer.value);
}

}  // namespace quorvel::commands
