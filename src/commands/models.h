// The model listing commands (`models list`, `models info`, `models params`,
// `image models`, `video models`): their options, run functions and
// builders, and the text and rows they print, which are checked without a
// service.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "cli/command.h"
#include "commands/factory.h"
#include "output/json.h"
#include "util/error.h"
#include "util/tabwriter.h"

namespace quorvel::commands {

using catalog::modelData;

struct modelsListOptions {
  Factory* f = nullptr;
  std::string type;  // "", "image" or "video"
  bool refresh = false;
  bool compact = false;
};

// `models info` and `models params`.
struct modelsInfoOptions {
  Factory* f = nullptr;
  std::string modelKey;
  bool refresh = false;
};

// `image models` and `video models`.
struct kindModelsOptions {
  Factory* f = nullptr;
  std::string kind;  // "image" or "video"
};

void modelsListRun(modelsListOptions& o);
void modelsInfoRun(modelsInfoOptions& o);
void modelsParamsRun(modelsInfoOptions& o);
void kindModelsRun(kindModelsOptions& o);

// The `models` group with its list, info and params subcommands.
std::unique_ptr<cli::Command> modelsCmd(Factory& f);
std::unique_ptr<cli::Command> modelsListCmd(Factory& f, RunFunc<modelsListOptions> runF = nullptr);
std::unique_ptr<cli::Command> modelsInfoCmd(Factory& f, RunFunc<modelsInfoOptions> runF = nullptr);
std::unique_ptr<cli::Command> modelsParamsCmd(Factory& f, RunFunc<modelsInfoOptions> runF = nullptr);
// `image models` and `video models` (under `image` and `video`).
std::unique_ptr<cli::Command> imageModelsCmd(Factory& f, RunFunc<kindModelsOptions> runF = nullptr);
std::unique_ptr<cli::Command> videoModelsCmd(Factory& f, RunFunc<kindModelsOptions> runF = nullptr);

// ---- The text and rows ----

// One row of `models list`.
struct modelListEntry {
  std::string key;
  std::string name;
  std::string provider;
  std::string description;
  std::vector<std::string> capabilities;
  bool supportsReferenceImages = false;
  int64_t maxInputImages = 0;
};

modelListEntry makeModelListEntry(const modelData& m);

// s when it has at most maxBytes bytes; otherwise its longest prefix of whole
// UTF-8 characters of at most maxBytes-3 bytes, followed by "...".
std::string truncateDescription(std::string_view s, std::size_t maxBytes);

// One entry of `models list` (full form: one tabbed line per field) and of
// `models list --compact` (one tabbed line per model).
void printModelEntry(util::TabWriter& w, const modelListEntry& e);
void printCompactModelEntry(util::TabWriter& w, const modelListEntry& e);

// The whole `models list` text for the given --type ("", "image" or "video",
// already checked): sections "image_models:" and "video_models:", sorted by
// the lower-cased "video" substring rule, aligned.
std::string formatModelList(const std::vector<modelData>& models, const std::string& type, bool compact);

// The `models info` text, ending with the usage lines when a command runs
// the model.
std::string formatModelInfo(const modelData& m);
// The usage line of `models info` (without its two leading blanks): the
// command that runs the model (catalog::runnerOf) with a flag for each
// parameter it has one for (a boolean flag without a value, the others with
// <value>), required parameters first, each group by name, and for `video`
// one --set object holding the rest. Nothing when no command runs the model.
std::optional<std::string> modelUsageLine(const modelData& m);

// The `data` of `image models` (isImageModel rows with reference support and
// input limit) or `video models` (isVideoModel rows): {"models": [...] | null}.
output::Json imageModelsResult(const std::vector<modelData>& models);
output::Json videoModelsResult(const std::vector<modelData>& models);

// The `data` of `models params`: {"model": typedKey, "flags": [...]}, one
// entry for each parameter of the schema in ascending name order, read for
// the command that runs the model (catalog::mapParameterToFlag).
output::Json modelParamsResult(const std::string& typedKey, const modelData& m);

}  // namespace quorvel::commands
