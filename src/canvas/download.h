// Saving a canvas object's asset so that the target is whole or untouched.
#pragma once

#include <cstdint>
#include <string>

#include "api/client.h"
#include "api/context.h"
#include "util/error.h"

namespace quorvel::canvas {

// A saved object: the installed file's size (0 if it cannot be examined
// afterwards) and the answer's Content-Type ("" when it named none).
struct SavedAsset {
  int64_t size = 0;
  std::string contentType;
};

// GETs urlOrPath (an absolute URL, or a path on the service; the bearer token
// only goes to the service's own origin) into a temporary file beside
// destPath, which then replaces destPath in one step. Parent directories are
// not created. After any failure no temporary file remains and a file that
// was at destPath is unchanged.
// Errors: the service error of an answer with status >= 400 ("request failed
// (%d): ..."), "failed to create file: ...", "failed to write file: ...",
// the transport error when no answer came.
Result<SavedAsset> downloadCanvasAsset(const api::Context& ctx, const api::Client& client, const std::string& urlOrPath,
                                    const std::string& destPath);

}  // namespace quorvel::canvas
