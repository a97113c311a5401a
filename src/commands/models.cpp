// The model commands: `models list`, `models info`, `models params`, and the
// handlers of `image models` and `video models`.
#include "commands/choices.h"
#include "commands/models.h"

#include "api/client.h"
#include "api/constants.h"
#include "catalog/parameters.h"
#include "commands/classify.h"
#include "commands/commands.h"
#include "output/output.h"
#include "util/format.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::commands {

// ---------------------------------------------------------------------------
// Texts and rows

modelListEntry makeModelListEntry(const modelData& m) {
  // The values are positional, so their order has to follow the fields of modelListEntry. The
  // reference flag is worked out by modelSupportsImageReferences; the rest are copied from the
  // model.
  return modelListEntry{m.model_key,       m.name,         m.company_name,
                        m.description,     m.capabilities, modelSupportsImageReferences(m),
                        m.max_input_images};
}

// The limit counts bytes, not characters, and includes the dots: with maxBytes 80, a text of 80
// bytes comes back whole, while one of 81 is cut to at most 77 bytes plus "...".
std::string truncateDescription(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  // std::size_t is unsigned, so a bare maxBytes - 3 would wrap to a huge number for a limit below
  // 3.
  std::size_t keep = maxBytes >= 3 ? maxBytes - 3 : 0;
  return std::string(util::TruncateUTF8(s, keep)) + "...";
}

// Writes one model as a block of several lines, with a tab between label and value for the
// TabWriter's columns. An empty description and a maxInputImages of 0 get no line, while empty
// capabilities still print as [].
void printModelEntry(util::TabWriter& w, const modelListEntry& e) {
  std::string text = "  - key:\t" + e.key + "\n";
  text += "    name:\t" + e.name + "\n";
  text += "    provider:\t" + e.provider + "\n";
  if (!e.description.empty()) text += "    description:\t" + truncateDescription(e.description, 80) + "\n";
  text += "    capabilities:\t[" + util::Join(e.capabilities, ", ") + "]\n";
  text += std::string("    reference_images:\t") + (e.supportsReferenceImages ? "true" : "false") + "\n";
  if (e.maxInputImages > 0) text += "    max_input_images:\t" + std::to_string(e.maxInputImages) + "\n";
  w.Write(text);
}

// The one-line form that --compact selects, without provider or description. An entry with key k,
// name N, up to 3 reference images and capabilities a and b gives "- k", a tab, then "# N;
// refs=yes,max=3; caps=[a,b]". The signature has to stay that of printModelEntry, since
// formatModelList picks one of the two as a function pointer.
void printCompactModelEntry(util::TabWriter& w, const modelListEntry& e) {
  std::string refs = "no";
  if (e.supportsReferenceImages) {
    refs = e.maxInputImages > 0 ? "yes,max=" + std::to_string(e.maxInputImages) : "yes";
  }
  w.Write("  - " + e.key + "\t# " + e.name + "; refs=" + refs + "; caps=[" + util::Join(e.capabilities, ",") + "]\n");
}

// Sorts the models into two groups and prints those that type asks for, where an empty type means
// both. Within a group the order of the input is kept, and a group without models gets no heading,
// so the text can be empty.
std::string formatModelList(const std::vector<modelData>& models, const std::string& type, bool compact) {
  std::vector<modelListEntry> images, videos;
  // Whatever looksLikeVideoModel does not claim counts as an image model, so each model lands in
  // exactly one group.
  for (const auto& m : models) (looksLikeVideoModel(m) ? videos : images).push_back(makeModelListEntry(m));
  auto printEntry = compact ? printCompactModelEntry : printModelEntry;

  util::TabWriter w;
  bool wroteImages = false;
  if ((type.empty() || type == "image") && !images.empty()) {
    w.Write("image_models:\n");
    for (const auto& e : images) printEntry(w, e);
    wroteImages = true;
  }
  // This holds for an empty type as well as for "video". Any other word would land here too, which
  // is why modelsListRun checks the type beforehand.
  if (type != "image" && !videos.empty()) {
    // The blank line separates the two sections, so it is written only when the image section came
    // out above.
    if (type.empty() && wroteImages) w.Write("\n");
    w.Write("video_models:\n");
    for (const auto& e : videos) printEntry(w, e);
  }
  return w.Flush();
}

