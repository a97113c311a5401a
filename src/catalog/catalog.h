// The model catalogue: the model record, the two catalogue requests with their
// 24-hour disk cache, the image/video capability sets, the reference-image
// rule, default-model choice and validation. The parameter schema is read
// through catalog/parameters.h.
//
// Callers (the `models` commands, `image models`/`video models`, and the
// `image`/`video` generation handlers) pass the API client they built.
// Everything here returns values; the commands classify failures
// (handleModelsError in commands/classify.h).
//
// Typical use by a generation handler:
//
//   auto ctx = api::Context::Background();
//   std::string key = o.modelGiven ? o.model
//                     : resolveServerDefaultModel(ctx, client, "image", kDefaultImageModel);
//   Result<modelData> m = ValidateModelInfo(ctx, client, key);  // cached, 24 h
//   if (!m.ok()) output::FailValidation(m.err.text());          // "model \"x\" not found"
//   if (!hasAnyCapability(m.value, {"text_to_image", "image_mix"})) ...
//   if (refs && !modelSupportsImageReferences(m.value)) ...
//   ParameterSchema params(getModelInfo(ctx, client, key));  // uncached; parameters.h
//   const Parameter* dim = params.find("dimension");
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <chrono>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "output/json.h"
#include "util/error.h"

namespace quorvel::api {
class Client;
struct Context;
}  // namespace quorvel::api

