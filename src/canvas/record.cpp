/*
 * Fetches a canvas record, decodes it member by member, and extracts the objects from its
 * document. fetchCanvas passes the parsed answer to decodeCanvasAPIResponse, where the first error
 * stops the decoding and is returned in place of the partly filled record. canvasObjectMaps then
 * works on the content of a decoded record and reports no errors.
 */
#include "canvas/record.h"

#include <utility>
#include <vector>

#include "api/constants.h"
#include "util/jsonread.h"

namespace quorvel::canvas {

Error canvasTooDeepError() {
  return Error("invalid canvas answer: nested more than " + std::to_string(kMaxCanvasDepth) + " levels deep");
}

Result<canvasAPIResponse> decodeCanvasAPIResponse(const nlohmann::json& answer) {
  if (jsonread::ValueNestedDeeperThan(answer, kMaxCanvasDepth)) return canvasTooDeepError();
  const char* where = "canvasAPIResponse";
  canvasAPIResponse c;
  Error err = jsonread::Object(answer, where);
  // An answer that is not an object but raised no error skips all members and decodes to an empty
  // record.
  if (!err && answer.is_object()) {
    if (!err) err = jsonread::String(answer, "id", c.id, where);
    if (!err) err = jsonread::String(answer, "workspace_id", c.workspace_id, where);
    if (!err) err = jsonread::String(answer, "user_id", c.user_id, where);
    if (!err) err = jsonread::String(answer, "name", c.name, where);
    if (!err) err = jsonread::String(answer, "description", c.description, where);
    if (!err) {
      auto content = jsonread::ObjectMember(answer, "content", where);
      err = content.err;
      // A deep copy, so the record stays valid after `answer` is gone, as it is once fetchCanvas
      // returns.
      if (content.value) c.content = *content.value;
    }
    if (!err) err = jsonread::String(answer, "created_at", c.created_at, where);
    if (!err) err = jsonread::String(answer, "updated_at", c.updated_at, where);
    if (!err) {
      auto assetURLs = jsonread::ObjectMember(answer, "asset_urls", where);
      err = assetURLs.err;
      if (assetURLs.value) {
        // Filled on the side and moved in only when both tables decode. Without an `asset_urls`
        // object the optional stays unset, which differs from a record with two empty tables.
        canvasAssetURLs urls;
        const char* sub = "canvasAssetURLs";
        err = jsonread::StringMap(*assetURLs.value, "files", urls.files, sub);
        if (!err) err = jsonread::StringMap(*assetURLs.value, "multimedia", urls.multimedia, sub);
        if (!err) c.asset_urls = std::move(urls);
      }
    }
  }
  if (err) return err;
  return c;
}

Result<canvasAPIResponse> fetchCanvas(const api::Context& ctx, const api::Client& client,
                                      const std::string& workspaceID, const std::string& canvasID) {
  nlohmann::json answer;
  if (Error err = client.Get(ctx, api::CanvasPath(workspaceID, canvasID), &answer)) return err;
  return decodeCanvasAPIResponse(answer);
}

std::vector<nlohmann::json> canvasObjectMaps(const nlohmann::json& content) {
  std::vector<nlohmann::json> objects;
  if (!content.is_object()) return objects;
  auto it = content.find("objects");
  if (it == content.end() || !it->is_array()) return objects;
  for (const auto& o : *it) {
    // Objects are copied, so a caller can edit the list without touching `content`.
    if (o.is_object()) objects.push_back(o);
  }
  return objects;
}

}  // namespace quorvel::canvas
