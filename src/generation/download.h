// Saving one asset to a local path so that the file is either complete or
// absent: the body streams into a temporary file next to the target, which is
// then installed under the final name in one step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "util/error.h"

namespace quorvel::api {
class Client;
struct Context;
}  // namespace quorvel::api

namespace quorvel::generation {

// Called as the body arrives (for a progress indicator): bytes written so far
// and the expected total (-1 when the answer did not say).
using DownloadProgress = std::function<void(int64_t written, int64_t total)>;

struct DownloadOptions {
  bool Overwrite = false;      // whether an existing file at the final path may be replaced
  DownloadProgress OnProgress;  // optional
};

struct DownloadResult {
  std::string Path;         // the final path actually written, extension included
  int64_t SizeBytes = 0;    // size of the installed file as the file system reports it
  std::string ContentType;  // the answer's Content-Type as sent ("" when it named none)
};

// The extension of the last segment of the URL's path (query and fragment
// ignored), dot included; empty when it has none or the URL does not parse.
std::string ExtFromURL(const std::string& url);

// The extension for a media type (parameters, blanks and case ignored):
// .png .jpg .webp .gif .mp4 .webm .mov; empty for anything else.
std::string ExtFromContentType(const std::string& contentType);

// The path the asset is installed at: outputPath itself when its last
// element has an extension, else outputPath plus the URL's extension or,
// failing that, the content type's (possibly nothing).
std::string FinalDownloadPath(const std::string& outputPath, const std::string& assetURL,
                              const std::string& contentType);

// What to tell the caller when a file was saved under the name it gave and
// that name's extension says something other than the bytes are:
// "<path> holds image/png data (.png); the name was kept as given", with the
// path quoted. Empty when there is nothing to say: the name has no extension
// of its own (one is appended then), the extensions agree (case ignored;
// .jpg and .jpeg are one type), or the content type is not one that
// ExtFromContentType knows.
std::string KeptNameNotice(const std::string& path, const std::string& contentType);

// Fetches assetURL (absolute, or a path on the service) with the client's
// streaming request and installs it. Errors: "asset URL is required",
// "output path is required", "failed to create directory: ...",
// "failed to fetch asset: ...", "download failed (<status>): <body>",
// "file <path> already exists (use --overwrite to replace)",
// "failed to check output file: ...", "failed to create temp file: ...",
// "failed to write file: ...", "failed to close file: ...",
// "failed to rename temp file: ...", "failed to install downloaded file: ...",
// "failed to stat downloaded file: ...". After any failure no temporary file
// is left and a file that was at the final path is unchanged.
Result<DownloadResult> DownloadAssetWithInfoOptions(const api::Context& ctx, api::Client& client,
                                                    const std::string& assetURL, const std::string& outputPath,
                                                    const DownloadOptions& opts);

}  // namespace quorvel::generation