namespace quorvel::catalog {

// ---------------------------------------------------------------------------
// Records

// One model as the service describes it.
struct modelData {
  std::string model_key;
  std::string slug;
  std::string name;
  std::string description;
  std::string company_name;
  std::string company_slug;
  std::vector<std::string> capabilities;
  std::optional<bool> supports_reference_images;  // absent: the service does not say
  int64_t max_input_images = 0;                   // 0: no stated limit
  // Parameter name to schema: a JSON object, or null when the model has none.
  // Held generically so keys the program does not read survive the cache;
  // every number in it is a double.
  nlohmann::json parameters;
  bool is_default = false;
};

// GET /multimedia/models: {"data": [modelData...]}.
struct modelsAPIResponse {
  std::vector<modelData> data;
};

// GET /multimedia/models/{key}: {"data": modelData}.
struct modelAPIResponse {
  modelData data;
};

// Most levels of nesting in a catalogue answer or cache file. Copying a
// model's parameters, converting their numbers and writing them recurse once
// per level, so a deeper answer is refused whole before any of that; the
// commands print a record inside their envelope a few levels deeper than the
// answer held it, which stays below the writer's own limit.
inline constexpr int kMaxCatalogueDepth = output::kMaxInputDepth;

// Decoding is lenient about keys (undeclared ones are ignored, null leaves a
// member at its zero value) and strict about types: a member of the wrong
// JSON type fails the decode. The two answers nested deeper than
// kMaxCatalogueDepth fail with "invalid catalogue answer: nested more than
// %d levels deep"; decodeModelData is given a record of an answer so checked.
Error decodeModelData(const nlohmann::json& j, modelData& out);
Error decodeModelsResponse(const nlohmann::json& j, modelsAPIResponse& out);
Error decodeModelResponse(const nlohmann::json& j, modelAPIResponse& out);

// Records in their declared key order (the cache file and tests use these).
output::Json encodeModelData(const modelData& m);
output::Json encodeModelsResponse(const modelsAPIResponse& r);
output::Json encodeModelResponse(const modelAPIResponse& r);

// ---------------------------------------------------------------------------
// Capabilities and the reference-image rule

// Exact, case-sensitive members. Constant arrays rather than sets: nothing
// to build at start-up, and a model has only a few capabilities to look up.
using Capabilities = std::span<const std::string_view>;
inline constexpr std::string_view imageModelCapabilities[] = {
    "text_to_image",        "image_mix",   "image_inpaint",     "image_outpaint", "image_upscale",
    "image_style_transfer", "image_erase", "background_removal"};
inline constexpr std::string_view videoModelCapabilities[] = {"text_to_video", "image_to_video",
                                                              "image_audio_to_video", "video_lip_sync",
                                                              "video_editing"};

bool isImageModel(const modelData& m);  // some capability in imageModelCapabilities
bool isVideoModel(const modelData& m);  // some capability in videoModelCapabilities

// True when the model lists at least one of the given capabilities (exact).
bool hasAnyCapability(const modelData& m, std::initializer_list<std::string_view> caps);

// The stated supports_reference_images when present; otherwise true when a
// capability is a reference capability ("image_mix", "image_erase",
// "image_inpaint", "image_outpaint", "image_style_transfer",
// "character_consistency") or a parameter is named "images_base64",
// "image_urls", "input_images", "reference_images" or "mask".
bool modelSupportsImageReferences(const modelData& m);

// The kind shown by `models list` and `models info`: a model is a video model
// when some capability, lower-cased, contains "video" (a looser rule than
// isVideoModel).
bool looksLikeVideoModel(const modelData& m);

// ---------------------------------------------------------------------------
// Catalogue requests (through the API client, with the disk cache). Paths
// are api::kModelsPath and api::ModelPath(key).

// The built-in defaults used when the service names no default model.
inline constexpr const char* kDefaultImageModel = "gemini-3.1-flash-image-preview";
inline constexpr const char* kDefaultVideoModel = "veo-3.1-fast-generate-preview";

// GET path decoded into the record. Without refresh a fresh cache file for
// (client base URL, path) answers without any request. After a successful
// request the decoded record is written to the cache (failures ignored). A
// failed request or an undecodable answer returns its error unchanged.
Error getCachedModelJSON(const api::Context& ctx, const api::Client& client, const std::string& path,
                         modelsAPIResponse& out, bool refresh);
Error getCachedModelJSON(const api::Context& ctx, const api::Client& client, const std::string& path,
                         modelAPIResponse& out, bool refresh);

// The model list in the service's order.
Result<std::vector<modelData>> getModels(const api::Context& ctx, const api::Client& client, bool refresh);
// One model (cached).
Result<modelAPIResponse> getModel(const api::Context& ctx, const api::Client& client, const std::string& modelKey,
                                  bool refresh);
// One model's parameters, fetched without the cache; nothing on any failure
// or when the model has no parameters.
std::optional<nlohmann::json> getModelInfo(const api::Context& ctx, const api::Client& client,
                                           const std::string& modelKey);
// getModel without refresh; a failure becomes "model %q not found", except a
// failed connection, which is returned as it is (it says nothing of the model).
Result<modelData> ValidateModelInfo(const api::Context& ctx, const api::Client& client, const std::string& modelKey);
// The first model of the (cached) list marked is_default whose capabilities
// fit mediaType ("image" or "video"); otherwise, or when the list cannot be
// had, the fallback.
std::string resolveServerDefaultModel(const api::Context& ctx, const api::Client& client, const std::string& mediaType,
                                      const std::string& fallback);

// ---------------------------------------------------------------------------
// The disk cache

// $XDG_CACHE_HOME (when absolute), else $HOME/.cache, else $HOME/.quorvel/cache;
// then quorvel/models/<sha256 hex of baseURL "\n" path>.json. Empty when no
// base directory can be found or no digest can be taken (caching is then off).
std::string modelCachePath(const config::Paths& paths, const std::string& baseURL, const std::string& path);
// The file's bytes when it is fresh (modified at most 24 hours before `now`,
// or after it).
std::optional<std::string> readModelCache(const config::Paths& paths, const std::string& baseURL,
                                          const std::string& path, std::chrono::system_clock::time_point now);
// Fresh: mtime at most 24 hours before now (exactly 24 hours still counts),
// or in the future.
bool cacheIsFresh(const timespec& mtime, const timespec& now);
// Writes bytes to the cache file through a private temporary file and a
// rename; directories 0700, file 0600. Failures are silent.
void writeModelCache(const config::Paths& paths, const std::string& baseURL, const std::string& path,
                     const std::string& bytes);

}  // namespace quorvel::catalog
