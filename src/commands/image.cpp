// `quorvel image`: starts one image generation job and returns at once with
// the job ID and the commands that follow it up.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/context.h"
#include "api/url.h"
#include "catalog/catalog.h"
#include "catalog/parameters.h"
#include "commands/choices.h"
#include "commands/commands.h"
#include "commands/submit.h"
#include "commands/image.h"
#include "generation/pictures.h"
#include "turn/context.h"
#include "output/output.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::commands {

namespace {

using catalog::modelData;
using generation::generateRequestBody;


// The default model is written out by hand here and again in the reference error of imageRun,
// while the flag takes it from catalog::kDefaultImageModel. A change of default has to be made in
// all of these places. The expected time is likewise repeated in the toolHelp of imageCmd.
constexpr const char* kImageLongHelp =
    "Generate images using AI models.\n"
    "\n"
    "  quorvel image <prompt>    Generate an image from a text prompt\n"
    "  quorvel image models      List available image models\n"
    "\n"
    "Key flags:\n"
    "  --model, -m       Model to use. Defaults to Nano Banana 2 (gemini-3.1-flash-image-preview),\n"
    "                    which handles reference images directly. A higher-fidelity model such as\n"
    "                    Nano Banana Pro (gemini-3-pro-image-preview) is used only when you choose\n"
    "                    it explicitly. See 'quorvel image models' and 'quorvel models params <model>'.\n"
    "  --aspect, -a      Aspect ratio (1:1, 16:9, 9:16), resolved through the model's alias map\n"
    "  --dimension, -d   Exact output size WIDTHxHEIGHT\n"
    "  --image, -i       Source image for img2img transformation\n"
    "  --ref             Reference image for compositing or style (repeatable); images found\n"
    "                    by 'quorvel scrape' work here\n"
    "  --title           Short 4-5 word title shown as the image's canvas/layer name\n"
    "\n"
    "Both -i and --ref upload the real pixels of the files. A reference passed to a model\n"
    "without image reference support is rejected, not silently dropped.\n"
    "\n"
    "Workflow:\n"
    "  1. quorvel image models                      List image models\n"
    "  2. quorvel models params <model>             Check the model's parameters\n"
    "  3. quorvel image \"prompt\" --model <model>    Generate\n"
    "\n"
    "Returns immediately with job ID. Use 'quorvel job download' to fetch the result.\n"
    "Expected generation time: 5-15 seconds (varies by model and dimensions)\n"
    "\n"
    "There is no automatic retry; use --seed to reproduce a result.\n"
    "\n"
    "Examples:\n"
    "  quorvel image \"A sunset over mountains\"\n"
    "  quorvel image \"A red fox in fresh snow\" -o fox.png\n"
    "  quorvel image \"A city skyline at night\" --aspect 16:9\n"
    "  quorvel image \"Abstract ocean waves\" --dimension 1920x1080\n"
    "  quorvel image \"Turn this photo into a watercolor painting\" -i photo.jpg\n"
    "  quorvel image \"Place the bottle on the marble table\" --ref bottle.png --ref table.png\n"
    "  quorvel image \"Remix this poster in neon colors\" --ref-url https://example.com/poster.jpg";

// Pictures go straight into the request body text, never held a second time.
// The output size: --dimension as given; else the model's `dimension`
// schema (fetched without the cache): the alias of --aspect, or without an
// aspect the first size of its enum; without a schema the aspect text itself.
Result<std::string> resolveDimension(const api::Context& ctx, const api::Client& client, const std::string& model,
                                     const std::string& aspect, const std::string& dimension) {
  // An exact size wins over an aspect and is passed on unchecked. Returning here also saves the
  // model lookup.
  if (!dimension.empty()) return dimension;
  const catalog::ParameterSchema params(catalog::getModelInfo(ctx, client, model));
  const catalog::Parameter* schema = params.find("dimension");
  // Without a dimension schema there is no alias map to consult, so an aspect such as "16:9" is
  // sent as the dimension itself. With neither given the size is 1024x1024.
  if (schema == nullptr) return aspect.empty() ? std::string("1024x1024") : aspect;
  if (!aspect.empty()) {
    // The alias map turns the aspect into the size this model expects, so the same aspect can give
    // different sizes for different models.
    if (auto size = schema->alias(aspect)) return *size;
    Error invalid("invalid aspect ratio " + util::Quote(aspect) + "; use --dimension for raw dimensions");
    // The accepted aspects travel inside the error, one per line, so that failInvalidAspect can
    // get at them. Aliases 1:1 and 16:9 give "1:1\n16:9\n".
    for (const auto& entry : schema->aliases) invalid.fields[kValidAspectsField] += entry.first + "\n";
    return invalid;
  }
  // The first size in the enum acts as the model's default, so the order of the enum matters.
  // 1024x1024 is used only when the enum offers no string.
  return schema->firstEnumString().value_or("1024x1024");
}

// Whether the model's parameters (fetched without the cache) name `param`.
bool modelSupportsParameter(const api::Context& ctx, const api::Client& client, const std::string& model,
                            const std::string& param) {
  // Does a model lookup of its own, separate from the one in resolveDimension, so it is worth
  // calling only when the answer is needed.
  return catalog::ParameterSchema(catalog::getModelInfo(ctx, client, model)).declares(param);
}


// What the reference pictures did, for the printed record.
struct referenceUse {
  // kept never exceeds given, and the difference is the number left out. limit is the model's own
  // figure, also when it was not reached; it stays 0 when no reference was given. warning is
  // filled only when something was left out.
  size_t given = 0;
  size_t kept = 0;
  int64_t limit = 0;
  std::string warning;
};

// Registers the --ref files, then the --ref-url pictures, with the request:
// the first max_input_images (when positive) are sent, the rest are still
// loaded and then dropped.
referenceUse addReferences(generateRequestBody& body, nlohmann::json& input, const api::Context& ctx,
                           const api::Transport& transport, const modelData& model,
                           const std::vector<std::string>& files, const std::vector<std::string>& urls) {
  referenceUse use;
  use.given = files.size() + urls.size();
  // Returns before input is touched, so a request without references has no images_base64 key, not
  // an empty array.
  if (use.given == 0) return use;
  use.limit = model.max_input_images;
  use.kept = use.given;
  // A limit of zero or less means no cap; without the first test a limit of 0 would drop every
  // picture. With 5 given and a limit of 3, kept becomes 3; with a limit of 8 it stays 5.
  if (use.limit > 0 && static_cast<size_t>(use.limit) < use.given) use.kept = static_cast<size_t>(use.limit);

  nlohmann::json refs = nlohmann::json::array();
  // refs.size() serves as the counter, so pictures are accepted in the order add is called until
  // kept is reached. With two files, three URLs and a limit of 3, both files and the first URL are
  // sent.
  auto add = [&](generateRequestBody::Loader load, std::string failurePrefix, size_t sizeHint) {
    if (refs.size() < use.kept) {
      refs.push_back(body.addPicture(std::move(load), std::move(failurePrefix), sizeHint));
    } else {
      body.addDiscarded(std::move(load), std::move(failurePrefix));
    }
  };
  // Each loader gets its own failure prefix, so an error names the picture concerned even though
  // loading happens later than registration.
  for (const auto& path : files) {
    add(generation::FilePicture(path), "failed to load reference image " + path + ": ",
        generation::dataURLSizeHint(path));
  }
  // URLs come after all the files and get a size hint of 0, as no size is known here. The address
  // is passed through RedactURL before it goes into the message.
  for (const auto& url : urls)
    add(generation::URLPicture(ctx, transport, url),
        "failed to load reference image url " + api::RedactURL(url, /*dropQuery=*/false) + ": ", 0);
  input["images_base64"] = std::move(refs);

  // Continuing the example of 5 given with a limit of 3, omitted is 2 and the warning reads "using
  // first 3 reference image(s); omitted 2 extra ...". The request still goes out; the warning only
  // ends up in the printed record.
  size_t omitted = use.given - use.kept;
  if (omitted > 0) {
    use.warning = "using first " + std::to_string(use.kept) + " reference image(s); omitted " +
                  std::to_string(omitted) + " extra reference image(s) because " + model.model_key +
                  " supports at most " + std::to_string(use.limit) + " input image(s)";
  }
  return use;
}

}  // namespace