// Builds an example command line for the model, or nothing when no runner handles it, in which
// case formatModelInfo leaves out its usage section. Parameters with a flag of their own become
// words, and the others are gathered for --set. A model with one required, non-boolean parameter
// bound to --x ends in "--model KEY --x <value>".
std::optional<std::string> modelUsageLine(const modelData& m) {
  using catalog::Runner;
  const Runner runner = catalog::runnerOf(m);
  if (runner == Runner::None) return std::nullopt;
  const catalog::ParameterSchema schema(m.parameters);
  std::vector<std::string> words;     // the flags, required parameters first
  std::vector<std::string> setNames;  // the parameters only --set reaches, required ones first
  // Two passes over the same sorted list put required parameters first while keeping each half in
  // name order: optional a, required m and required z come out as m, z, a.
  for (bool requiredPass : {true, false}) {
    for (const auto& p : schema.all()) {  // ascending by name
      if (p.required != requiredPass) continue;
      const catalog::FlagBinding* b = catalog::flagFor(runner, p.name);
      if (b == nullptr) {
        // A parameter with neither a flag nor a runner that takes --set cannot be given on the
        // command line, so it is left out of the example.
        if (catalog::runnerHasSet(runner)) setNames.push_back(p.name);
        continue;
      }
      if (b->usageFlag.empty()) continue;  // the positional argument, written below
      // A boolean flag stands alone, while the others show a placeholder for their value.
      words.push_back(std::string(b->usageFlag) + (b->boolean ? "" : " <value>"));
    }
  }
  std::string line = "quorvel " + std::string(catalog::runnerName(runner));
  if (runner == Runner::Layers) {
    line += " <value>";  // the picture to split
  } else {
    // `video` without a prompt and without --set only prints its help.
    if (runner == Runner::Image || schema.find("prompt") != nullptr || setNames.empty()) line += " \"your prompt\"";
    // The key is quoted so that the printed line can be pasted into a shell even if the key holds
    // characters the shell would interpret. The Layers branch adds no --model at all.
    line += " --model " + util::ShellQuote(m.model_key);
  }
  for (const auto& w : words) line += " " + w;
  // All names without a flag go into a single call of setFlagText, still with the required ones in
  // front.
  if (!setNames.empty()) line += " " + catalog::setFlagText(setNames);
  return line;
}

namespace {

// The parameter lines of `models info` for one schema object.
std::string formatParameter(const catalog::Parameter& p) {
  std::string text = "  " + p.name + ":\n";
  if (!p.type.empty()) text += "    type: " + p.type + "\n";
  if (p.required) text += "    required: true\n";
  // The pointer-like test has to come first, as it guards the dereference. A default that is
  // present but JSON null is treated like no default.
  if (p.defaultValue && !p.defaultValue->is_null()) text += "    default: " + util::FormatValue(*p.defaultValue) + "\n";
  if (const auto values = p.valueTexts(); !values.empty()) text += "    values: [" + util::Join(values, ", ") + "]\n";
  if (!p.minimum.is_null()) text += "    min: " + util::FormatValue(p.minimum) + "\n";
  if (!p.maximum.is_null()) text += "    max: " + util::FormatValue(p.maximum) + "\n";
  // Parameter descriptions are cut at 60 bytes, shorter than the 80 of the model list; the model's
  // own description in formatModelInfo is not cut.
  if (!p.description.empty()) text += "    description: " + truncateDescription(p.description, 60) + "\n";
  return text;
}

}  // namespace

