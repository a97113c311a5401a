// Completion values of the command tree (see choices.h).
#include "commands/choices.h"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <nlohmann/json.hpp>

#include "api/constants.h"
#include "catalog/catalog.h"
#include "catalog/parameters.h"
#include "config/config.h"
#include "history/history.h"
#include "util/fileio.h"
#include "util/format.h"
#include "util/localfile.h"
#include "util/strings.h"

namespace quorvel::commands {

namespace {

// The catalogue cache is written by this client and holds one JSON record;
// anything larger is not ours.
constexpr std::size_t kMaxCatalogueBytes = 16 << 20;

// At most n bytes of s, not cutting a UTF-8 sequence, with "..." when cut.
std::string shortened(const std::string& s, std::size_t n) {
  // This return also keeps s[n] in range for the loop, which looks at the first byte to be dropped
  // and steps back while it is a continuation byte. With n = 40 and a three-byte character in
  // bytes 39 to 41, n becomes 39 and the whole character is left out.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  // The dots come on top of n, so a limit of 40 can give 43 bytes.
  return s.substr(0, n) + "...";
}

// The models of the cached catalogue of the client's service; nothing when
// none was cached or the file is not a catalogue.
std::vector<catalog::modelData> cachedModels(const Factory& f) {
  const std::string path = catalog::modelCachePath(f.Paths(), f.NewClient().BaseURL(), api::kModelsPath);
  if (path.empty()) return {};
  // A stale cache still names the models: completion offers them rather
  // than nothing, and never fetches.
  util::LocalFile file = util::OpenRegularFile(path, O_RDONLY);
  // Failures in this function end in an empty list without a message, since there is nowhere
  // useful to show one during completion.
  if (file.err) return {};
  auto bytes = util::ReadAll(file.fd.get(), path, kMaxCatalogueBytes);
  if (!bytes.ok()) return {};
  nlohmann::json doc = nlohmann::json::parse(bytes.value, nullptr, false);
  catalog::modelsAPIResponse resp;
  // Parsing ran with exceptions off, so malformed text arrives as a discarded value. It has to be
  // tested first, before the decoder looks into it.
  if (doc.is_discarded() || catalog::decodeModelsResponse(doc, resp)) return {};
  return std::move(resp.data);
}

// A kind other than the two names, "" included, filters nothing.
bool isKind(const catalog::modelData& m, const std::string& kind) {
  if (kind == "image") return catalog::isImageModel(m);
  if (kind == "video") return catalog::isVideoModel(m);
  return true;
}

// The schema of one parameter of the model a generation would use, as the
// cache knows it (see completeModelParameter); nothing when it does not.
std::optional<catalog::Parameter> cachedParameter(const std::vector<catalog::modelData>& models,
                                                  const cli::Command& cmd, const std::string& kind,
                                                  const std::string& parameter) {
  // An empty --model counts as none and falls through to the defaults below.
  std::string key = cmd.Changed("model") ? cmd.GetString("model") : "";
  if (key.empty()) {
    // The first default of the right kind in catalogue order wins; a default of the other kind is
    // passed over.
    for (const auto& m : models) {
      if (m.is_default && isKind(m, kind)) {
        key = m.model_key;
        break;
      }
    }
  }
  // Any kind but "video" ends up with the image model here.
  if (key.empty()) key = kind == "video" ? catalog::kDefaultVideoModel : catalog::kDefaultImageModel;
  // The key is matched exactly and without regard to kind. A key that the cache lacks gives
  // nullopt, not the schema of some other model, whose values might not apply.
  for (const auto& m : models) {
    if (m.model_key != key) continue;
    const catalog::ParameterSchema schema(m.parameters);
    // The parameter is returned by copy because schema is local to this pass of the loop, and a
    // pointer obtained from it must not outlive it.
    if (const catalog::Parameter* p = schema.find(parameter)) return *p;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Like the tables below, this is built on the first call and then stays in place, so callers may
// keep the reference.
const Choices& mediaTypeChoices() {
  static const Choices c{{"image", "Images"}, {"video", "Videos"}};
  return c;
}

const Choices& jobStatusChoices() {
  static const Choices c{{"pending", "Waiting to start"},
                         {"running", "Being generated"},
                         {"succeeded", "Finished with an asset"},
                         {"failed", "Ended with an error"}};
  return c;
}

const Choices& safetyFilterChoices() {
  static const Choices c{
      {"block_none", "Block nothing"}, {"block_some", "Block some content"}, {"block_most", "Block most content"}};
  return c;
}

const Choices& personGenerationChoices() {
  static const Choices c{{"allow_adult", "Allow adults only"}, {"block_all", "Allow no people"}};
  return c;
}

const Choices& imageAspectChoices() {
  static const Choices c{{"1:1", "Square"}, {"16:9", "Landscape"}, {"9:16", "Portrait"}};
  return c;
}

const Choices& videoAspectChoices() {
  static const Choices c{{"16:9", "Landscape"}, {"9:16", "Portrait"}};
  return c;
}

// Only the value counts, not the description: "image" is a choice of mediaTypeChoices, "Images" is
// not.
bool isChoice(const Choices& choices, const std::string& value) {
  return std::any_of(choices.begin(), choices.end(), [&](const cli::Candidate& c) { return c.value == value; });
}

std::string choiceList(const Choices& choices) {
  std::vector<std::string> values;
  for (const auto& c : choices) values.push_back(c.value);
  return util::Join(values, ", ");
}

// The completer holds f by reference, so f must outlive it, as with the other completers below.
// The cache is read when completion runs, not when the command tree is built.
cli::CompleteFunc completeModelKeys(const Factory& f, std::string kind) {
  return [&f, kind = std::move(kind)](const cli::Command&, const std::vector<std::string>&) {
    Choices out;
    for (const auto& m : cachedModels(f)) {
      if (isKind(m, kind)) out.push_back({m.model_key, m.name});
    }
    return out;
  };
}

cli::CompleteFunc completeModelParameter(const Factory& f, std::string kind, std::string parameter) {
  return [&f, kind = std::move(kind), parameter = std::move(parameter)](const cli::Command& cmd,
                                                                         const std::vector<std::string>&) {
    Choices out;
    const auto models = cachedModels(f);
    const auto schema = cachedParameter(models, cmd, kind, parameter);
    // A parameter that is known but lists no enum values also ends here, with nothing to offer.
    if (!schema || !schema->enumValues) return out;
    for (const auto& v : *schema->enumValues) {
      // Booleans, nulls and nested values are skipped.
      if (!v.is_string() && !v.is_number()) continue;
      // The default is compared as a JSON value, before formatting. With the values 5 and 10 and a
      // default of 5, "5" is described as "default" and "10" has an empty description.
      out.push_back({util::FormatValue(v), schema->defaultValue && *schema->defaultValue == v ? "default" : ""});
    }
    return out;
  };
}

// fallback is captured by reference, so it has to live as long as the completer. The static tables
// above do; a temporary would leave the reference dangling.
cli::CompleteFunc completeModelAspects(const Factory& f, std::string kind, const Choices& fallback) {
  return [&f, kind = std::move(kind), &fallback](const cli::Command& cmd, const std::vector<std::string>&) {
    const auto models = cachedModels(f);
    const auto schema = cachedParameter(models, cmd, kind, "dimension");
    // The fixed choices also serve a cached model whose "dimension" parameter has no aliases.
    if (!schema || schema->aliases.empty()) return fallback;
    Choices out;
    for (const auto& [aspect, size] : schema->aliases) out.push_back({aspect, size});
    return out;
  };
}

cli::CompleteFunc completeJobIDs(const Factory& f) {
  return [&f](const cli::Command&, const std::vector<std::string>&) {
    Choices out;
    auto ws = f.Workspace("");
    // Without a workspace there is no history to look in, so the list stays empty and no error is
    // raised.
    if (!ws.ok()) return out;
    auto entries = history::Load(f.Paths(), ws.value);
    if (!entries.ok()) return out;
    // Walking backwards puts the last entry of the loaded history first.
    for (auto it = entries.value.rbegin(); it != entries.value.rend(); ++it) {
      std::string desc = it->type + " " + it->status;
      // An entry without a prompt keeps just its type and status, with no trailing colon.
      if (!it->prompt.empty()) desc += ": " + shortened(it->prompt, 40);
      out.push_back({it->id, desc});
    }
    return out;
  };
}

cli::CompleteFunc completeEnvNames(const Factory& f, bool deletableOnly) {
  return [&f, deletableOnly](const cli::Command&, const std::vector<std::string>&) {
    Choices out;
    auto cfg = config::Load(f.vars);
    if (!cfg.ok()) return out;
    // This has to run before the loop, which dereferences environments without checking that it is
    // set.
    cfg.value.EnsureEnvironments();
    for (const auto& [name, env] : *cfg.value.environments) {
      // The predefined names are dropped only on request, so other uses still list them.
      if (deletableOnly && (name == config::kLocalEnv || name == config::kProdEnv)) continue;
      out.push_back({name, env.api_base_url});
    }
    return out;
  };
}

}  // namespace quorvel::commands