// Works in a fixed order: choose the model, check its capabilities, resolve the size, build input,
// register the pictures, submit, record in the history, print. The checks come before submission
// so that an unsuitable request ends without starting a job.
void imageRun(imageOptions& o) {
  // A missing prompt shows the help, while a prompt that is given but blank is an error. That is
  // why hasPrompt exists beside the text.
  if (!o.hasPrompt) {
    printCommandHelp(*o.f, *o.cmd);
    return;
  }
  const std::string& prompt = o.prompt;
  // Trimming is only for the test; the prompt is sent and stored as typed.
  if (util::TrimSpace(prompt).empty()) output::FailValidation("prompt is required");

  const std::string workspace = o.f->WorkspaceOrFail();
  const api::Client client = o.f->NewClient();
  const auto ctx = api::Context::Background();

  // model and info below are references into chosen, so it must stay alive until the end of the
  // function. modelGiven tells an explicit --model from the default value of the flag.
  const chosenModel chosen =
      chooseGenerationModel(o.model, o.modelGiven, ctx, client, "image", catalog::kDefaultImageModel);
  const std::string& model = chosen.key;
  const modelData& info = chosen.info;
  // One of the two capabilities is enough, so a model that only mixes images is accepted too.
  if (!hasAnyCapability(info, {"text_to_image", "image_mix"})) {
    output::FailValidation("model " + util::Quote(model) + " does not support image generation");
  }
  const auto& refFiles = o.refs;
  const auto& refURLs = o.refURLs;
  // References for a model that cannot use them end the command here, before any picture is
  // registered, and are not silently left out.
  if (!refFiles.empty() || !refURLs.empty()) {
    if (!catalog::modelSupportsImageReferences(info)) {
      output::FailValidation("model " + util::Quote(model) +
                             " cannot use reference images (--ref/--ref-url) \u2014 it lacks image reference support. "
                             "Omit --model to use the default compositing model gemini-3.1-flash-image-preview "
                             "(Nano Banana 2), or explicitly choose a model with image reference support.");
    }
  }

  auto dimension = resolveDimension(ctx, client, model, o.aspect, o.dimension);
  // The error carries the list of valid aspects that resolveDimension collected. dimension.value
  // is used below, so this call must not return.
  if (!dimension.ok()) failInvalidAspect(dimension.err, model);

  nlohmann::json input = nlohmann::json::object();
  input["prompt"] = prompt;
  input["dimension"] = dimension.value;
  if (!o.negativePrompt.empty()) input["negative_prompt"] = o.negativePrompt;
  // Tests whether the flag was given, not whether its text is empty, so the additional model
  // lookup is made only for users of --creativity.
  if (o.creativityGiven) {
    if (!modelSupportsParameter(ctx, client, model, "creativity")) {
      output::FailValidation("model " + util::Quote(model) + " does not support --creativity");
    }
    input["creativity"] = o.creativity;
  }
  // Chosen once and kept in a variable, so the request and the history entry hold the same seed
  // and the generation can be repeated from the history.
  const int64_t seed = generation::chooseSeed(o.seed);
  input["seed"] = seed;
  // Sent whenever the flag was given, so an explicit false reaches the service and differs from
  // leaving the choice to it.
  if (o.enhancePromptGiven) input["enhance_prompt"] = o.enhancePrompt;
  if (!o.safetyFilter.empty()) input["safety_filter_level"] = o.safetyFilter;

  // Pictures are registered here and loaded into the body text below, in
  // this order: the source image, then the references.
  generateRequestBody body;
  // The file is not put into input itself: addPicture takes a loader, and the value it returns
  // stands in for the picture until the body text is built.
  if (!o.image.empty()) {
    input["image"] = body.addPicture(generation::FilePicture(o.image),
                                     "failed to load image: ", generation::dataURLSizeHint(o.image));
  }
  referenceUse refs = addReferences(body, input, ctx, client.transport(), info, refFiles, refURLs);

  // Zero is the default of the flag and counts as not given, so the key is then left out.
  if (o.promptStrength > 0) input["prompt_strength"] = o.promptStrength;
  // Both calls work on input and must come before submission. The history parameters are taken
  // from the same input afterwards.
  turn::addCanvasContextMetadata(o.f->vars, input, o.f->Now());
  turn::attachTitleMetadata(input, o.title);

  // Submission comes before the history entry because the entry needs the job ID. The entry starts
  // as "pending", and `history pending --sync` can later bring it up to date.
  const generation::generateResponse resp = submitGeneration(ctx, client, workspace, body, model, input, o.f->Now());
  // The history keeps no picture.
  saveGenerationHistory(client.Paths(), o.f->Now(), "image", workspace, resp.job_id, model, prompt, seed,
                        historyParameters(input, {"image", "images_base64", "first_frame_image", "last_frame_image"}),
                        "pending", "", "", 0);

  output::Json result = asyncResultStart(resp.job_id, "image", model);
  // The reference fields appear only when references were asked for. kept and the omitted count
  // always add up to given.
  if (refs.given > 0) {
    output::PutOmitEmpty(result, "reference_images_used", static_cast<int64_t>(refs.kept));
    output::PutOmitEmpty(result, "reference_images_omitted", static_cast<int64_t>(refs.given - refs.kept));
    output::PutOmitEmpty(result, "reference_image_limit", refs.limit);
    output::PutOmitEmpty(result, "warning", refs.warning);
  }
  putEstimatedCredits(result, resp.estimated_cost_micro_credits);
  putFollowUpCommands(result, resp.job_id, 10,
                      followUpDownloadTarget(o.f->vars, o.output, "image", resp.job_id, ".png", input));
  output::PrintRaw(o.f->io.out, result);
}

