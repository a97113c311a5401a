// The canvas record at depth. The input is a JSON fragment placed inside an
// object of a canvas answer under as many extra levels of nesting as its first
// two bytes say, on either side of the depth limit; the answer then goes
// through both decoders, the object readers, the three edits and the write
// body. Both decoders refuse exactly the answers whose text nests deeper than
// the limit, an accepted answer can always be written back, nothing crashes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas/edit.h"
#include "canvas/fields.h"
#include "canvas/files.h"
#include "canvas/inspect.h"
#include "canvas/record.h"
#include "canvas/summary.h"
#include "output/json.h"
#include "util/jsonread.h"

namespace {

using quorvel::Result;
namespace canvas = quorvel::canvas;
namespace jsonread = quorvel::jsonread;
namespace output = quorvel::output;

// The levels wrapped around the fragment. Answers that may be accepted stay
// shallow (under 256 levels plus the fragment's own): AddressSanitizer's
// larger frames overflow a recursive copy of a few thousand levels, which a
// release build makes at the limit itself (the unit tests pin that). The
// others start one level past the limit and reach about 100,000 more.
size_t wrapLevels(uint8_t a, uint8_t b) {
  if ((a & 0x80) == 0) return b;
  // Four levels (root, content, objects, the object) hold the wrapping.
  const size_t firstRefused = static_cast<size_t>(canvas::kMaxCanvasDepth) - 3;
  return firstRefused + ((static_cast<size_t>(a & 0x7f) << 8 | b) * 3);
}

void checkEdits(const canvas::canvasAPIResponse& record) {
  canvas::EditIO io;
  io.fetch = [&]() -> Result<canvas::canvasAPIResponse> { return record; };
  io.write = [&](const output::Json& body) -> Result<canvas::canvasAPIResponse> {
    try {
      (void)output::EncodeJSON(body, false);
    } catch (const output::EncodeError&) {
      __builtin_trap();  // an accepted answer must be writable
    }
    return record;
  };
  const auto objects = canvas::canvasObjectMaps(record.content);
  const std::string id = objects.empty() ? "a" : canvas::stringField(objects.front(), "id");
  (void)canvas::editCanvasObjects(io, [&](canvas::Objects l) {
    return canvas::applyObjectUpdate(std::move(l), id, nlohmann::json{{"x", 1}, {"metadata", {{"k", "v"}}}});
  });
  (void)canvas::editCanvasObjects(io, [&](canvas::Objects l) { return canvas::applyObjectDelete(std::move(l), {id}); });
  (void)canvas::editCanvasObjects(io, [&](canvas::Objects l) { return canvas::reorderObjects(l, id, "back"); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t levels = wrapLevels(data[0], data[1]);
  const std::string fragment(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string text = R"({"id":"cv","content":{"version":1,"objects":[{"id":"a","children":)";
  text.append(levels, '[');
  text += fragment;
  text.append(levels, ']');
  text += R"(},{"id":"b"}]},"asset_urls":{"files":{},"multimedia":{}}})";

  const bool tooDeep = jsonread::NestedDeeperThan(text, canvas::kMaxCanvasDepth);
  const std::string refusal = canvas::canvasTooDeepError().text();

  auto inspected = canvas::inspectCanvasAnswer(text);
  if (tooDeep && (inspected.ok() || inspected.err.text() != refusal)) __builtin_trap();

  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  auto record = canvas::decodeCanvasAPIResponse(value);
  if (tooDeep != (!record.ok() && record.err.text() == refusal)) __builtin_trap();
  if (!record.ok()) return 0;

  const auto& r = record.value;
  const auto* files = r.asset_urls ? &r.asset_urls->files : nullptr;
  const auto* multimedia = r.asset_urls ? &r.asset_urls->multimedia : nullptr;
  const auto objects = canvas::canvasObjectMaps(r.content);
  for (size_t i = 0; i < objects.size(); i++) {
    (void)canvas::summarizeCanvasObject(static_cast<int64_t>(i), objects[i]).ToJSON();
    (void)canvas::inferCanvasObjectFilename(objects[i]);
    (void)canvas::resolveCanvasObjectDownloadURL(files, multimedia, objects[i]);
  }
  checkEdits(r);
  return 0;
}