std::string formatModelInfo(const modelData& m) {
  std::string text = "key: " + m.model_key + "\n";
  text += "name: " + m.name + "\n";
  // The type comes from the same test formatModelList groups by, so a model shown here as video is
  // also listed under video_models.
  text += std::string("type: ") + (looksLikeVideoModel(m) ? "video" : "image") + "\n";
  text += "provider: " + m.company_name + "\n";
  if (!m.description.empty()) text += "description: " + m.description + "\n";
  text += "capabilities: [" + util::Join(m.capabilities, ", ") + "]\n";
  text += std::string("reference_images: ") + (modelSupportsImageReferences(m) ? "true" : "false") + "\n";
  if (m.max_input_images > 0) text += "max_input_images: " + std::to_string(m.max_input_images) + "\n";
  // Parameters that are missing, empty or not a JSON object print no heading, so "parameters:" is
  // not left standing alone for them.
  if (m.parameters.is_object() && !m.parameters.empty()) {
    text += "parameters:\n";
    const catalog::ParameterSchema schema(m.parameters);
    for (const auto& p : schema.all()) text += formatParameter(p);  // ascending by name
  }
  // modelUsageLine returns an empty optional for a model without a runner, and the section is then
  // dropped together with its heading.
  if (auto usage = modelUsageLine(m)) text += "\nusage:\n  " + *usage + "\n";
  return text;
}

namespace {

// Shared by the image and video listings: keep decides which models get a row, and withReferences
// whether a row may carry the two keys on reference images. Rows follow the order of the input.
output::Json modelRows(const std::vector<modelData>& models, bool (*keep)(const modelData&), bool withReferences) {
  output::Json rows = output::Json::array();
  for (const auto& m : models) {
    if (!keep(m)) continue;
    output::Json row = output::Json::object();
    row["key"] = m.model_key;
    row["name"] = m.name;
    row["provider"] = m.company_name;
    row["capabilities"] = m.capabilities;
    if (withReferences) {
      output::PutOmitEmpty(row, "supports_reference_images", modelSupportsImageReferences(m));
      output::PutOmitEmpty(row, "max_input_images", static_cast<long long>(m.max_input_images));
    }
    rows.push_back(std::move(row));
  }
  output::Json result = output::Json::object();
  // With no matching model, "models" is null rather than an empty array, so a reader of this JSON
  // has to accept both forms.
  result["models"] = rows.empty() ? output::Json(nullptr) : std::move(rows);
  return result;
}

}  // namespace

// The filter here is catalog::isImageModel, not the looksLikeVideoModel test of the text list, so
// a change to one grouping does not carry over to the other.
output::Json imageModelsResult(const std::vector<modelData>& models) {
  return modelRows(models, catalog::isImageModel, /*withReferences=*/true);
}

output::Json videoModelsResult(const std::vector<modelData>& models) {
  return modelRows(models, catalog::isVideoModel, /*withReferences=*/false);
}

// Maps each parameter of the schema to an entry, including those without a flag of their own. With
// no parameters "flags" stays an empty array, unlike the null of modelRows.
output::Json modelParamsResult(const std::string& typedKey, const modelData& m) {
  const catalog::Runner runner = catalog::runnerOf(m);
  const catalog::ParameterSchema schema(m.parameters);
  output::Json flags = output::Json::array();
  for (const auto& p : schema.all()) {
    flags.push_back(catalog::mapParameterToFlag(runner, p).ToJSON());
  }
  output::Json result = output::Json::object();
  // The key is echoed as the user typed it, not taken from m.model_key.
  result["model"] = typedKey;
  result["flags"] = std::move(flags);
  return result;
}

// ---------------------------------------------------------------------------
// Handlers

namespace {

// Reads args[0] without looking at the size: both commands that pass this function declare
// cli::Args::Exactly(1), and any new user of it has to require an argument too.
void setModelKey(modelsInfoOptions& o, const std::vector<std::string>& args) { o.modelKey = args[0]; }

constexpr const char* kRefreshUsage = "Bypass the local model metadata cache";

// `image models` / `video models`: kind is "image" or "video".
std::unique_ptr<cli::Command> listingCmd(Factory& f, const std::string& kind, RunFunc<kindModelsOptions> runF) {
  auto o = newOptions<kindModelsOptions>(f);
  // kindModelsRun chooses its filter by this field, so it has to be set before the command runs;
  // no flag sets it.
  o->kind = kind;
  auto cmd = std::make_unique<cli::Command>("models", "List available " + kind + " generation models",
                                            cli::Args::Any(), runWith(o, std::move(runF), kindModelsRun));
  // Names in braces are command paths that become tool names for `quorvel mcp`, as {models params}
  // here, so renaming a command means changing these texts as well.
  cmd->toolHelp = "List the models that generate " + kind + "s, with their keys and capabilities. Use it before {" +
                  kind + "} to choose a model; {models params} then tells the model's parameters.";
  cmd->longHelp =
      "List all AI models available for " + kind + " generation.\n\nExample:\n  quorvel " + kind + " models";
  return cmd;
}

}  // namespace

