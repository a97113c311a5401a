/*
 * Reads a model's parameter schema and maps each parameter to the command-line flag that sets it.
 * ParameterSchema parses the JSON into sorted lists that its lookups search by bisection.
 * Separately, runnerOf picks the command for a model, and the runner selects a constant table of
 * flag bindings. mapParameterToFlag joins the two sides into a cliFlag, whose ToJSON gives the
 * printed form. Schema entries of an unexpected type are skipped rather than reported.
 */
#include "catalog/parameters.h"

#include <algorithm>

#include "util/format.h"
#include "util/quote.h"

namespace quorvel::catalog {

// ---------------------------------------------------------------------------
// The schema

namespace {

// The pointer leads into the schema and is valid only as long as it is. A member that is present
// but null gives a non-null pointer, so callers test the type where it matters.
const nlohmann::json* member(const nlohmann::json& schema, const char* key) {
  auto it = schema.find(key);
  return it == schema.end() ? nullptr : &*it;
}

}  // namespace

// Unlike decodeModelData, this does not fail on a wrong type: a "required" given as text simply
// leaves the member at its initial value. A schema that is no object yields a parameter with just
// its name.
Parameter readParameter(const std::string& name, const nlohmann::json& schema) {
  Parameter p;
  p.name = name;
  if (!schema.is_object()) return p;
  if (auto* v = member(schema, "type"); v && v->is_string()) p.type = v->get<std::string>();
  if (auto* v = member(schema, "required"); v && v->is_boolean()) p.required = v->get<bool>();
  // The default, like the minimum and maximum below, is taken with whatever JSON type it has;
  // readers such as defaultString check the type themselves.
  if (auto* v = member(schema, "default")) p.defaultValue = *v;
  if (auto* v = member(schema, "enum"); v && v->is_array()) p.enumValues = *v;
  if (auto* v = member(schema, "alias"); v && v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      // Aliases are filtered one by one, so a single non-string value does not discard the others.
      if (it.value().is_string()) p.aliases[it.key()] = it.value().get<std::string>();
    }
  }
  if (auto* v = member(schema, "minimum")) p.minimum = *v;
  if (auto* v = member(schema, "maximum")) p.maximum = *v;
  if (auto* v = member(schema, "description"); v && v->is_string()) p.description = v->get<std::string>();
  return p;
}

// A default of another type is not turned into text: the number 5 gives nothing here.
std::optional<std::string> Parameter::defaultString() const {
  if (defaultValue && defaultValue->is_string()) return defaultValue->get<std::string>();
  return std::nullopt;
}

