// `quorvel video`: starts one video generation job and returns at once with
// the job ID and the commands that follow it up.
#include "commands/choices.h"
#include "commands/video.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/context.h"
#include "catalog/catalog.h"
#include "catalog/parameters.h"
#include "commands/commands.h"
#include "commands/submit.h"
#include "generation/pictures.h"
#include "turn/context.h"
#include "output/json.h"
#include "output/output.h"
#include "util/format.h"
#include "util/jsonread.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::commands {

namespace {

using generation::generateRequestBody;


// Written by hand, so a flag added, renamed or removed in videoCmd has to be changed here as well.
// The adjacent literals join into one string: each line carries its own "\n", and a comma between
// them would break the initializer.
constexpr const char* kVideoLongHelp =
    "Generate videos using AI models.\n"
    "\n"
    "  quorvel video <prompt>    Generate a video from a text prompt\n"
    "  quorvel video models      List available video models\n"
    "\n"
    "Key flags:\n"
    "  --model, -m       Model to use (see 'quorvel video models' and 'quorvel models params <model>')\n"
    "  --image, -i       First frame image (image-to-video)\n"
    "  --last-image      Last frame image (requires --image)\n"
    "  --duration        Duration in seconds; valid values depend on the model\n"
    "  --no-audio        Disable audio generation\n"
    "  --set             Raw JSON object merged into the request input, for model-specific\n"
    "                    parameters without a flag: camera templates, character references,\n"
    "                    motion brushes, lip-sync\n"
    "\n"
    "Workflow:\n"
    "  1. quorvel video models                      List video models\n"
    "  2. quorvel models params <model>             Check the model's parameters\n"
    "  3. quorvel video \"prompt\" --model <model>    Generate\n"
    "\n"
    "Returns immediately with job ID. Use 'quorvel job download' to fetch the result.\n"
    "Expected generation time: 1-5 minutes (varies by model, duration, and resolution)\n"
    "\n"
    "There is no automatic retry; use --seed to reproduce a result.\n"
    "\n"
    "Examples:\n"
    "  quorvel video \"A drone shot over a misty forest at dawn\"\n"
    "  quorvel video \"Waves crashing on a rocky shore\" --duration 8 --aspect 16:9\n"
    "  quorvel video \"The camera slowly zooms in\" --image still.png\n"
    "  quorvel video \"The flower blooms\" --image bud.png --last-image bloom.png\n"
    "  quorvel video \"A quiet library, pages turning\" --no-audio\n"
    "\n"
    "Director models (advanced params via --set):\n"
    "  Camera templates:\n"
    "    quorvel video \"A lighthouse at dusk\" --model kling-v2.5-turbo \\\n"
    "      --set '{\"camera_control\":\"forward_up\"}'\n"
    "    quorvel video \"A lighthouse at dusk\" --model kling-v2.5-turbo \\\n"
    "      --set '{\"advanced_camera_control\":{\"movement_type\":\"zoom\",\"movement_value\":5}}'\n"
    "  Character references:\n"
    "    quorvel video \"The hero walks into the bar\" --model <character-model> \\\n"
    "      --set '{\"images_base64\":[\"https://example.com/hero.png\"]}'\n"
    "  Motion brush:\n"
    "    quorvel video \"The boat drifts right\" --model <motion-brush-model> --image harbor.png \\\n"
    "      --set '{\"dynamic_masks\":[{\"mask_url\":\"https://example.com/boat-mask.png\",\n"
    "              \"trajectories\":[{\"x\":100,\"y\":300},{\"x\":400,\"y\":300}]}]}'\n"
    "  Lip-sync (no prompt needed):\n"
    "    quorvel video --model sync-lipsync-2 \\\n"
    "      --set '{\"video_url\":\"https://example.com/talk.mp4\",\"audio_url\":\"https://example.com/voice.mp3\"}'\n"
    "    quorvel video --model sync-lipsync-2 \\\n"
    "      --set '{\"video_url\":\"https://example.com/talk.mp4\",\"text\":\"Hello there\",\"voice_id\":\"narrator\"}'";

// A schema number as whole seconds, truncated toward zero (clamped to the
// integer range).
int64_t wholeSeconds(const nlohmann::json& v) {
  // Callers pass only numbers, as get<double>() throws on a string. Unsigned values are tested
  // first because is_number_integer() is true for them too, and a value above the int64_t maximum
  // would then come out wrong.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // Truncation drops the fraction on both sides of zero: 7.9 becomes 7 and -7.9 becomes -7.
  double d = std::trunc(v.get<double>());
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // Converting a double outside the int64_t range is undefined, so both limits are handled before
  // the cast. The literal rounds to 2^63 as a double, which is why the test is >= and not >.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The `duration_seconds` schema, or nullptr when there is none or its
// `default` (or, without one, its first `enum` element) is not a number.
const catalog::Parameter* durationSchema(const catalog::ParameterSchema& params) {
  const catalog::Parameter* schema = params.find("duration_seconds");
  if (schema == nullptr) return nullptr;
  // A default settles the matter alone: the enum is not looked at, even when the default is not a
  // number.
  if (schema->defaultValue) return schema->defaultValue->is_number() ? schema : nullptr;
  const auto& values = schema->enumValues;
  // Only the first element is checked, so code that walks the rest of the enum must skip
  // non-numbers itself. A missing or empty enum still returns the schema.
  if (values && !values->empty() && !values->front().is_number()) return nullptr;
  return schema;
}

}  // namespace

// Turns the parsed flags into one request: it reads --set, fixes workspace and model, resolves
// duration and size against the model's schema, fills the input, submits it, then records and
// prints the job. The output::Fail and failInvalidAspect calls do not return, so each later step
// can rely on the values checked before it.
void videoRun(videoOptions& o) {
  const std::string& prompt = o.prompt;
  auto extra = parseSetInput(o.set);
  // Malformed --set text is refused before the workspace, the client or the catalogue is needed.
  if (!extra.ok()) output::FailValidation(extra.err.text());
  const bool blankPrompt = util::TrimSpace(prompt).empty();
  // Both a null value (no --set) and "{}" are empty here, so either one without a prompt shows the
  // help. A non-empty --set is enough to go on, which lip-sync models need.
  if (blankPrompt && extra.value.empty()) {
    printCommandHelp(*o.f, *o.cmd);
    return;
  }

  const std::string workspace = o.f->WorkspaceOrFail();
  const api::Client client = o.f->NewClient();
  const auto ctx = api::Context::Background();

  const chosenModel chosen =
      chooseGenerationModel(o.model, o.modelGiven, ctx, client, "video", catalog::kDefaultVideoModel);
  const std::string& model = chosen.key;
  // The catalogue may know the model and still list it for another kind, so being found is not
  // enough.
  if (!catalog::isVideoModel(chosen.info)) {
    output::FailValidation("model " + util::Quote(model) + " does not support video generation");
  }
  // The schema is fetched once and serves both the duration and the dimension.
  const std::optional<nlohmann::json> params = catalog::getModelInfo(ctx, client, model);

  auto duration = resolveVideoDuration(o.duration, params, o.durationGiven);
  if (!duration.ok()) output::FailValidation(duration.err.text());
  auto dimension = resolveVideoDimension(o.aspect, o.dimension, params);
  if (!dimension.ok()) failInvalidAspect(dimension.err, model);

  // Keys are set only when there is something to say, which leaves the rest to the model's own
  // defaults. The order matters further down: flags first, then --set, then the canvas metadata.
  nlohmann::json input = nlohmann::json::object();
  if (!blankPrompt) input["prompt"] = prompt;
  // Zero is how resolveVideoDuration says that there is no duration to send.
  if (duration.value > 0) input["duration_seconds"] = duration.value;
  if (!dimension.value.empty()) input["dimension"] = dimension.value;
  if (!o.negativePrompt.empty()) input["negative_prompt"] = o.negativePrompt;
  // Held in a variable of its own because the history entry takes the seed as a separate argument.
  const int64_t seed = generation::chooseSeed(o.seed);
  input["seed"] = seed;
  // Sent only when the flag was given, and inverted: --no-audio sends false, --no-audio=false
  // sends true, and no flag sends nothing.
  if (o.noAudioGiven) input["generate_audio"] = !o.noAudio;
  if (o.enhancePromptGiven) input["enhance_prompt"] = o.enhancePrompt;
  if (!o.personGeneration.empty()) input["person_generation"] = o.personGeneration;

  // The frames are registered here and loaded into the body text below,
  // first frame first.
  generateRequestBody body;
  const std::string& image = o.image;
  const std::string& lastImage = o.lastImage;
  if (!image.empty()) {
    // The input holds what addPicture returns, not the picture's data, so body has to live until
    // submitGeneration has encoded it. The text passed along opens the message if loading fails.
    input["first_frame_image"] =
        body.addPicture(generation::FilePicture(image), "failed to load image: ", generation::dataURLSizeHint(image));
  }
  if (!lastImage.empty()) {
    // A last frame has no meaning to this command without a first one, so the run stops before
    // anything is submitted.
    if (image.empty()) output::FailValidation("--last-image requires --image (first frame)");
    input["last_frame_image"] = body.addPicture(generation::FilePicture(lastImage),
                                                "failed to load last image: ", generation::dataURLSizeHint(lastImage));
  }
  // Without --set the value is null and is skipped. A key here replaces the one set from a flag:
  // --duration 8 with --set '{"duration_seconds":5}' sends 5. Only the top level is merged, so a
  // nested object replaces the earlier one whole.
  if (extra.value.is_object()) {
    for (auto it = extra.value.begin(); it != extra.value.end(); ++it) input[it.key()] = it.value();
  }
  // Runs after the merge, on the input as it will be sent. followUpDownloadTarget later reads the
  // same input to tell whether this is a canvas turn, so it must be given this object and not an
  // earlier copy.
  turn::addCanvasContextMetadata(o.f->vars, input, o.f->Now());

  // From here on a job exists: the call returns only with a job ID, so nothing is recorded or
  // printed for a refused request.
  const generation::generateResponse resp = submitGeneration(ctx, client, workspace, body, model, input, o.f->Now());
  // The history keeps no picture and no media link.
  saveGenerationHistory(
      client.Paths(), o.f->Now(), "video", workspace, resp.job_id, model, prompt, seed,
      historyParameters(input,
                        {"image", "images_base64", "first_frame_image", "last_frame_image", "audio_url", "video_url"}),
      "pending", "", "", 0);

  // The helpers append to one record, so their order here is the order in which the keys are
  // added.
  output::Json result = asyncResultStart(resp.job_id, "video", model);
  putEstimatedCredits(result, resp.estimated_cost_micro_credits);
  putFollowUpCommands(result, resp.job_id, 60,
                      followUpDownloadTarget(o.f->vars, o.output, "video", resp.job_id, ".mp4", input));
  output::PrintRaw(o.f->io.out, result);
}


// Returns null for blank text, the parsed value for an accepted one, and otherwise an error that
// opens with the flag's correct form. It does not end the process; videoRun does that with the
// error.
Result<nlohmann::json> parseSetInput(const std::string& text) {
  const std::string_view trimmed = util::TrimSpace(text);
  if (trimmed.empty()) return nlohmann::json();
  static constexpr const char* kPrefix =
      "--set must be a JSON object, e.g. --set '{\"camera_control\":\"forward_up\"}': ";
  // Deeper than the request writer allows: the caller's input, refused here.
  if (jsonread::NestedDeeperThan(trimmed, output::kMaxInputDepth)) {
    return Error(kPrefix + std::string("json: nested more than ") + std::to_string(output::kMaxInputDepth) +
                 " levels deep");
  }
  nlohmann::json v;
  // nlohmann's parser throws on bad syntax; the exception is caught here so that callers see only
  // a Result.
  try {
    v = nlohmann::json::parse(trimmed);
  } catch (const nlohmann::json::exception& e) {
    return Error(kPrefix + jsonread::ParseErrorText(e));
  }
  // Well-formed JSON is not enough, because videoRun merges the value key by key.
  if (Error e = jsonread::Object(v, "a JSON object")) return Error(kPrefix + e.text());
  return v;
}

// Without a usable flag value the schema's default is taken, then its first enum element, then 0.
// A given value is checked against the enum: with [5, 10], 10 is returned and 8 gives "duration 8
// is invalid; valid values: 5, 10".
Result<int64_t> resolveVideoDuration(int64_t flagDuration, const std::optional<nlohmann::json>& params,
                                     bool durationGiven) {
  const catalog::ParameterSchema view(params);
  const catalog::Parameter* schema = durationSchema(view);
  // A given value of zero or less is treated like no flag at all and does not raise an error.
  if (!durationGiven || flagDuration <= 0) {
    if (schema == nullptr) return int64_t{0};
    if (schema->defaultValue) return wholeSeconds(*schema->defaultValue);
    // durationSchema has already made sure that this first element, or the default above, is a
    // number, as wholeSeconds requires.
    if (schema->enumValues && !schema->enumValues->empty()) return wholeSeconds(schema->enumValues->front());
    return int64_t{0};
  }
  // With no enum to compare against, the value goes out unchecked and the service has the last
  // word.
  if (schema == nullptr || !schema->enumValues) return flagDuration;
  std::vector<std::string> valid;
  for (const auto& v : *schema->enumValues) {
    // Later elements have not been checked by durationSchema, and wholeSeconds would throw on a
    // string.
    if (!v.is_number()) continue;
    if (wholeSeconds(v) == flagDuration) return flagDuration;
    valid.push_back(std::to_string(wholeSeconds(v)));
  }
  return Error("duration " + std::to_string(flagDuration) + " is invalid; valid values: " + util::Join(valid, ", "));
}

// An exact dimension wins over an aspect, and an aspect over the schema's own choice. With the
// alias "16:9" for "1920x1080", aspect "16:9" returns "1920x1080". An empty result means that
// videoRun sends no dimension.
Result<std::string> resolveVideoDimension(const std::string& aspect, const std::string& dimension,
                                          const std::optional<nlohmann::json>& params) {
  // Returned as typed, without a look at the schema, so a size the schema does not list can still
  // be tried.
  if (!dimension.empty()) return dimension;
  const catalog::ParameterSchema view(params);
  const catalog::Parameter* schema = view.find("dimension");
  if (aspect.empty()) {
    if (schema == nullptr) return std::string();
    if (auto size = schema->defaultString()) return *size;
    // The first string of the enum stands in for a missing default; with neither, the result is
    // empty.
    return schema->firstEnumString().value_or("");
  }
  if (schema != nullptr) {
    // Aliases come before the enum because they translate the aspect into a size, while an enum
    // match sends the aspect itself.
    if (auto size = schema->alias(aspect)) return *size;
    // Only a schema with an enum can refuse an aspect. Without one, an unknown aspect falls
    // through to the fixed table.
    if (schema->enumValues) {
      std::vector<std::string> valid;
      for (const auto& v : *schema->enumValues) {
        if (v.is_string() && v.get<std::string>() == aspect) return aspect;
        // Collected while searching, so the list is complete only once no element has matched.
        valid.push_back(util::FormatValue(v));
      }
      // Alias names are accepted as aspects too, so the message has to offer them beside the enum
      // values.
      for (const auto& entry : schema->aliases) valid.push_back(entry.first);
      Error invalid("aspect " + util::Quote(aspect) + " is invalid; valid values: " + util::Join(valid, ", "));
      // The message joins the values for people; this field keeps them separable for
      // failInvalidAspect, which splits at the newline.
      for (const auto& v : valid) invalid.fields[kValidAspectsField] += v + "\n";
      return invalid;
    }
  }
  return aspectToDimension(aspect);
}

std::string aspectToDimension(const std::string& aspect) {
  if (aspect == "16:9") return "1920x1080";
  if (aspect == "9:16") return "1080x1920";
  if (aspect == "1:1") return "1280x720";
  // An aspect outside the table is passed on unchanged, so "4:3" would be sent as the dimension
  // "4:3".
  return aspect;
}

// The options object is made first because the run function and the flags below all bind to it:
// parsing writes into its fields, and videoRun reads them. The lambda copies the positional
// argument, which no flag covers.
std::unique_ptr<cli::Command> videoCmd(Factory& f, RunFunc<videoOptions> runF) {
  auto o = newOptions<videoOptions>(f);
  auto cmd = std::make_unique<cli::Command>(
      "video [prompt]", "Generate videos and list video models", cli::Args::AtMost(1),
      runWith<videoOptions>(o, std::move(runF), videoRun, [](videoOptions& opts, const std::vector<std::string>& args) {
        // The prompt may be missing, so args[0] is read only after the test; videoRun decides what
        // an empty prompt means.
        opts.prompt = args.empty() ? std::string() : args[0];
      }));
  cmd->toolHelp =
      "Start generating a video from a text prompt (for a lip-sync model, its input in set). It returns "
      "at once with a job_id; the video takes 1-5 minutes. Use image for a first frame; {video models} "
      "and {models params} tell which models and parameters there are. With download: true the same "
      "call goes on to wait and save the file; otherwise {job wait} with download: true does it next "
      "(the call is in the result's next).";
  cmd->argHelp = {{"prompt", "What the video should show; \"\" for a lip-sync model whose input set holds"}};
  // A plain pointer that owns nothing, set as soon as the command exists, because videoRun needs
  // it to print the help.
  o->cmd = cmd.get();
  cmd->longHelp = kVideoLongHelp;
  // The bound modelGiven tells a typed --model from the flag's default. chooseGenerationModel
  // needs that difference, or the default named here would always override the service's.
  cmd->StringVar(&o->model, "model", 'm', catalog::kDefaultVideoModel,
                  "Model to use (defaults to the backend-configured default video model)").BindChanged(&o->modelGiven)
      .CompleteWith(completeModelKeys(f, "video"));
  cmd->StringVar(&o->output, "output", 'o', "", "Output file path (auto-generated if not specified)");
  // The default 0 is no real duration; durationGiven and the test for positive values keep it from
  // being checked against the enum.
  cmd->IntVar(&o->duration, "duration", 0, 0, "Video duration in seconds (model-specific)")
      .BindChanged(&o->durationGiven)
      .CompleteWith(completeModelParameter(f, "video", "duration_seconds"));
  // The choices serve the help text and completion and are not enforced here, since a model's
  // aliases or enum may take other aspects; resolveVideoDimension decides.
  cmd->StringVar(&o->aspect, "aspect", 'a', "",
                 "Aspect ratio (" + choiceList(videoAspectChoices()) + ") - resolved via model aliases")
      .CompleteWith(completeModelAspects(f, "video", videoAspectChoices()));
  cmd->StringVar(&o->dimension, "dimension", 0, "", "Exact dimension WIDTHxHEIGHT (e.g., 1920x1080)")
      .CompleteWith(completeModelParameter(f, "video", "dimension"));
  cmd->StringVar(&o->image, "image", 'i', "", "First frame image for image-to-video generation");
  cmd->StringVar(&o->lastImage, "last-image", 0, "", "Last frame image (requires --image)");
  cmd->StringVar(&o->negativePrompt, "negative-prompt", 0, "", "Description of what to avoid");
  cmd->IntVar(&o->seed, "seed", 0, 0, "Random seed for reproducible generation");
  // The Given fields of this flag and the next separate "not mentioned" from "set to false", which
  // a bool alone cannot do.
  cmd->BoolVar(&o->noAudio, "no-audio", 0, false, "Disable audio generation").BindChanged(&o->noAudioGiven);
  cmd->BoolVar(&o->enhancePrompt, "enhance-prompt", 0, false, "Enable prompt enhancement")
      .BindChanged(&o->enhancePromptGiven);
  // Unlike the aspect, this value is bound to its fixed choices on the flag itself, and videoRun
  // passes it on without a check of its own.
  cmd->StringVar(&o->personGeneration, "person-generation", 0, "",
                 "Person generation mode (" + choiceList(personGenerationChoices()) + ")")
      .Choices(personGenerationChoices());
  cmd->StringVar(&o->set, "set", 0, "",
                  "Raw JSON object merged into the request input (escape hatch for model-specific params with no "
                  "dedicated flag), e.g. --set '{\"camera_control\":\"forward_up\"}'");
  cmd->AddCommand(videoModelsCmd(f));
  return cmd;
}

}  // namespace quorvel::commands
