// Editing canvas objects with optimistic concurrency: read the whole
// document, change the object list locally, write the whole list back with
// the version that was read. The service refuses a write based on a stale
// version ("version_conflict"); the edit is then applied again to a fresh
// read, three writes at most. No lock is held: concurrent editors (other
// agents, the web app) are reconciled only by the version check.
#pragma once

#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/context.h"
#include "canvas/record.h"
#include "output/json.h"
#include "util/error.h"

namespace quorvel::canvas {

using Objects = std::vector<nlohmann::json>;

// What an edit function returns: the new object list and whether the write
// confirms that it empties the canvas.
struct EditOutcome {
  Objects objects;
  bool confirmDelete = false;
};
using EditFunc = std::function<Result<EditOutcome>(Objects)>;

// Merges `patch` into the first object whose `id` equals objectID: a member
// whose patch value and current value are both objects is merged one level
// deep, any other member is replaced. Error: "canvas object %q not found".
Result<EditOutcome> applyObjectUpdate(Objects objects, const std::string& objectID, const nlohmann::json& patch);

// Removes every object whose `id` is in `ids`, keeping the order of the rest;
// confirmDelete when none are left. Error, and nothing deleted, when an ID
// names no object: "canvas object %q not found" ("canvas objects %q, %q not
// found" for several, in sorted order).
Result<EditOutcome> applyObjectDelete(Objects objects, const std::set<std::string>& ids);

// Moves the first object whose `id` equals objectID to "front" (the end, on
// top), "back" (the start), "forward" (one step up) or "backward" (one step
// down). Errors: "canvas object %q not found" (checked first), "invalid --to
// %q (use front, back, forward, or backward)".
Result<EditOutcome> reorderObjects(const Objects& objects, const std::string& objectID, const std::string& to);

// One --set argument "key=value": the key trimmed; the value trimmed and read
// as null/true/false (any case), a finite decimal number, JSON when it starts
// with "{", "[" or a double quote and parses, otherwise the text itself (so
// "inf" and "NaN" stay text). ok == false for a pair without "=", starting
// with "=", or with an empty key.
struct SetPair {
  bool ok = false;
  std::string key;
  nlohmann::json value;
};
SetPair parseSetPair(const std::string& arg);

// What `canvas update` was given: each optional field is set exactly when
// its flag was on the command line.
struct updateFlags {
  std::string json;  // --json, "" when absent
  std::optional<double> x, y, width, height, rotation;
  std::optional<std::string> name, text;
  std::vector<std::string> set;  // --set pairs in command-line order
};

// The patch of `canvas update`, built in this order, later steps replacing
// earlier values: the --json object (the literal null counts as an empty
// object); the field flags; --text into textProperties.text (keeping the
// other members of a textProperties object from --json); the --set pairs.
// `id` and `type` are then removed. Errors (all refusals of the invocation):
// "invalid --json: %v", "invalid --set %q (expected key=value)", "nothing to
// update: pass --x/--y/--width/--height/--rotation/--name/--text, --set
// key=value, or --json".
Result<nlohmann::json> buildUpdatePatch(const updateFlags& flags);

// Whether a write error is the service's refusal of a stale version.
bool isVersionConflict(const Error& err);

// The body of a content write: version, objects, and confirmDelete only when true.
output::Json patchCanvasContentRequest(int64_t version, const Objects& objects, bool confirmDelete);

// The reads and writes of the protocol, injectable for tests.
struct EditIO {
  std::function<Result<canvasAPIResponse>()> fetch;
  std::function<Result<canvasAPIResponse>(const output::Json& body)> write;
};

// Read, edit, write; after a version conflict again from the read, three
// writes at most. A read error, an edit error or a write error other than a
// conflict ends it at once. The third conflict: "canvas changed during edit
// (too many concurrent updates); re-inspect and retry: <last write error>".
Result<canvasAPIResponse> editCanvasObjects(const EditIO& io, const EditFunc& edit);

// The same against the service: fetchCanvas, then PATCH
// /workspaces/{workspace}/canvas/{canvas}/content.
Result<canvasAPIResponse> editCanvasObjects(const api::Context& ctx, const api::Client& client,
                                                      const std::string& workspaceID, const std::string& canvasID,
                                                      const EditFunc& edit);

}  // namespace quorvel::canvas
