// What `canvas inspect` shows: every object of a canvas in stacking order,
// reduced to the fields an agent needs (position, size, type, generation
// details, a ready-made download command), plus the generated ones ordered
// by creation time.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "output/json.h"

namespace quorvel::canvas {

struct canvasObjectSummary {
  int64_t index = 0;
  std::string id;
  std::string type;
  std::string status;
  std::string name;
  std::string mime_type;
  std::string source;
  std::string model;
  std::string provider;
  std::string generation_request_id;
  std::string created_at;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::string src;
  std::string asset_path;
  std::string download_command;

  // Keys in declared order; every key but index and id is omitted when empty.
  output::Json ToJSON() const;
};

// The summary of the object at `index` (0-based among the canvas objects).
canvasObjectSummary summarizeCanvasObject(int64_t index, const nlohmann::json& obj);

struct canvasInspectResult {
  std::string canvas_id;
  std::string workspace_id;
  std::string name;
  std::string updated_at;
  int64_t version = 0;                 // omitted when 0
  std::string agent_chat_id;           // omitted when empty
  nlohmann::json generation_selections;  // omitted when null
  std::vector<canvasObjectSummary> objects;
  // Positions in `objects` of the generated objects (a generation request ID
  // or a model), oldest first: objects with a parseable creation time before
  // those without, equal times and untimed ones by index.
  std::vector<size_t> recent_generations;

  // The whole result; HeadJSON is every member before `objects`.
  output::Json ToJSON() const;
  output::Json HeadJSON() const;
};

// Fills recent_generations from the summaries in `objects`.
void orderRecentGenerations(canvasInspectResult& r);

// The header fields come from the canvas record; `content` is its document.
canvasInspectResult buildCanvasInspectResult(const std::string& canvasID, const std::string& workspaceID,
                                             const std::string& name, const std::string& updatedAt,
                                             const nlohmann::json& content);

}  // namespace quorvel::canvas
