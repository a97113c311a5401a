// The canvas record as the service returns it, the one call that fetches
// it, and the objects of its document.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/context.h"
#include "output/json.h"
#include "util/error.h"

namespace quorvel::canvas {

// Download URLs of a canvas's assets.
struct canvasAssetURLs {
  std::map<std::string, std::string> files;       // by asset ID
  std::map<std::string, std::string> multimedia;  // by "<workspace ID>/<file name>"
};

// A canvas as the service returns it.
struct canvasAPIResponse {
  std::string id;
  std::string workspace_id;
  std::string user_id;
  std::string name;
  std::string description;
  nlohmann::json content;  // the canvas document (object), null when absent
  std::string created_at;
  std::string updated_at;
  std::optional<canvasAssetURLs> asset_urls;
};

// Most levels of arrays and objects a canvas answer may nest: the JSON
// writer's limit. Objects come from other editors and can nest without bound,
// while copying, comparing and writing a value recurse once per level, so an
// answer nested deeper is refused whole before anything of it is copied; one
// within the limit can be edited and written back (the write body nests its
// objects less deeply than the answer does).
inline constexpr int kMaxCanvasDepth = output::kMaxDepth;

// The error of an answer nested deeper than kMaxCanvasDepth.
Error canvasTooDeepError();

// Decodes a canvas answer: unknown keys ignored, null leaves a member empty,
// a value of the wrong JSON type fails, and so does an answer nested deeper
// than kMaxCanvasDepth (canvasTooDeepError).
Result<canvasAPIResponse> decodeCanvasAPIResponse(const nlohmann::json& answer);

// GET /workspaces/{workspace}/canvas/{canvas}; errors of the client unchanged.
Result<canvasAPIResponse> fetchCanvas(const api::Context& ctx, const api::Client& client,
                                      const std::string& workspaceID, const std::string& canvasID);

// The canvas objects of a document in stacking order (first at the bottom):
// the elements of `objects` that are JSON objects. Empty when `objects` is
// absent or not an array.
std::vector<nlohmann::json> canvasObjectMaps(const nlohmann::json& content);

}  // namespace quorvel::canvas
