// One reading of a model's parameter schema: each parameter as a typed
// record (type, default, enum, aliases, bounds), the command of this program
// that runs the model, and the flag of that command that sets each parameter
// (or the `--set` form, or none).
//
// Every reader of a schema goes through here: the `image` and `video`
// handlers (sizes, durations), `models params` (cliFlag) and the usage line
// of `models info`. Values in `parameters` that are not JSON objects are no
// parameter for any reader; `declares` still sees their names.
//
//   catalog::ParameterSchema schema(model.parameters);
//   if (const catalog::Parameter* dim = schema.find("dimension")) {
//     if (auto size = dim->alias("16:9")) ...
//   }
//   catalog::Runner r = catalog::runnerOf(model);            // Runner::Video
//   const catalog::FlagBinding* b = catalog::flagFor(r, "generate_audio");  // --no-audio, negated
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "output/json.h"

namespace quorvel::catalog {

// ---------------------------------------------------------------------------
// The schema

// One parameter's schema object, its members of unexpected types read as
// absent.
struct Parameter {
  std::string name;
  std::string type;                            // `type` when a string
  bool required = false;                       // `required` when a boolean
  std::optional<nlohmann::json> defaultValue;  // `default` as given, null included
  std::optional<nlohmann::json> enumValues;    // `enum` when an array (possibly empty)
  std::map<std::string, std::string> aliases;  // the string members of `alias` (an object)
  nlohmann::json minimum;                      // null: absent
  nlohmann::json maximum;                      // null: absent
  std::string description;                     // `description` when a string

  // `default` when it is a string.
  std::optional<std::string> defaultString() const;
  // The first `enum` element when the enum is non-empty and it is a string.
  std::optional<std::string> firstEnumString() const;
  // The size an aspect such as "16:9" names in `alias`.
  std::optional<std::string> alias(const std::string& aspect) const;
  // The `enum` elements in the %v text form, in order; empty without an enum.
  std::vector<std::string> valueTexts() const;
};

Parameter readParameter(const std::string& name, const nlohmann::json& schema);

// A model's `parameters` (an object, or anything else for none), read once.
class ParameterSchema {
 public:
  ParameterSchema() = default;
  explicit ParameterSchema(const nlohmann::json& parameters);
  explicit ParameterSchema(const std::optional<nlohmann::json>& parameters);

  // The parameters whose schema is an object, ascending by name. On a
  // temporary schema a copy, so `for (auto& p : ParameterSchema(j).all())`
  // does not read a destroyed schema.
  const std::vector<Parameter>& all() const& { return params_; }
  std::vector<Parameter> all() && { return std::move(params_); }
  // Points into the schema, so never asked of a temporary one.
  const Parameter* find(std::string_view name) const&;
  const Parameter* find(std::string_view name) const&& = delete;
  // Whether `parameters` has the name at all, whatever its value.
  bool declares(std::string_view name) const;

 private:
  std::vector<Parameter> params_;
  std::vector<std::string> names_;  // every member, ascending
};

// ---------------------------------------------------------------------------
// The commands that run a model and their flags

// The command of this program that runs a model: `layers` for the layer
// model; otherwise `video` for a model that `models info` calls a video
// model and `video` accepts (a video capability), else `image` when it
// accepts it ("text_to_image" or "image_mix"), else `video` when it accepts
// it; None when no command does (an upscale-only model).
enum class Runner { None, Image, Video, Layers };
// The one model `quorvel layers` sends (the same key as generation::kLayersModel).
inline constexpr const char* kLayersModel = "qwen-image-layered";
Runner runnerOf(const modelData& m);
// "image", "video", "layers"; "" for None.
std::string_view runnerName(Runner r);
// Whether the command takes `--set` (raw JSON merged into the request).
bool runnerHasSet(Runner r);

// How one command sets one parameter.
struct FlagBinding {
  std::string_view parameter;  // the service's name
  std::string_view flag;       // listed text: "--aspect, --dimension"; "<prompt>", "<image>" for positionals
  std::string_view shortFlag;  // "-a, -d"
  std::string_view usageFlag;  // the one flag the usage line writes; empty for a positional
  bool boolean = false;        // the flag takes no value
  bool negated = false;        // given, it sends the negation of its value (--no-audio)
};

// The command's bindings, in table order; empty for None.
std::span<const FlagBinding> flagBindings(Runner r);
// The binding of a parameter (exact, case-sensitive name); nullptr when no
// flag of the command sets it.
const FlagBinding* flagFor(Runner r, std::string_view parameter);

// `--set '{"name": <value>, ...}'` for the named parameters, the JSON object
// quoted for the shell (a name holding a quote stays one word).
std::string setFlagText(const std::vector<std::string>& names);

// ---------------------------------------------------------------------------
// `models params`

// One parameter as `models params` lists it: the flag that sets it, else
// the `--set` form, else an empty flag and a note saying why.
struct cliFlag {
  std::string flag;       // "--aspect, --dimension", "--set '{\"x\": <value>}'", "" (see note)
  std::string parameter;  // the service's name
  std::string shortFlag;  // "-a, -d"
  std::string type;
  bool required = false;
  nlohmann::json defaultValue;      // the flag's own default (negated for --no-audio); null: absent
  std::vector<std::string> values;  // enum elements in the %v form; empty: absent
  nlohmann::json aliases;           // `dimension` only: object of strings; null: absent
  nlohmann::json min;               // null: absent
  nlohmann::json max;               // null: absent
  std::string description;
  std::string note;                 // why no flag is given

  // {flag, parameter, short, type, required, default, values, aliases, min,
  // max, description, note}, empty members omitted (`flag`, `parameter` and
  // `type` always present).
  output::Json ToJSON() const;
};

cliFlag mapParameterToFlag(Runner r, const Parameter& p);

}  // namespace quorvel::catalog
