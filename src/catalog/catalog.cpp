/*
 * Turns the service's model answers into typed records, keeps them in a disk cache and answers
 * questions about a model's abilities. A cached lookup first tries the file for its base URL and
 * path; on a miss or a refresh it requests the answer, decodes it and writes the record back. The
 * same decoders read both network answers and cache files, so the encoders must produce what the
 * decoders accept. Nesting depth is checked before any recursive work on a value. Cache trouble
 * counts as a miss and does not fail the caller.
 */
#include "catalog/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "api/client.h"
#include "api/constants.h"
#include "api/transport.h"
#include "output/output.h"
#include "util/fileio.h"
#include "util/jsonread.h"
#include "util/localfile.h"
#include "util/quote.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace quorvel::catalog {

// ---------------------------------------------------------------------------
// Decoding and encoding

namespace {

// Every number of a generic value becomes a double, as the schema readers
// expect (integers of more than 53 bits lose precision, as documented).
void numbersToDoubles(nlohmann::json& v) {
  // is_number_integer holds for signed and unsigned storage alike, so the unsigned case is split
  // off: 18446744073709551615 read as int64_t would turn negative. Numbers that are already
  // floating point match neither branch and stay as they are.
  if (v.is_number_integer()) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
  } else if (v.is_structured()) {
    // Iterating an object yields its values, so one loop serves arrays and objects. The recursion
    // has no limit of its own and relies on tooDeep having passed the enclosing answer.
    for (auto& child : v) numbersToDoubles(child);
  }
}

// An empty Error means the depth is acceptable. Both response decoders call this first, because
// copying and converting a model's parameters recurse with the nesting.
Error tooDeep(const nlohmann::json& answer) {
  if (!jsonread::ValueNestedDeeperThan(answer, kMaxCatalogueDepth)) return {};
  return Error("invalid catalogue answer: nested more than " + std::to_string(kMaxCatalogueDepth) + " levels deep");
}

}  // namespace

Error decodeModelData(const nlohmann::json& j, modelData& out) {
  constexpr const char* kWhere = "modelData";
  // Clearing first matters because cachedRequest may decode twice into one record: a cache file
  // that fails halfway leaves members filled, and they must not mix with the network answer.
  out = modelData{};
  if (Error e = jsonread::Object(j, kWhere)) return e;
  // The first pair fixes the element type, a key with a pointer to its string member, and the
  // remaining braces convert to it. Decoding stops at the first member of the wrong type, leaving
  // the earlier ones filled, so the record is usable only on success.
  for (auto [key, member] : {std::pair{"model_key", &out.model_key},
                             {"slug", &out.slug},
                             {"name", &out.name},
                             {"description", &out.description},
                             {"company_name", &out.company_name},
                             {"company_slug", &out.company_slug}}) {
    if (Error e = jsonread::String(j, key, *member, kWhere)) return e;
  }
  if (Error e = jsonread::StringList(j, "capabilities", out.capabilities, kWhere)) return e;
  if (Error e = jsonread::Bool(j, "supports_reference_images", out.supports_reference_images, kWhere)) return e;
  if (Error e = jsonread::Int(j, "max_input_images", out.max_input_images, kWhere)) return e;
  auto parameters = jsonread::ObjectMember(j, "parameters", kWhere);
  if (!parameters.ok()) return parameters.err;
  // Without a parameters object the member stays JSON null, which getModelInfo later tests to
  // report that the model has none.
  if (parameters.value) {
    out.parameters = *parameters.value;
    // The conversion works on the record's own copy, as the answer itself is const.
    numbersToDoubles(out.parameters);
  }
  return jsonread::Bool(j, "is_default", out.is_default, kWhere);
}

Error decodeModelsResponse(const nlohmann::json& j, modelsAPIResponse& out) {
  constexpr const char* kWhere = "modelsAPIResponse";
  out = modelsAPIResponse{};
  if (Error e = tooDeep(j)) return e;
  if (Error e = jsonread::Object(j, kWhere)) return e;
  auto data = jsonread::ArrayMember(j, "data", kWhere);
  if (!data.ok()) return data.err;
  // An answer without a list is a success with no models, not an error.
  if (!data.value) return {};
  out.data.reserve(data.value->size());
  for (const auto& m : *data.value) {
    // The element is added first and decoded in place, which avoids copying its parameters again.
    // One malformed model fails the whole list.
    out.data.emplace_back();
    if (Error e = decodeModelData(m, out.data.back())) return e;
  }
  return {};
}

