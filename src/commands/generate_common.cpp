/*
 * Takes a generation from the choice of its model to a submitted job, and builds the records that
 * describe it. The caller puts the placeholders from addPicture into the request input and passes
 * body and input to submitGeneration, which has Encode replace each placeholder with its picture,
 * posts the text and decodes the answer. Pictures must be added in the order in which their
 * placeholders appear in the encoded text. Failures in submitGeneration end the run, so its caller
 * handles only a started job.
 */
#include "commands/generate_common.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <string_view>

#include "api/client.h"
#include "api/constants.h"
#include "cli/command.h"
#include "commands/image_inputs.h"
#include "generation/decode.h"
#include "generation/job.h"
#include "history/history.h"
#include "output/output.h"
#include "util/random.h"
#include "util/strings.h"

namespace quorvel::commands {

namespace {

// The text of a billing refusal as the client words it, also when the error
// was wrapped on its way here.
std::string billingText(const Error& err) {
  std::string message = err.Field("message");
  return message.empty() ? "billing: " + err.Field("code") : message;
}

// Characters that the JSON writer copies into a string literal unchanged.
bool verbatimInJSON(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // A false answer costs little: the text then goes through the JSON writer, which escapes what
    // it must.
    if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// A data URL was appended to body at `start`. Its base64 text needs no
// escaping; the part before it ("data:<type>;base64,") may, when the type
// came from a server's Content-Type header.
void escapeDataURLHeader(std::string& body, size_t start) {
  constexpr std::string_view kMarker = ";base64,";
  // The search begins at start so that the marker of an earlier picture is not found. In
  // "data:image/png;base64,AAAA" the header is the first 22 characters; without a marker,
  // everything up to the end of body counts as header.
  size_t mark = body.find(kMarker, start);
  size_t end = mark == std::string::npos ? body.size() : mark + kMarker.size();
  std::string_view header(body.data() + start, end - start);
  if (verbatimInJSON(header)) return;
  std::string literal;
  output::AppendJSONString(literal, header);
  // The literal has its own quotes, but body already holds the opening one, so only the text
  // between them is copied. The header view points into body and must not be used after this call.
  body.replace(start, end - start, literal, 1, literal.size() - 2);
}

}  // namespace

void printCommandHelp(const cli::Command& cmd) {
  std::string text = cmd.HelpText();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

chosenModel chooseGenerationModel(const cli::Command& cmd, const api::Context& ctx, const api::Client& client,
                                  const std::string& kind, const std::string& fallback) {
  chosenModel chosen;
  // Changed tells a given flag from its default, so even an empty --model value goes to the
  // catalogue check, and the service is asked for its default only when the flag is absent.
  chosen.key = cmd.Changed("model") ? cmd.GetString("model") : resolveServerDefaultModel(ctx, client, kind, fallback);
  auto info = ValidateModelInfo(ctx, client, chosen.key);
  if (!info.ok()) output::FailValidation(info.err.text());
  chosen.info = std::move(info.value);
  return chosen;
}

void handleGenerateError(const Error& err) {
  // Billing comes first because a refusal's text may also hold one of the numbers tested below.
  // PrintError and the Fail functions do not return, which is why no case needs a return.
  if (api::IsBillingError(err)) {
    if (err.Field("code") == "concurrency_limit_reached") {
      output::PrintError(output::kConcurrencyLimitReached, billingText(err));
    }
    output::PrintError(output::kGenerationFailed, billingText(err));
  }
  const std::string& text = err.text();
  // The order decides for a text that matches more than once: one with both "401" and "400" ends
  // as AUTH_FAILED.
  if (util::Contains(text, "401") || util::Contains(text, "unauthorized")) {
    output::FailAuth("authentication failed");
  }
  if (util::Contains(text, "402") || util::Contains(text, "insufficient credits")) {
    output::PrintError(output::kGenerationFailed, "insufficient credits");
  }
  if (util::Contains(text, "400")) output::FailValidation(text);
  output::PrintError(output::kInternal, text);
}

// Stops at the first field that fails to decode. An empty job_id is not refused here;
// submitGeneration does that.
Result<generateResponse> decodeGenerateResponse(const nlohmann::json& answer) {
  constexpr const char* kWhere = "generateResponse";
  generateResponse r;
  if (Error e = generation::decode::Object(answer, kWhere)) return e;
  if (Error e = generation::decode::String(answer, "job_id", r.job_id, kWhere)) return e;
  if (Error e = generation::decode::String(answer, "status", r.status, kWhere)) return e;
  if (Error e = generation::decode::String(answer, "capability", r.capability, kWhere)) return e;
  if (Error e = generation::decode::String(answer, "model", r.model, kWhere)) return e;
  if (Error e = generation::decode::Int(answer, "estimated_cost_micro_credits", r.estimated_cost_micro_credits, kWhere)) {
    return e;
  }
  return r;
}

// Zero and negative values mean that no seed was chosen: 7 stays 7, while 0 gives a random seed.
int64_t chooseSeed(int64_t flagSeed) { return flagSeed >= 1 ? flagSeed : util::RandomSeed(); }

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

void saveGenerationHistory(const std::string& type, const std::string& workspaceID, const std::string& jobID,
                           const std::string& model, const std::string& prompt, int64_t seed,
                           nlohmann::json parameters, const std::string& status, const std::string& file,
                           const std::string& url, int64_t durationMs) {
  history::Entry e;
  e.id = jobID;
  e.type = type;
  e.model = model;
  e.prompt = prompt;
  e.seed = seed;
  e.parameters = std::move(parameters);
  e.status = status;
  e.file = file;
  e.url = url;
  e.duration_ms = durationMs;
  (void)history::Add(workspaceID, e);
}

void putEstimatedCredits(output::Json& record, int64_t microCredits) {
  if (microCredits <= 0) return;
  record["estimated_credits"] = generation::MicroCreditsToCredits(microCredits);
  record["is_estimate"] = true;
}

void putFollowUpCommands(output::Json& record, const std::string& jobID, int64_t checkAfterSeconds,
                         const std::string& downloadTarget) {
  record["check_after_seconds"] = checkAfterSeconds;
  record["check_command"] = "quorvel job status " + jobID;
  record["download_command"] = "quorvel job download " + jobID + " -o " + downloadTarget;
  record["sync_command"] = "quorvel history pending --sync";
}

nlohmann::json historyParameters(const nlohmann::json& input, std::initializer_list<std::string_view> dropKeys) {
  // The store already leaves out the picture keys and the turn token.
  nlohmann::json params = history::SanitizeParameters(input);
  // Erasing by key throws on a JSON value that is not an object, so such a value becomes an empty
  // object first.
  if (!params.is_object()) return nlohmann::json::object();
  for (std::string_view k : dropKeys) params.erase(std::string(k));
  return params;
}

generateRequestBody::generateRequestBody() {
  // Placeholders carry a per-run random part, so no text a user types can
  // be taken for one.
  static constexpr char kHex[] = "0123456789abcdef";
  nonce_ = "qv-picture-";
  for (int i = 0; i < 24; i++) nonce_.push_back(kHex[util::RandomBelow(16)]);
}

// Returns the text to put into the input as a whole string value. It holds only lower-case
// letters, digits and hyphens, so JSON encoding leaves it unchanged and Encode can find it. The
// number at its end is the picture's index, counting discarded ones: the third entry ends in "-2".
std::string generateRequestBody::addPicture(Loader load, std::string failurePrefix, size_t sizeHint) {
  std::string placeholder = nonce_ + "-" + std::to_string(pictures_.size());
  pictures_.push_back({std::move(load), std::move(failurePrefix), sizeHint, placeholder});
  return placeholder;
}

// The empty placeholder makes Encode load the picture into a scratch string: a load failure is
// still reported, but the data is not sent.
void generateRequestBody::addDiscarded(Loader load, std::string failurePrefix) {
  pictures_.push_back({std::move(load), std::move(failurePrefix), 0, ""});
}

Result<std::string> generateRequestBody::Encode(const std::string& model, const nlohmann::json& input) {
  output::Json request = output::Json::object();
  request["model"] = model;
  request["input"] = output::FromGeneric(input);
  std::string text;
  try {
    text = output::EncodeJSON(request, false);
  } catch (const std::exception& e) {
    // Has no kPictureLoadKind, so submitGeneration reports it as INTERNAL and not as a validation
    // error.
    return Error(std::string("failed to encode request: ") + e.what());
  }

  // Reserving the expected size avoids repeated copies of a large body while it grows. The hints
  // need not be exact: a low one costs only a reallocation.
  size_t total = text.size();
  for (const auto& p : pictures_) total += p.sizeHint;
  std::string body;
  body.reserve(total);

  size_t cursor = 0;  // text before it is in the body
  for (auto& p : pictures_) {
    size_t at = std::string::npos;
    // The quotes are part of the search, so a placeholder ending in "-1" does not match one ending
    // in "-10". The search starts at the beginning of text, which lets the check below notice a
    // wrong order.
    if (!p.placeholder.empty()) at = text.find('"' + p.placeholder + '"');
    if (at == std::string::npos) {
      std::string scratch;
      if (Error e = p.load(scratch)) return Error(p.failurePrefix + e.text(), kPictureLoadKind);
      continue;
    }
    // Text before cursor is already in body, so a placeholder found there can no longer be
    // replaced.
    if (at < cursor) return Error("pictures were added out of their order in the request");
    // Copies up to and including the opening quote. In {"image":"P"}, with P for the placeholder,
    // at is 9, so ten characters are copied; cursor then moves to the closing quote, which the
    // next copy brings along.
    body.append(text, cursor, at + 1 - cursor);
    size_t start = body.size();
    // The loader appends straight to body, so a large picture needs no second buffer. Its start is
    // noted before the call for the header's escaping.
    if (Error e = p.load(body)) return Error(p.failurePrefix + e.text(), kPictureLoadKind);
    escapeDataURLHeader(body, start);
    cursor = at + 1 + p.placeholder.size();
  }
  body.append(text, cursor);
  return body;
}

Result<generateResponse> postGenerateRequest(const api::Context& ctx, const api::Client& client,
                                             const std::string& workspaceID, const std::string& body) {
  nlohmann::json answer;
  if (Error e = client.PostEncoded(ctx, api::GeneratePath(workspaceID), body, &answer)) return e;
  return decodeGenerateResponse(answer);
}

generateResponse submitGeneration(const api::Context& ctx, const api::Client& client, const std::string& workspaceID,
                                  generateRequestBody& body, const std::string& model, const nlohmann::json& input) {
  auto text = body.Encode(model, input);
  if (!text.ok()) {
    // The kind separates a picture the user must correct from a failure to encode the request.
    if (text.err.Is(kPictureLoadKind)) output::FailValidation(text.err.text());
    output::PrintError(output::kInternal, text.err.text());
  }
  auto answer = postGenerateRequest(ctx, client, workspaceID, text.value);
  if (!answer.ok()) handleGenerateError(answer.err);
  if (answer.value.job_id.empty()) output::PrintError(output::kGenerationFailed, "no job ID returned");
  // The explicit move is needed because returning a member of a local would otherwise copy it.
  return std::move(answer.value);
}

size_t dataURLSizeHint(const std::string& path) {
  struct stat st;
  // A missing file or one that is not regular gives 0, not an error; loading it later reports the
  // failure.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // "data:" + the longest type of the extension table + ";base64," + the text.
  constexpr size_t kHeader = 5 + 24 + 8;
  // A file of 3000 bytes becomes 4000 base64 characters, so the hint is 37 + 4000 = 4037.
  return kHeader + Base64Len(static_cast<size_t>(st.st_size));
}

}  // namespace quorvel::commands