std::unique_ptr<cli::Command> imageCmd(Factory& f, RunFunc<imageOptions> runF) {
  // Shared by the run function and the flag bindings below, so imageRun sees the parsed values.
  auto o = newOptions<imageOptions>(f);
  auto cmd = std::make_unique<cli::Command>(
      "image [prompt]", "Generate images and list image models", cli::Args::AtMost(1),
      runWith<imageOptions>(o, std::move(runF), imageRun, [](imageOptions& opts, const std::vector<std::string>& args) {
        // AtMost(1) leaves either no argument or one. An empty argument still sets hasPrompt,
        // which leads imageRun to its error and not to the help.
        opts.hasPrompt = !args.empty();
        if (opts.hasPrompt) opts.prompt = args[0];
      }));
  cmd->toolHelp =
      "Start generating an image from a text prompt. It returns at once with a job_id; the image takes "
      "about 5-15 seconds. Use it to make a picture, or with image or ref to transform or composite "
      "pictures you have; {image models} and {models params} tell which models and parameters there "
      "are. With download: true the same call goes on to wait and save the file; otherwise {job wait} "
      "with download: true does it next (the call is in the result's next).";
  cmd->argHelp = {{"prompt", "What the image should show"}};
  // A plain pointer that owns nothing. It stays valid after the return because moving the
  // unique_ptr does not move the command it points to.
  o->cmd = cmd.get();
  cmd->longHelp = kImageLongHelp;
  // The flag has a default, so the text alone cannot show whether the user chose the model;
  // BindChanged records that in modelGiven.
  cmd->StringVar(&o->model, "model", 'm', catalog::kDefaultImageModel,
                 "Model to use (defaults to Nano Banana 2; never auto-upgrades)")
      .BindChanged(&o->modelGiven)
      .CompleteWith(completeModelKeys(f, "image"));
  cmd->StringVar(&o->output, "output", 'o', "", "Output file path (auto-generated if not specified)");
  cmd->StringVar(&o->aspect, "aspect", 'a', "",
                 "Aspect ratio (" + choiceList(imageAspectChoices()) + ") - resolved via model aliases")
      .CompleteWith(completeModelAspects(f, "image", imageAspectChoices()));
  cmd->StringVar(&o->dimension, "dimension", 'd', "", "Exact dimension WIDTHxHEIGHT (e.g., 1024x1024)")
      .CompleteWith(completeModelParameter(f, "image", "dimension"));
  cmd->StringVar(&o->negativePrompt, "negative-prompt", 0, "", "Description of what to avoid");
  // The allowed levels differ by model, so there is no fixed choice list here; imageRun asks the
  // model whether it knows the parameter at all.
  cmd->StringVar(&o->creativity, "creativity", 0, "",
                 "Model-specific creativity level (Krea v2: raw, low, medium, high)")
      .BindChanged(&o->creativityGiven)
      .CompleteWith(completeModelParameter(f, "image", "creativity"));
  cmd->IntVar(&o->seed, "seed", 0, 0, "Random seed for reproducible generation");
  cmd->BoolVar(&o->enhancePrompt, "enhance-prompt", 0, false, "Enable prompt enhancement/rewriting")
      .BindChanged(&o->enhancePromptGiven);
  cmd->StringVar(&o->safetyFilter, "safety-filter", 0, "",
                 "Safety filter level (" + choiceList(safetyFilterChoices()) + ")")
      .Choices(safetyFilterChoices());
  cmd->StringVar(&o->image, "image", 'i', "", "Input image for img2img transformation");
  cmd->StringArrayVar(&o->refs, "ref", 0, {}, "Reference image path (can be repeated)");
  // Kept in a list apart from --ref, so the order between the two flags on the command line is
  // lost: files are counted against the model's limit first.
  cmd->StringArrayVar(&o->refURLs, "ref-url", 0, {},
                       "Reference image URL to remix (downloaded and used like --ref; can be repeated)");
  cmd->DoubleVar(&o->promptStrength, "prompt-strength", 0, 0, "How much to transform input image (0.0-1.0)");
  cmd->StringVar(&o->title, "title", 0, "",
                  "Short 4-5 word title shown as the image's canvas/layer name (falls back to the prompt if unset)");
  cmd->AddCommand(imageModelsCmd(f));
  return cmd;
}

}  // namespace quorvel::commands