Error decodeModelResponse(const nlohmann::json& j, modelAPIResponse& out) {
  out = modelAPIResponse{};
  if (Error e = tooDeep(j)) return e;
  if (Error e = jsonread::Object(j, "modelAPIResponse")) return e;
  // A value that passed the check above without being an object leaves the empty record and counts
  // as success, as does an object without "data".
  if (!j.is_object()) return {};
  auto it = j.find("data");
  if (it == j.end()) return {};
  return decodeModelData(*it, out.data);
}

// The keys must match those decodeModelData reads, since this output becomes the cache file. A new
// member has to be added in both places, or it would be present after a request and lost after a
// cache hit.
output::Json encodeModelData(const modelData& m) {
  output::Json j = output::Json::object();
  j["model_key"] = m.model_key;
  j["slug"] = m.slug;
  j["name"] = m.name;
  j["description"] = m.description;
  j["company_name"] = m.company_name;
  j["company_slug"] = m.company_slug;
  j["capabilities"] = m.capabilities;
  // Null keeps "not stated" apart from false. Writing false here would make
  // modelSupportsImageReferences refuse a cached model that it would otherwise judge by
  // capabilities and parameter names.
  j["supports_reference_images"] =
      m.supports_reference_images ? output::Json(*m.supports_reference_images) : output::Json(nullptr);
  j["max_input_images"] = m.max_input_images;
  j["parameters"] = output::FromGeneric(m.parameters);
  j["is_default"] = m.is_default;
  return j;
}

// The "data" wrapper is repeated so that decodeModelsResponse can read the cache file just as it
// reads the service's answer.
output::Json encodeModelsResponse(const modelsAPIResponse& r) {
  output::Json data = output::Json::array();
  for (const auto& m : r.data) data.push_back(encodeModelData(m));
  output::Json j = output::Json::object();
  j["data"] = std::move(data);
  return j;
}

output::Json encodeModelResponse(const modelAPIResponse& r) {
  output::Json j = output::Json::object();
  j["data"] = encodeModelData(r.data);
  return j;
}

// ---------------------------------------------------------------------------
// Capabilities and the reference-image rule

namespace {

bool anyCapabilityIn(const modelData& m, Capabilities set) {
  for (const auto& c : m.capabilities) {
    if (std::find(set.begin(), set.end(), c) != set.end()) return true;
  }
  return false;
}

// This differs from imageModelCapabilities: "text_to_image", "image_upscale" and
// "background_removal" do not imply references, while "character_consistency" appears only here.
constexpr std::string_view referenceCapabilities[] = {
    "image_mix", "image_erase", "image_inpaint", "image_outpaint", "image_style_transfer", "character_consistency"};

// These are compared with the keys of the parameters object; the presence of a key is enough,
// whatever its schema says.
const char* const referenceParameterNames[] = {"images_base64", "image_urls", "input_images", "reference_images",
                                               "mask"};

}  // namespace

// The two sets share no entry, but a model may list capabilities from both, so isImageModel and
// isVideoModel can both be true for it.
bool isImageModel(const modelData& m) { return anyCapabilityIn(m, imageModelCapabilities); }
bool isVideoModel(const modelData& m) { return anyCapabilityIn(m, videoModelCapabilities); }

bool hasAnyCapability(const modelData& m, std::initializer_list<std::string_view> caps) {
  for (const auto& c : m.capabilities) {
    for (std::string_view want : caps) {
      if (c == want) return true;
    }
  }
  return false;
}

// The order decides: a stated false wins even when the model lists "image_mix", and the inference
// below runs only when the service said nothing.
bool modelSupportsImageReferences(const modelData& m) {
  if (m.supports_reference_images) return *m.supports_reference_images;
  if (anyCapabilityIn(m, referenceCapabilities)) return true;
  if (m.parameters.is_object()) {
    for (const char* name : referenceParameterNames) {
      if (m.parameters.contains(name)) return true;
    }
  }
  return false;
}

