// Names shared with the hosted service, fixed in one place: request paths
// (file locations are in config/paths.h, variables in util/env.h).
//
// Identifiers placed into a path are always one percent-encoded segment
// (PathSegment), so a job ID holding "/" or a blank cannot reach another
// resource. Query values are encoded with QueryEscape.
#pragma once

#include <string>
#include <string_view>

#include "api/url.h"

namespace quorvel::api {

// ---- Request paths (relative to the API base URL) ---------------------------

inline constexpr const char* kAuthRefreshPath = "/auth/refresh";
inline constexpr const char* kUserProfilePath = "/users/profile";
inline constexpr const char* kModelsPath = "/multimedia/models";

// "/multimedia/models/%s"
inline std::string ModelPath(std::string_view modelKey) {
  return std::string(kModelsPath) + "/" + PathSegment(modelKey);
}

inline std::string workspacePath(std::string_view workspaceID) { return "/workspaces/" + PathSegment(workspaceID); }

// "/workspaces/%s/multimedia/generate"
inline std::string GeneratePath(std::string_view workspaceID) {
  return workspacePath(workspaceID) + "/multimedia/generate";
}

// "/workspaces/%s/multimedia/generations" (the job list, without query)
inline std::string GenerationsPath(std::string_view workspaceID) {
  return workspacePath(workspaceID) + "/multimedia/generations";
}

// "/workspaces/%s/multimedia/generations?limit=%d&offset=%d", then
// "&status=%s" and "&type=%s" when those are non-empty (values encoded).
inline std::string GenerationsListPath(std::string_view workspaceID, long long limit, long long offset,
                                       std::string_view status, std::string_view type) {
  std::string p =
      GenerationsPath(workspaceID) + "?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset);
  if (!status.empty()) p += "&status=" + QueryEscape(status);
  if (!type.empty()) p += "&type=" + QueryEscape(type);
  return p;
}

// "/workspaces/%s/multimedia/generations/%s"
inline std::string GenerationPath(std::string_view workspaceID, std::string_view jobID) {
  return GenerationsPath(workspaceID) + "/" + PathSegment(jobID);
}

// "/workspaces/%s/multimedia/generations/%s/asset"
inline std::string GenerationAssetPath(std::string_view workspaceID, std::string_view jobID) {
  return GenerationPath(workspaceID, jobID) + "/asset";
}

// "/workspaces/%s/canvas/%s"
inline std::string CanvasPath(std::string_view workspaceID, std::string_view canvasID) {
  return workspacePath(workspaceID) + "/canvas/" + PathSegment(canvasID);
}

// "/workspaces/%s/canvas/%s/content"
inline std::string CanvasContentPath(std::string_view workspaceID, std::string_view canvasID) {
  return CanvasPath(workspaceID, canvasID) + "/content";
}

// "/workspaces/%s/velder/turns/%s/attachments/begin"
inline std::string AttachmentsBeginPath(std::string_view workspaceID, std::string_view turnID) {
  return workspacePath(workspaceID) + "/velder/turns/" + PathSegment(turnID) + "/attachments/begin";
}

// "/workspaces/%s/velder/turns/%s/attachments/finalize"
inline std::string AttachmentsFinalizePath(std::string_view workspaceID, std::string_view turnID) {
  return workspacePath(workspaceID) + "/velder/turns/" + PathSegment(turnID) + "/attachments/finalize";
}

// "/workspaces/%s/scrape"
inline std::string ScrapePath(std::string_view workspaceID) { return workspacePath(workspaceID) + "/scrape"; }

// The base URL used when no variable, environment or configuration names one.
inline constexpr const char* kDefaultAPIBaseURL = "http://localhost:8080";

}  // namespace quorvel::api
