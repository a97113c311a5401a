/*
 * Reduces canvas objects to flat summaries and writes them, with the canvas's own details, as
 * JSON. buildCanvasInspectResult reads the details, summarises the objects in document order and
 * finishes with orderRecentGenerations. That step stores positions in `objects`, not copies, and
 * ToJSON follows them without a range check. Whoever replaces or reorders `objects` must therefore
 * call orderRecentGenerations again before writing the result.
 */
#include "canvas/summary.h"

#include <algorithm>
#include <optional>

#include "canvas/fields.h"
#include "canvas/files.h"

namespace quorvel::canvas {

output::Json canvasObjectSummary::ToJSON() const {
  using output::PutOmitEmpty;
  output::Json j = output::Json::object();
  // Index and ID are written unconditionally: 0 is the real position of the bottom object and must
  // not vanish as an empty value.
  j["index"] = index;
  j["id"] = id;
  PutOmitEmpty(j, "type", type);
  PutOmitEmpty(j, "status", status);
  PutOmitEmpty(j, "name", name);
  PutOmitEmpty(j, "mime_type", mime_type);
  PutOmitEmpty(j, "source", source);
  PutOmitEmpty(j, "model", model);
  PutOmitEmpty(j, "provider", provider);
  PutOmitEmpty(j, "generation_request_id", generation_request_id);
  PutOmitEmpty(j, "created_at", created_at);
  PutOmitEmpty(j, "x", x);
  PutOmitEmpty(j, "y", y);
  PutOmitEmpty(j, "width", width);
  PutOmitEmpty(j, "height", height);
  PutOmitEmpty(j, "src", src);
  PutOmitEmpty(j, "asset_path", asset_path);
  PutOmitEmpty(j, "download_command", download_command);
  return j;
}

canvasObjectSummary summarizeCanvasObject(int64_t index, const nlohmann::json& obj) {
  const nlohmann::json& meta = canvasObjectMetadata(obj);
  canvasObjectSummary s;
  s.index = index;
  s.id = stringField(obj, "id");
  s.type = stringField(obj, "type");
  s.status = stringField(obj, "status");
  s.name = firstString(meta, {"fileName", "name"});
  // The object's own name or label is only a fallback for the metadata. inferCanvasObjectFilename
  // does not look at these two, so an object with just a label is shown by it here but gets its
  // file name from the ID there.
  if (s.name.empty()) s.name = firstString(obj, {"name", "label"});
  s.mime_type = firstString(meta, {"mimeType", "mime_type"});
  s.source = stringField(meta, "source");
  s.model = firstString(meta, {"modelId", "model", "model_key"});
  s.provider = stringField(meta, "provider");
  s.generation_request_id = firstString(meta, {"generationRequestId", "generation_request_id", "jobId"});
  s.created_at = firstString(meta, {"createdAt", "created_at"});
  s.x = numberField(obj, "x");
  s.y = numberField(obj, "y");
  s.width = numberField(obj, "width");
  s.height = numberField(obj, "height");
  s.src = stringField(obj, "src");
  s.asset_path = firstString(meta, {"assetRelativePath", "asset_path"});
  // Nothing to download (a text or shape): no command that could only fail.
  // The name gets the object's extension, so the file saved has one.
  if (hasDownloadableAsset(obj)) {
    // With the name "clip", type "image" and no media type or `src`, the command ends in an -o
    // path for clip.png. Without a name there is no -o, and without an ID the command stays "".
    s.download_command =
        downloadCommandForObject(s.id, s.name.empty() ? "" : withExtension(s.name, extensionForCanvasObject(obj)));
  }
  return s;
}

output::Json canvasInspectResult::HeadJSON() const {
  output::Json j = output::Json::object();
  j["canvas_id"] = canvas_id;
  j["workspace_id"] = workspace_id;
  j["name"] = name;
  j["updated_at"] = updated_at;
  output::PutOmitEmpty(j, "version", version);
  output::PutOmitEmpty(j, "agent_chat_id", agent_chat_id);
  // An absent member and a JSON null are both left out, while an empty object is still written.
  if (!generation_selections.is_null()) j["generation_selections"] = output::FromGeneric(generation_selections);
  j["object_count"] = objects.size();
  return j;
}

output::Json canvasInspectResult::ToJSON() const {
  output::Json j = HeadJSON();
  output::Json list = output::Json::array();
  for (const auto& s : objects) list.push_back(s.ToJSON());
  j["objects"] = std::move(list);
  output::Json recent = output::Json::array();
  for (size_t i : recent_generations) recent.push_back(objects[i].ToJSON());
  j["recent_generations"] = std::move(recent);
  return j;
}

canvasInspectResult buildCanvasInspectResult(const std::string& canvasID, const std::string& workspaceID,
                                             const std::string& name, const std::string& updatedAt,
                                             const nlohmann::json& content) {
  canvasInspectResult r;
  r.canvas_id = canvasID;
  r.workspace_id = workspaceID;
  r.name = name;
  r.updated_at = updatedAt;
  // The lenient readers give 0 and "" for a null document, so such a canvas yields a result with
  // no objects instead of an error.
  r.version = wholeNumberField(content, "version");
  r.agent_chat_id = stringField(content, "agentChatId");
  if (content.is_object()) {
    if (auto it = content.find("generationSelections"); it != content.end()) r.generation_selections = *it;
    // The objects are read where they are, not copied: a canvas may hold
    // tens of thousands of them.
    if (auto it = content.find("objects"); it != content.end() && it->is_array()) {
      for (const auto& o : *it) {
        // The size before the push is the new summary's own position, so skipped elements leave no
        // gap: an object, a number and an object get the indexes 0 and 1.
        if (o.is_object()) r.objects.push_back(summarizeCanvasObject(static_cast<int64_t>(r.objects.size()), o));
      }
    }
  }
  orderRecentGenerations(r);
  return r;
}

void orderRecentGenerations(canvasInspectResult& r) {
  // Starting from an empty list makes the call repeatable; inspectCanvasAnswer runs it a second
  // time after putting its own summaries in.
  r.recent_generations.clear();
  std::vector<std::pair<size_t, std::optional<util::Time>>> generated;
  for (size_t i = 0; i < r.objects.size(); i++) {
    const auto& s = r.objects[i];
    // Either a request ID or a model marks an object as generated. The time is parsed once here,
    // so the sort need not parse it for every comparison.
    if (!s.generation_request_id.empty() || !s.model.empty()) generated.emplace_back(i, parseCanvasTime(s.created_at));
  }
  std::stable_sort(generated.begin(), generated.end(), [](const auto& a, const auto& b) {
    // Entries with a readable time go first, oldest at the front; those without one follow. Equal
    // times and missing times keep document order because the sort is stable. Times of 12:00, none
    // and 09:00 at positions 0, 1 and 2 give 2, 0, 1.
    if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
    // Past the line above both times are set or both are missing, so testing one is enough before
    // reading the two.
    return a.second.has_value() && *a.second < *b.second;
  });
  for (const auto& [i, t] : generated) r.recent_generations.push_back(i);
}

}  // namespace quorvel::canvas
