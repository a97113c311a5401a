// `quorvel image`: starts one image generation job and returns at once with
// the job ID and the commands that follow it up.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "api/context.h"
#include "commands/canvas_context.h"
#include "commands/commands.h"
#include "commands/generate_common.h"
#include "commands/image_inputs.h"
#include "commands/models_cache.h"
#include "commands/workspace.h"
#include "output/output.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::commands {

namespace {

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
generateRequestBody::Loader fileLoader(const std::string& path) {
  return [path](std::string& out) { return AppendImageAsDataURL(path, out); };
}

generateRequestBody::Loader urlLoader(const api::Context& ctx, const std::string& url) {
  return [ctx, url](std::string& out) { return AppendImageURLAsDataURL(ctx, url, out); };
}

// The output size: --dimension as given; else the model's `dimension`
// schema (fetched without the cache): the alias of --aspect, or without an
// aspect the first size of its enum; without a schema the aspect text itself.
Result<std::string> resolveDimension(const api::Context& ctx, const api::Client& client, const std::string& model,
                                     const std::string& aspect, const std::string& dimension) {
  if (!dimension.empty()) return dimension;
  std::optional<nlohmann::json> params = getModelInfo(ctx, client, model);
  const nlohmann::json* schema = parameterSchema(params, "dimension");
  if (schema == nullptr) return aspect.empty() ? std::string("1024x1024") : aspect;
  if (!aspect.empty()) {
    auto alias = schema->find("alias");
    if (alias != schema->end() && alias->is_object()) {
      auto size = alias->find(aspect);
      if (size != alias->end() && size->is_string()) return size->get<std::string>();
    }
    return Error("invalid aspect ratio " + util::Quote(aspect) + "; use --dimension for raw dimensions");
  }
  auto sizes = schema->find("enum");
  if (sizes != schema->end() && sizes->is_array() && !sizes->empty() && sizes->front().is_string()) {
    return sizes->front().get<std::string>();
  }
  return std::string("1024x1024");
}

// Whether the model's parameters (fetched without the cache) name `param`.
bool modelSupportsParameter(const api::Context& ctx, const api::Client& client, const std::string& model,
                            const std::string& param) {
  std::optional<nlohmann::json> params = getModelInfo(ctx, client, model);
  return params && params->is_object() && params->contains(param);
}


// What the reference pictures did, for the printed record.
struct referenceUse {
  size_t given = 0;
  size_t kept = 0;
  int64_t limit = 0;
  std::string warning;
};

// Registers the --ref files, then the --ref-url pictures, with the request:
// the first max_input_images (when positive) are sent, the rest are still
// loaded and then dropped.
referenceUse addReferences(generateRequestBody& body, nlohmann::json& input, const api::Context& ctx,
                           const modelData& model, const std::vector<std::string>& files,
                           const std::vector<std::string>& urls) {
  referenceUse use;
  use.given = files.size() + urls.size();
  if (use.given == 0) return use;
  use.limit = model.max_input_images;
  use.kept = use.given;
  if (use.limit > 0 && static_cast<size_t>(use.limit) < use.given) use.kept = static_cast<size_t>(use.limit);

  nlohmann::json refs = nlohmann::json::array();
  auto add = [&](generateRequestBody::Loader load, std::string failurePrefix, size_t sizeHint) {
    if (refs.size() < use.kept) {
      refs.push_back(body.addPicture(std::move(load), std::move(failurePrefix), sizeHint));
    } else {
      body.addDiscarded(std::move(load), std::move(failurePrefix));
    }
  };
  for (const auto& path : files) {
    add(fileLoader(path), "failed to load reference image " + path + ": ", dataURLSizeHint(path));
  }
  for (const auto& url : urls) add(urlLoader(ctx, url), "failed to load reference image url " + url + ": ", 0);
  input["images_base64"] = std::move(refs);

  size_t omitted = use.given - use.kept;
  if (omitted > 0) {
    use.warning = "using first " + std::to_string(use.kept) + " reference image(s); omitted " +
                  std::to_string(omitted) + " extra reference image(s) because " + model.model_key +
                  " supports at most " + std::to_string(use.limit) + " input image(s)";
  }
  return use;
}

Error imageRun(cli::Command& cmd, const std::vector<std::string>& args) {
  if (args.empty()) {
    printCommandHelp(cmd);
    return {};
  }
  const std::string& prompt = args[0];
  if (util::TrimSpace(prompt).empty()) output::FailValidation("prompt is required");

  auto workspace = GetWorkspace("");
  if (!workspace.ok()) output::FailAuth(workspace.err.text());
  const api::Client client = api::Client::New();
  const auto ctx = api::Context::Background();

  const chosenModel chosen = chooseGenerationModel(cmd, ctx, client, "image", kDefaultImageModel);
  const std::string& model = chosen.key;
  const modelData& info = chosen.info;
  if (!hasAnyCapability(info, {"text_to_image", "image_mix"})) {
    output::FailValidation("model " + util::Quote(model) + " does not support image generation");
  }
  const auto& refFiles = cmd.GetStringArray("ref");
  const auto& refURLs = cmd.GetStringArray("ref-url");
  if (!refFiles.empty() || !refURLs.empty()) {
    if (!modelSupportsImageReferences(info)) {
      output::FailValidation("model " + util::Quote(model) +
                             " cannot use reference images (--ref/--ref-url) \u2014 it lacks image reference support. "
                             "Omit --model to use the default compositing model gemini-3.1-flash-image-preview "
                             "(Nano Banana 2), or explicitly choose a model with image reference support.");
    }
  }

  auto dimension = resolveDimension(ctx, client, model, cmd.GetString("aspect"), cmd.GetString("dimension"));
  if (!dimension.ok()) output::FailValidation(dimension.err.text());

  nlohmann::json input = nlohmann::json::object();
  input["prompt"] = prompt;
  input["dimension"] = dimension.value;
  if (const auto& negative = cmd.GetString("negative-prompt"); !negative.empty()) input["negative_prompt"] = negative;
  if (cmd.Changed("creativity")) {
    if (!modelSupportsParameter(ctx, client, model, "creativity")) {
      output::FailValidation("model " + util::Quote(model) + " does not support --creativity");
    }
    input["creativity"] = cmd.GetString("creativity");
  }
  const int64_t seed = chooseSeed(cmd.GetInt("seed"));
  input["seed"] = seed;
  if (cmd.Changed("enhance-prompt")) input["enhance_prompt"] = cmd.GetBool("enhance-prompt");
  if (const auto& safety = cmd.GetString("safety-filter"); !safety.empty()) input["safety_filter_level"] = safety;

  // Pictures are registered here and loaded into the body text below, in
  // this order: the source image, then the references.
  generateRequestBody body;
  if (const auto& image = cmd.GetString("image"); !image.empty()) {
    input["image"] = body.addPicture(fileLoader(image), "failed to load image: ", dataURLSizeHint(image));
  }
  referenceUse refs = addReferences(body, input, ctx, info, refFiles, refURLs);

  if (double strength = cmd.GetDouble("prompt-strength"); strength > 0) input["prompt_strength"] = strength;
  addCanvasContextMetadata(input);
  attachTitleMetadata(input, cmd.GetString("title"));

  const generateResponse resp = submitGeneration(ctx, client, workspace.value, body, model, input);
  // The history keeps no picture.
  saveGenerationHistory("image", workspace.value, resp.job_id, model, prompt, seed,
                        historyParameters(input, {"image", "images_base64", "first_frame_image", "last_frame_image"}),
                        "pending", "", "", 0);

  output::Json result = asyncResultStart(resp.job_id, "image", model);
  if (refs.given > 0) {
    output::PutOmitEmpty(result, "reference_images_used", static_cast<int64_t>(refs.kept));
    output::PutOmitEmpty(result, "reference_images_omitted", static_cast<int64_t>(refs.given - refs.kept));
    output::PutOmitEmpty(result, "reference_image_limit", refs.limit);
    output::PutOmitEmpty(result, "warning", refs.warning);
  }
  putEstimatedCredits(result, resp.estimated_cost_micro_credits);
  putFollowUpCommands(result, resp.job_id, 10, "./image.png");
  output::PrintRaw(result);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> imageCmd() {
  auto cmd = std::make_unique<cli::Command>("image [prompt]", "Generate images and list image models",
                                            cli::Args::AtMost(1), imageRun);
  cmd->longHelp = kImageLongHelp;
  cmd->StringFlag("model", 'm', kDefaultImageModel, "Model to use (defaults to Nano Banana 2; never auto-upgrades)");
  cmd->StringFlag("output", 'o', "", "Output file path (auto-generated if not specified)");
  cmd->StringFlag("aspect", 'a', "", "Aspect ratio (1:1, 16:9, 9:16) - resolved via model aliases");
  cmd->StringFlag("dimension", 'd', "", "Exact dimension WIDTHxHEIGHT (e.g., 1024x1024)");
  cmd->StringFlag("negative-prompt", 0, "", "Description of what to avoid");
  cmd->StringFlag("creativity", 0, "", "Model-specific creativity level (Krea v2: raw, low, medium, high)");
  cmd->IntFlag("seed", 0, 0, "Random seed for reproducible generation");
  cmd->BoolFlag("enhance-prompt", 0, false, "Enable prompt enhancement/rewriting");
  cmd->StringFlag("safety-filter", 0, "", "Safety filter level (block_none, block_some, block_most)");
  cmd->StringFlag("image", 'i', "", "Input image for img2img transformation");
  cmd->StringArrayFlag("ref", 0, {}, "Reference image path (can be repeated)");
  cmd->StringArrayFlag("ref-url", 0, {},
                       "Reference image URL to remix (downloaded and used like --ref; can be repeated)");
  cmd->DoubleFlag("prompt-strength", 0, 0, "How much to transform input image (0.0-1.0)");
  cmd->StringFlag("title", 0, "",
                  "Short 4-5 word title shown as the image's canvas/layer name (falls back to the prompt if unset)");
  cmd->AddCommand(imageModelsCmd());
  return cmd;
}

}  // namespace quorvel::commands