// For example, "Video_Upscale" counts here after lower-casing, but not in isVideoModel, which
// compares exact names.
bool looksLikeVideoModel(const modelData& m) {
  for (const auto& c : m.capabilities) {
    if (util::Contains(util::ToLower(c), "video")) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The disk cache

namespace {

constexpr int64_t kCacheMaxAgeSeconds = 24 * 60 * 60;

}  // namespace

bool cacheIsFresh(const timespec& mtime, const timespec& now) {
  // age = now - mtime, compared with 24 hours without losing nanoseconds.
  int64_t secs = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(mtime.tv_sec);
  // With now 100000.2 s and mtime 13600.5 s the raw parts are 86400 s and -300000000 ns; borrowing
  // a second gives 86399 s and 700000000 ns, which is fresh. Without the borrow the second count
  // alone would put this file at the limit.
  int64_t nanos = static_cast<int64_t>(now.tv_nsec) - static_cast<int64_t>(mtime.tv_nsec);
  if (nanos < 0) {
    secs -= 1;
    nanos += 1000000000;
  }
  // At 86400 s a single extra nanosecond makes the file stale. A future mtime gives negative
  // seconds and passes the first test.
  return secs < kCacheMaxAgeSeconds || (secs == kCacheMaxAgeSeconds && nanos == 0);
}

// The newline keeps base URL and path apart in the digest, so "a" with "bc" and "ab" with "c" get
// different files. Reading and writing both come through here and therefore agree on the name.
std::string modelCachePath(const config::Paths& paths, const std::string& baseURL, const std::string& path) {
  std::string base = paths.CacheBaseDir();
  if (base.empty()) return "";
  // Without a digest there is no cache file name: the cache is skipped.
  auto key = util::SHA256Hex(baseURL + "\n" + path);
  if (!key.ok()) return "";
  return base + "/" + config::kCacheAppDirName + "/" + config::kModelCacheDirName + "/" + key.value + ".json";
}

std::optional<std::string> readModelCache(const config::Paths& paths, const std::string& baseURL,
                                          const std::string& path, std::chrono::system_clock::time_point now) {
  std::string file = modelCachePath(paths, baseURL, path);
  if (file.empty()) return std::nullopt;
  // Only a regular file of our own naming counts: a FIFO there would block
  // the open or the read, a link may point anywhere. Either is a miss.
  util::LocalFile local = util::OpenRegularFile(file, O_RDONLY | O_NOFOLLOW);
  if (!local.fd) return std::nullopt;
  struct stat st;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const timespec nowSpec{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  // The age is taken from the open descriptor, not the path, so it belongs to the very bytes read
  // below even if another run renames a new file into place meanwhile.
  if (::fstat(local.fd.get(), &st) != 0 || !cacheIsFresh(st.st_mtim, nowSpec)) return std::nullopt;
  auto bytes = util::ReadAll(local.fd.get(), file, util::kNoSizeLimit);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes.value);
}

void writeModelCache(const config::Paths& paths, const std::string& baseURL, const std::string& path,
                     const std::string& bytes) {
  std::string file = modelCachePath(paths, baseURL, path);
  if (file.empty()) return;
  // The directory is everything before the last slash. If it cannot be created, the write is
  // dropped silently.
  if (util::MkdirAll(file.substr(0, file.find_last_of('/')), 0700)) return;
  // Best effort: a cache that cannot be written is refreshed by the next run.
  // Not flushed to disk: a cut-short file after a crash fails to decode and
  // counts as a miss.
  (void)util::ReplaceFile(file, bytes, {.keepModeAndOwner = false, .followSymlink = false, .sync = false});
}

// ---------------------------------------------------------------------------
// Catalogue requests

namespace {

// One catalogue request through the cache. decode fills the caller's record
// from a JSON value; encode gives the record back for the cache file.
template <class Record, class Decode, class Encode>
Error cachedRequest(const api::Context& ctx, const api::Client& client, const std::string& path, Record& out,
                    bool refresh, Decode decode, Encode encode) {
  const std::string baseURL = client.BaseURL();
  const config::Paths paths = client.Paths();
  if (!refresh) {
    if (auto bytes = readModelCache(paths, baseURL, path, client.Now())) {
      // With exceptions off, malformed text yields a discarded value, for which is_object is
      // false, so a truncated file falls through to the request.
      nlohmann::json cached = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
      // Only a record that we wrote (an object) counts as a hit.
      if (cached.is_object() && !decode(cached, out)) return {};
    }
  }
  nlohmann::json answer;
  // A failed request is returned even if an expired cache file exists; old data is not used as a
  // substitute.
  if (Error e = client.Get(ctx, path, &answer)) return e;
  // Decoding comes before the write, so an answer that cannot be decoded never reaches the cache.
  if (Error e = decode(answer, out)) return e;
  // The cache is best effort: a record the writer refuses (nested too deeply)
  // is simply not cached, and the command goes on with the answer it has.
  std::string bytes;
  // What gets cached is the decoded record, not the raw answer, so model keys outside the declared
  // ones are dropped, while parameters are kept whole.
  try {
    bytes = output::EncodeJSON(encode(out), /*indent=*/false);
  } catch (const output::EncodeError&) {
    return {};
  }
  writeModelCache(paths, baseURL, path, bytes);
  return {};
}

}  // namespace

// The record type selects the overload and with it the decoder and encoder, so the path must be
// one that answers with that shape.
Error getCachedModelJSON(const api::Context& ctx, const api::Client& client, const std::string& path,
                         modelsAPIResponse& out, bool refresh) {
  return cachedRequest(ctx, client, path, out, refresh, decodeModelsResponse, encodeModelsResponse);
}

Error getCachedModelJSON(const api::Context& ctx, const api::Client& client, const std::string& path,
                         modelAPIResponse& out, bool refresh) {
  return cachedRequest(ctx, client, path, out, refresh, decodeModelResponse, encodeModelResponse);
}

Result<std::vector<modelData>> getModels(const api::Context& ctx, const api::Client& client, bool refresh) {
  modelsAPIResponse resp;
  if (Error e = getCachedModelJSON(ctx, client, api::kModelsPath, resp, refresh)) return e;
  return std::move(resp.data);
}

Result<modelAPIResponse> getModel(const api::Context& ctx, const api::Client& client, const std::string& modelKey,
                                  bool refresh) {
  modelAPIResponse resp;
  if (Error e = getCachedModelJSON(ctx, client, api::ModelPath(modelKey), resp, refresh)) return e;
  return resp;
}

std::optional<nlohmann::json> getModelInfo(const api::Context& ctx, const api::Client& client,
                                           const std::string& modelKey) {
  nlohmann::json answer;
  if (client.Get(ctx, api::ModelPath(modelKey), &answer)) return std::nullopt;
  modelAPIResponse resp;
  // Only null parameters count as none; an empty object is returned as a value.
  if (decodeModelResponse(answer, resp) || resp.data.parameters.is_null()) return std::nullopt;
  return std::move(resp.data.parameters);
}

Result<modelData> ValidateModelInfo(const api::Context& ctx, const api::Client& client, const std::string& modelKey) {
  // A fresh cache file can satisfy this check, so a key may validate without the service being
  // contacted.
  auto resp = getModel(ctx, client, modelKey, /*refresh=*/false);
  // A service that cannot be reached says nothing about the model.
  if (!resp.ok() && api::IsTransportFailure(resp.err)) return resp.err;
  // Every other failure, an undecodable answer included, gets this one message.
  if (!resp.ok()) return Error("model " + util::Quote(modelKey) + " not found");
  return std::move(resp.value.data);
}

std::string resolveServerDefaultModel(const api::Context& ctx, const api::Client& client, const std::string& mediaType,
                                      const std::string& fallback) {
  // The span only views the constant arrays in the header, so assigning it copies no names.
  Capabilities caps;
  if (mediaType == "image")
    caps = imageModelCapabilities;
  else if (mediaType == "video")
    caps = videoModelCapabilities;
  else
    return fallback;
  modelsAPIResponse resp;
  if (getCachedModelJSON(ctx, client, api::kModelsPath, resp, /*refresh=*/false)) return fallback;
  for (const auto& m : resp.data) {
    // Both conditions must hold: when "image" is asked for, a default model with only video
    // capabilities is passed over and the search goes on.
    if (m.is_default && anyCapabilityIn(m, caps)) return m.model_key;
  }
  return fallback;
}

}  // namespace quorvel::catalog
