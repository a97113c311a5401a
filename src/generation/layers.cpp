/*
 * Shapes the input of a layer job, saves its assets as numbered files and builds the record to
 * print. putLayersInput fills in the request keys; DownloadLayers later turns the job's assets
 * into layersFile entries, which layersResult formats as JSON. The functions share no state, so
 * what passes between the steps is in their arguments and results.
 */
#include "generation/layers.h"

#include <algorithm>

#include "generation/download.h"
#include "util/path.h"
#include "util/strings.h"

namespace quorvel::generation {

int64_t clampLayerCount(int64_t count) { return std::clamp(count, kMinLayerCount, kMaxLayerCount); }

void putLayersInput(nlohmann::json& input, int64_t count, std::string_view prompt) {
  input["num_outputs"] = clampLayerCount(count);
  std::string_view caption = util::TrimSpace(prompt);
  if (!caption.empty()) input["prompt"] = std::string(caption);
}

std::string layerFilePath(std::string_view dir, int position) {
  std::string_view d = util::TrimSpace(dir);
  if (d.empty()) d = ".";
  return util::JoinPath(d, "layer_" + std::to_string(position) + ".png");
}

std::string layerAssetSource(const Asset& a) { return a.asset_url.empty() ? a.asset_path : a.asset_url; }

output::Json layersResult(const std::string& jobID, const std::vector<layersFile>& files) {
  output::Json r = output::Json::object();
  r["success"] = true;
  r["job_id"] = jobID;
  r["model"] = kLayersModel;
  r["layer_count"] = files.size();
  output::Json list = output::Json::array();
  for (const auto& f : files) {
    output::Json item = output::Json::object();
    item["layer"] = f.layer;
    item["file"] = f.file;
    item["size_bytes"] = f.size_bytes;
    list.push_back(std::move(item));
  }
  r["files"] = std::move(list);
  return r;
}

Result<std::vector<layersFile>> DownloadLayers(const api::Context& ctx, api::Client& client, std::string_view dir,
                                               const std::vector<Asset>& assets) {
  std::vector<layersFile> files;
  for (size_t i = 0; i < assets.size(); i++) {
    // The number is taken before the skip below, so an asset without an address leaves a gap. With
    // three assets of which the second has none, the files are layer_1.png and layer_3.png, and
    // layersResult reports a layer_count of 2.
    const int position = static_cast<int>(i) + 1;
    std::string source = layerAssetSource(assets[i]);
    if (source.empty()) continue;
    DownloadOptions opts;
    opts.Overwrite = true;
    Result<DownloadResult> r = DownloadAssetWithInfoOptions(ctx, client, source, layerFilePath(dir, position), opts);
    if (!r.ok()) return r.err.Wrap("failed to download layer " + std::to_string(position));
    files.push_back({position, r.value.Path, r.value.SizeBytes});
  }
  return files;
}

}  // namespace quorvel::generation
