// `canvas inspect` of a canvas with tens of thousands of objects: the
// answer is read once, and each object is summarised and dropped as soon as
// the parser has finished it, so no copy of the whole document is ever built.
#pragma once

#include <string>
#include <string_view>

#include "api/client.h"
#include "api/context.h"
#include "canvas/summary.h"
#include "util/error.h"

namespace quorvel::canvas {

// The inspect result of a canvas answer (the JSON text of a canvas record).
// Decodes as decodeCanvasAPIResponse does, with the same errors for members
// of the wrong type and for an answer nested too deeply (whether or not the
// text is valid JSON); content.objects is summarised element by element.
Result<canvasInspectResult> inspectCanvasAnswer(std::string_view body);

// GET /workspaces/{workspace}/canvas/{canvas} and inspectCanvasAnswer of the
// answer. Errors as fetchCanvas gives them: the service error of a refused
// request ("request failed (%d): ..."), transport errors, decode errors.
Result<canvasInspectResult> fetchCanvasInspectResult(const api::Context& ctx, const api::Client& client,
                                                     const std::string& workspaceID, const std::string& canvasID);

}  // namespace quorvel::canvas
