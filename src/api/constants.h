// Names shared with the hosted service and its agent runtime, fixed in one
// place: request paths, environment variables and file locations.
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
  std::string p = GenerationsPath(workspaceID) + "?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset);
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

// ---- File locations -------------------------------------------------------------

// $HOME/.quorvel/config.json; history files in $HOME/.quorvel/history.
inline constexpr const char* kStateDirName = ".quorvel";
inline constexpr const char* kConfigFileName = "config.json";
inline constexpr const char* kHistoryDirName = "history";
// Model catalogue cache: <user cache directory>/quorvel/models/<sha256>.json,
// falling back to $HOME/.quorvel/cache when there is no user cache directory.
inline constexpr const char* kCacheAppDirName = "quorvel";
inline constexpr const char* kModelCacheDirName = "models";
inline constexpr const char* kFallbackCacheDirName = "cache";

// Read and written for the agent runtime.
inline constexpr const char* kDefaultOutputManifest = "/tmp/quorvel-output-manifest.jsonl";
inline constexpr const char* kDefaultCanvasContextFile = "/tmp/quorvel-canvas-context.json";
// In the temporary directory ($TMPDIR, "/tmp" when unset or empty):
// ".quorvel-attached-<turn ID>.txt" and "quorvel-question-*.json".
inline constexpr const char* kDefaultTmpDir = "/tmp";
inline constexpr const char* kAttachedRecordPrefix = ".quorvel-attached-";
inline constexpr const char* kAttachedRecordSuffix = ".txt";
inline constexpr const char* kQuestionFilePrefix = "quorvel-question-";
inline constexpr const char* kQuestionFileSuffix = ".json";
// Claude Code skill and command files: <base>/.claude/skills, <base>/.claude/commands.
inline constexpr const char* kClaudeDirName = ".claude";

// The base URL used when no variable, environment or configuration names one.
inline constexpr const char* kDefaultAPIBaseURL = "http://localhost:8080";

}  // namespace quorvel::api