// Only the first entry is examined, so [1, "a"] gives nothing although a string follows.
std::optional<std::string> Parameter::firstEnumString() const {
  if (enumValues && !enumValues->empty() && enumValues->front().is_string()) {
    return enumValues->front().get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> Parameter::alias(const std::string& aspect) const {
  auto it = aliases.find(aspect);
  if (it == aliases.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Parameter::valueTexts() const {
  std::vector<std::string> out;
  if (enumValues) {
    for (const auto& e : *enumValues) out.push_back(util::FormatValue(e));
  }
  return out;
}

ParameterSchema::ParameterSchema(const nlohmann::json& parameters) {
  if (!parameters.is_object()) return;
  // nlohmann::json keeps object members sorted by name.
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    names_.push_back(it.key());
    // The two lists differ on purpose. With {"seed": {...}, "style": true}, declares("style") is
    // true while find("style") is null. Both are filled in key order, which their binary searches
    // depend on.
    if (it.value().is_object()) params_.push_back(readParameter(it.key(), it.value()));
  }
}

// A missing value becomes JSON null and so an empty schema, which lets the result of getModelInfo
// be passed in directly.
ParameterSchema::ParameterSchema(const std::optional<nlohmann::json>& parameters)
    : ParameterSchema(parameters ? *parameters : nlohmann::json()) {}

const Parameter* ParameterSchema::find(std::string_view name) const& {
  auto it = std::lower_bound(params_.begin(), params_.end(), name,
                             [](const Parameter& p, std::string_view n) { return p.name < n; });
  // lower_bound returns the first name not less than the one sought, so a search for "see" may
  // land on "seed"; the equality test rejects such a neighbour. The pointer refers into params_
  // and must not outlive the schema.
  return it != params_.end() && it->name == name ? &*it : nullptr;
}

bool ParameterSchema::declares(std::string_view name) const {
  // std::less<> compares the stored strings with the string_view directly, without building a
  // temporary string.
  return std::binary_search(names_.begin(), names_.end(), name, std::less<>());
}

// ---------------------------------------------------------------------------
// The commands and their flags

namespace {

// The flags of `image`. The `dimension` shorthands are those of `image`.
constexpr FlagBinding kImageFlags[] = {
    {"prompt", "<prompt>", "", "", false, false},
    {"dimension", "--aspect, --dimension", "-a, -d", "--dimension", false, false},
    {"negative_prompt", "--negative-prompt", "", "--negative-prompt", false, false},
    {"creativity", "--creativity", "", "--creativity", false, false},
    {"seed", "--seed", "", "--seed", false, false},
    {"enhance_prompt", "--enhance-prompt", "", "--enhance-prompt", true, false},
    {"safety_filter_level", "--safety-filter", "", "--safety-filter", false, false},
    {"image", "--image", "-i", "--image", false, false},
    {"images_base64", "--ref", "", "--ref", false, false},
    {"prompt_strength", "--prompt-strength", "", "--prompt-strength", false, false},
};

// The flags of `video`; every other parameter goes through --set. The
// `dimension` row lists the same shorthands as `image` (video has -a only).
constexpr FlagBinding kVideoFlags[] = {
    {"prompt", "<prompt>", "", "", false, false},
    {"duration_seconds", "--duration", "", "--duration", false, false},
    {"dimension", "--aspect, --dimension", "-a, -d", "--dimension", false, false},
    {"negative_prompt", "--negative-prompt", "", "--negative-prompt", false, false},
    {"seed", "--seed", "", "--seed", false, false},
    {"generate_audio", "--no-audio", "", "--no-audio", true, true},
    {"enhance_prompt", "--enhance-prompt", "", "--enhance-prompt", true, false},
    {"person_generation", "--person-generation", "", "--person-generation", false, false},
    {"first_frame_image", "--image", "-i", "--image", false, false},
    {"last_frame_image", "--last-image", "", "--last-image", false, false},
};

// The flags of `layers` (the picture is its positional argument).
constexpr FlagBinding kLayersFlags[] = {
    {"images_base64", "<image>", "", "", false, false},
    {"num_outputs", "--count", "", "--count", false, false},
    {"prompt", "--prompt", "", "--prompt", false, false},
};

}  // namespace

// The fixed layers key is tested before any capability. A model listing both "text_to_image" and
// "text_to_video" goes to Video, because that test precedes the image one. The image test is
// narrower than isImageModel: a model with only "image_upscale" gets None.
Runner runnerOf(const modelData& m) {
  if (m.model_key == kLayersModel) return Runner::Layers;
  const bool image = hasAnyCapability(m, {"text_to_image", "image_mix"});
  const bool video = isVideoModel(m);
  if (video && looksLikeVideoModel(m)) return Runner::Video;
  if (image) return Runner::Image;
  if (video) return Runner::Video;
  return Runner::None;
}

std::string_view runnerName(Runner r) {
  switch (r) {
    case Runner::Image:
      return "image";
    case Runner::Video:
      return "video";
    case Runner::Layers:
      return "layers";
    case Runner::None:
      break;
  }
  return "";
}

// This decides whether a parameter without its own flag is offered through --set or only explained
// by a note.
bool runnerHasSet(Runner r) { return r == Runner::Video; }

// The spans view constant tables, so the row pointers that flagFor returns stay valid for the
// whole run. None has an empty table, and lookups for it find nothing.
std::span<const FlagBinding> flagBindings(Runner r) {
  switch (r) {
    case Runner::Image:
      return kImageFlags;
    case Runner::Video:
      return kVideoFlags;
    case Runner::Layers:
      return kLayersFlags;
    case Runner::None:
      break;
  }
  return {};
}

const FlagBinding* flagFor(Runner r, std::string_view parameter) {
  for (const auto& b : flagBindings(r)) {
    if (b.parameter == parameter) return &b;
  }
  return nullptr;
}

// For "seed" and "style" the text before shell quoting is {"seed": <value>, "style": <value>}.
// Names are JSON-encoded so that a quote inside one cannot break the object, and ShellQuote then
// keeps the whole as one shell argument.
std::string setFlagText(const std::vector<std::string>& names) {
  std::string object = "{";
  for (const auto& name : names) {
    // The opening brace already counts as one character, so a size above 1 means a name has been
    // written and a comma is due.
    if (object.size() > 1) object += ", ";
    object += output::EncodeJSON(output::Json(name), /*indent=*/false) + ": <value>";
  }
  object += "}";
  return "--set " + util::ShellQuote(object);
}

// ---------------------------------------------------------------------------
// `models params`

cliFlag mapParameterToFlag(Runner r, const Parameter& p) {
  cliFlag f;
  f.parameter = p.name;
  const FlagBinding* b = flagFor(r, p.name);
  // A dedicated flag takes precedence over --set, so a video parameter in the table is never shown
  // as --set.
  if (b != nullptr) {
    f.flag = b->flag;
    f.shortFlag = b->shortFlag;
  } else if (runnerHasSet(r)) {
    f.flag = setFlagText({p.name});
  } else if (r == Runner::None) {
    f.note = "no quorvel command runs this model";
  } else {
    // Only Image and Layers arrive here, so runnerName is not empty in the message.
    f.note = "quorvel " + std::string(runnerName(r)) + " has no flag for this parameter";
  }
  f.type = p.type;
  f.required = p.required;
  if (p.defaultValue) {
    f.defaultValue = *p.defaultValue;
    // A negated flag's own default: not giving --no-audio leaves audio on.
    if (b != nullptr && b->negated) {
      // For generate_audio, a schema default of true becomes false for --no-audio. A default that
      // is not boolean has no opposite and becomes null, which ToJSON leaves out.
      f.defaultValue = f.defaultValue.is_boolean() ? nlohmann::json(!f.defaultValue.get<bool>()) : nlohmann::json();
    }
  }
  f.values = p.valueTexts();
  f.min = p.minimum;
  f.max = p.maximum;
  f.description = p.description;
  // Only "dimension" passes its aliases on; those of other parameters do not reach the output.
  if (p.name == "dimension" && !p.aliases.empty()) {
    f.aliases = nlohmann::json::object();
    for (const auto& [aspect, size] : p.aliases) f.aliases[aspect] = size;
  }
  return f;
}

// The flag, parameter and type keys are written even when empty, so an entry explained by a note
// still has an empty "flag" to test.
output::Json cliFlag::ToJSON() const {
  output::Json j = output::Json::object();
  j["flag"] = flag;
  j["parameter"] = parameter;
  output::PutOmitEmpty(j, "short", shortFlag);
  j["type"] = type;
  output::PutOmitEmpty(j, "required", required);
  // The test is for null, not for emptiness, so a default of false is still printed; likewise a
  // minimum of 0 below.
  if (!defaultValue.is_null()) j["default"] = output::FromGeneric(defaultValue);
  if (!values.empty()) j["values"] = values;
  if (aliases.is_object() && !aliases.empty()) j["aliases"] = output::FromGeneric(aliases);
  if (!min.is_null()) j["min"] = output::FromGeneric(min);
  if (!max.is_null()) j["max"] = output::FromGeneric(max);
  output::PutOmitEmpty(j, "description", description);
  output::PutOmitEmpty(j, "note", note);
  return j;
}

}  // namespace quorvel::catalog
