#include "canvas/record.h"

#include "api/constants.h"
#include "generation/decode.h"

namespace quorvel::canvas {

namespace decode = generation::decode;

namespace {

Error decodeStringMap(const nlohmann::json& obj, const char* key, std::map<std::string, std::string>& out,
                      const char* where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Error(std::string("cannot decode ") + it->type_name() + " into " + where + "." + key);
  for (const auto& [k, v] : it->items()) {
    if (v.is_null()) {
      out[k] = "";
      continue;
    }
    if (!v.is_string()) {
      return Error(std::string("cannot decode ") + (v.is_number() ? "number" : v.type_name()) + " into " + where +
                   "." + key + " of type string");
    }
    out[k] = v.get<std::string>();
  }
  return {};
}

}  // namespace

Result<canvasAPIResponse> decodeCanvasAPIResponse(const nlohmann::json& answer) {
  const char* where = "canvasAPIResponse";
  canvasAPIResponse c;
  Error err = decode::Object(answer, where);
  if (!err && answer.is_object()) {
    if (!err) err = decode::String(answer, "id", c.id, where);
    if (!err) err = decode::String(answer, "workspace_id", c.workspace_id, where);
    if (!err) err = decode::String(answer, "user_id", c.user_id, where);
    if (!err) err = decode::String(answer, "name", c.name, where);
    if (!err) err = decode::String(answer, "description", c.description, where);
    if (!err) {
      auto it = answer.find("content");
      if (it != answer.end() && !it->is_null()) {
        if (!it->is_object()) err = Error(std::string("cannot decode ") + it->type_name() + " into " + where + ".content");
        else c.content = *it;
      }
    }
    if (!err) err = decode::String(answer, "created_at", c.created_at, where);
    if (!err) err = decode::String(answer, "updated_at", c.updated_at, where);
    if (!err) {
      auto it = answer.find("asset_urls");
      if (it != answer.end() && !it->is_null()) {
        canvasAssetURLs urls;
        const char* sub = "canvasAssetURLs";
        err = decode::Object(*it, (std::string(where) + ".asset_urls").c_str());
        if (!err) err = decodeStringMap(*it, "files", urls.files, sub);
        if (!err) err = decodeStringMap(*it, "multimedia", urls.multimedia, sub);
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
    if (o.is_object()) objects.push_back(o);
  }
  return objects;
}

}  // namespace quorvel::canvas
