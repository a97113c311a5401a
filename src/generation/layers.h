// Layer decomposition: one picture split by the service's layer model into
// separate transparent layers, each saved as its own PNG file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "generation/job.h"
#include "output/json.h"
#include "util/error.h"

namespace quorvel::api {
class Client;
struct Context;
}  // namespace quorvel::api

namespace quorvel::generation {

inline constexpr const char* kLayersModel = "qwen-image-layered";
inline constexpr int64_t kDefaultLayerCount = 6;
inline constexpr int64_t kMinLayerCount = 2;
inline constexpr int64_t kMaxLayerCount = 10;

// The number of layers to ask for: count clamped to 2..10.
int64_t clampLayerCount(int64_t count);

// Adds the layer keys to a generation input: `num_outputs` (the clamped
// count) and `prompt` (the caption trimmed; no key when nothing is left).
void putLayersInput(nlohmann::json& input, int64_t count, std::string_view prompt);

// Where layer `position` (1-based) goes: dir (trimmed, "." when blank)
// joined with "layer_<position>.png" and cleaned, so the default directory
// gives a bare file name.
std::string layerFilePath(std::string_view dir, int position);

// The address an asset is fetched from: its asset_url, else its asset_path;
// empty when it has neither (the asset is skipped).
std::string layerAssetSource(const Asset& a);

// One layer written to disk.
struct layersFile {
  int layer = 0;           // position of the asset among all the job's assets, from 1
  std::string file;        // the path written
  int64_t size_bytes = 0;  // size after writing
};

// The printed record: success, job_id, model, layer_count, files (an empty
// array when nothing was written).
output::Json layersResult(const std::string& jobID, const std::vector<layersFile>& files);

// Downloads every asset that has an address to layerFilePath(dir, position),
// in asset order, replacing existing files and creating dir when missing;
// positions count all assets, skipped ones included. Each file is whole or
// absent. The first failure stops with "failed to download layer <n>:
// <cause>"; layers written before it stay.
Result<std::vector<layersFile>> DownloadLayers(const api::Context& ctx, api::Client& client, std::string_view dir,
                                               const std::vector<Asset>& assets);

}  // namespace quorvel::generation