void modelsListRun(modelsListOptions& o) {
  // An empty type means no filter and has to pass before the choice check. The check comes ahead
  // of the client, so a bad value is reported without a request.
  if (!o.type.empty() && !isChoice(mediaTypeChoices(), o.type)) {
    output::FailValidation("--type must be 'image' or 'video'");
  }
  const api::Client client = o.f->NewClient();
  const auto ctx = api::Context::Background();
  catalog::modelsAPIResponse resp;
  // The type is not part of the request: the whole list is fetched or read from the cache, and
  // formatModelList filters it afterwards, so one cached answer serves every --type.
  if (Error e = catalog::getCachedModelJSON(ctx, client, api::kModelsPath, resp, o.refresh)) handleModelsError(e);
  o.f->io.Write(formatModelList(resp.data, o.type, o.compact));
}

void modelsInfoRun(modelsInfoOptions& o) {
  const api::Client client = o.f->NewClient();
  auto model = catalog::getModel(api::Context::Background(), client, o.modelKey, o.refresh);
  // The error is handled before model.value is read, which holds a model only on success.
  if (!model.ok()) handleModelsError(model.err);
  o.f->io.Write(formatModelInfo(model.value.data));
}

// Looks the model up just as modelsInfoRun does, but prints JSON instead of text and passes the
// typed key along for the "model" field.
void modelsParamsRun(modelsInfoOptions& o) {
  const api::Client client = o.f->NewClient();
  auto model = catalog::getModel(api::Context::Background(), client, o.modelKey, o.refresh);
  if (!model.ok()) handleModelsError(model.err);
  output::Print(o.f->io.out, modelParamsResult(o.modelKey, model.value.data));
}

// These listings have no --refresh flag, so refresh is fixed to false and a cached list may be
// used; `models list --refresh` is the way to bypass the cache.
void kindModelsRun(kindModelsOptions& o) {
  const api::Client client = o.f->NewClient();
  auto models = catalog::getModels(api::Context::Background(), client, /*refresh=*/false);
  if (!models.ok()) handleModelsError(models.err);
  // Only the exact word "video" selects the video rows; every other kind gives the image rows.
  output::Print(o.f->io.out, o.kind == "video" ? videoModelsResult(models.value) : imageModelsResult(models.value));
}

std::unique_ptr<cli::Command> modelsCmd(Factory& f) {
  auto models = std::make_unique<cli::Command>("models", "List and inspect available AI models");
  models->longHelp =
      "List and inspect available AI models.\n"
      "\n"
      "Commands:\n"
      "  list    List all available models (optionally filtered by type)\n"
      "  info    Get detailed information about a specific model\n"
      "\n"
      "Examples:\n"
      "  quorvel models list\n"
      "  quorvel models list --type image\n"
      "  quorvel models info gemini-3.1-flash-image-preview";
  models->AddCommand(modelsListCmd(f));
  models->AddCommand(modelsInfoCmd(f));
  models->AddCommand(modelsParamsCmd(f));
  return models;
}

// The options object o is shared: the flags below write into its fields, and runWith hands the
// same object to the handler. Binding a flag to another object would leave the handler with the
// default.
std::unique_ptr<cli::Command> modelsListCmd(Factory& f, RunFunc<modelsListOptions> runF) {
  auto o = newOptions<modelsListOptions>(f);
  auto list = std::make_unique<cli::Command>("list", "List all available models", cli::Args::Any(),
                                             runWith(o, std::move(runF), modelsListRun));
  list->toolHelp =
      "List the models as text, optionally of one type. Use it to find a model key for {image} or "
      "{video}; {models info} and {models params} tell more about one.";
  list->longHelp =
      "List all available models (optionally filtered by type).\n"
      "\n"
      "Examples:\n"
      "  quorvel models list --type image\n"
      "  quorvel models list --type video\n"
      "  quorvel models list --type video --compact --refresh";
  // The choices come from mediaTypeChoices, the list modelsListRun checks against. A new type
  // there also needs its own case in formatModelList, which treats all but "image" and empty as
  // video.
  list->StringVar(&o->type, "type", 0, "", "Filter by type: image or video").Choices(mediaTypeChoices());
  list->BoolVar(&o->refresh, "refresh", 0, false, kRefreshUsage);
  list->BoolVar(&o->compact, "compact", 0, false, "Print a token-efficient model list");
  return list;
}

std::unique_ptr<cli::Command> modelsInfoCmd(Factory& f, RunFunc<modelsInfoOptions> runF) {
  auto o = newOptions<modelsInfoOptions>(f);
  // Exactly(1) is what setModelKey relies on when it copies the argument into o->modelKey ahead of
  // modelsInfoRun.
  auto info = std::make_unique<cli::Command>("info <model_key>", "Get detailed information about a specific model",
                                             cli::Args::Exactly(1),
                                             runWith(o, std::move(runF), modelsInfoRun, setModelKey));
  info->toolHelp =
      "Describe one model as text, with its parameters. Use it before generating with a model you do "
      "not know.";
  // The name has to match the one in angle brackets in the command's usage, "info <model_key>".
  info->argHelp = {{"model_key", "A model's key, as {models list} lists it"}};
  info->longHelp =
      "Get detailed information about a specific model including parameters.\n"
      "\n"
      "Examples:\n"
      "  quorvel models info gemini-3.1-flash-image-preview\n"
      "  quorvel models info veo-3.1-fast-generate-preview";
  info->completeArgs = completeModelKeys(f, "");
  info->BoolVar(&o->refresh, "refresh", 0, false, kRefreshUsage);
  return info;
}

// Shares modelsInfoOptions and setModelKey with modelsInfoCmd, since both take one key and
// --refresh; a field added for one command is seen by the other.
std::unique_ptr<cli::Command> modelsParamsCmd(Factory& f, RunFunc<modelsInfoOptions> runF) {
  auto o = newOptions<modelsInfoOptions>(f);
  auto params = std::make_unique<cli::Command>("params <model_key>", "Show CLI flags for a model's parameters",
                                               cli::Args::Exactly(1),
                                               runWith(o, std::move(runF), modelsParamsRun, setModelKey));
  params->toolHelp =
      "List the arguments of {image} or {video} that set a model's parameters, with their types and "
      "values. Use it before a generation that needs more than a prompt.";
  params->argHelp = {{"model_key", "A model's key, as {models list} lists it"}};
  params->longHelp =
      "Show the CLI flags that correspond to a model's supported parameters.\n"
      "This helps you understand which --flags to use when generating with a specific model.\n"
      "\n"
      "Examples:\n"
      "  quorvel models params gemini-3.1-flash-image-preview\n"
      "  quorvel models params veo-3.1-fast-generate-preview";
  params->completeArgs = completeModelKeys(f, "");
  params->BoolVar(&o->refresh, "refresh", 0, false, kRefreshUsage);
  return params;
}

std::unique_ptr<cli::Command> imageModelsCmd(Factory& f, RunFunc<kindModelsOptions> runF) {
  return listingCmd(f, "image", std::move(runF));
}
std::unique_ptr<cli::Command> videoModelsCmd(Factory& f, RunFunc<kindModelsOptions> runF) {
  // The kind has to be spelled exactly "video", as kindModelsRun compares it; it also goes into
  // the help texts, where an "s" is appended for the plural.
  return listingCmd(f, "video", std::move(runF));
}

}  // namespace quorvel::commands
