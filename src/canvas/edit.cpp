#include "canvas/edit.h"

#include <algorithm>

#include "api/constants.h"
#include "canvas/fields.h"
#include "output/json.h"
#include "util/jsonread.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::canvas {

namespace {

constexpr int kMaxWrites = 3;

Error notFound(const std::string& objectID) { return Error("canvas object " + util::Quote(objectID) + " not found"); }

// Position of the first object whose id equals objectID, or npos.
size_t indexOf(const Objects& objects, const std::string& objectID) {
  for (size_t i = 0; i < objects.size(); i++) {
    // Comparing through stringField lets an object whose id is the number 7 match the text "7".
    if (stringField(objects[i], "id") == objectID) return i;
  }
  return std::string::npos;
}

bool equalFoldASCII(std::string_view a, std::string_view b) { return util::ToLower(a) == util::ToLower(b); }

}  // namespace

Result<EditOutcome> applyObjectUpdate(Objects objects, const std::string& objectID, const nlohmann::json& patch) {
  size_t i = indexOf(objects, objectID);
  if (i == std::string::npos) return notFound(objectID);
  nlohmann::json& obj = objects[i];
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      auto cur = obj.find(key);
      // With {"style":{"a":1,"b":2}} and the patch {"style":{"b":3}}, style becomes {"a":1,"b":3}.
      // Objects further down are replaced whole, and a null in the patch is stored as null, not
      // taken as a removal.
      if (value.is_object() && cur != obj.end() && cur->is_object()) {
        for (const auto& [k, v] : value.items()) (*cur)[k] = v;
      } else {
        obj[key] = value;
      }
    }
  }
  return EditOutcome{std::move(objects), false};
}

Result<EditOutcome> applyObjectDelete(Objects objects, const std::set<std::string>& ids) {
  // Every ID must name an object: a mistyped one deletes nothing.
  std::set<std::string> unknown = ids;
  for (const auto& o : objects) unknown.erase(stringField(o, "id"));
  if (!unknown.empty()) {
    std::string names;
    for (const auto& id : unknown) names += (names.empty() ? "" : ", ") + util::Quote(id);
    return Error((unknown.size() == 1 ? "canvas object " : "canvas objects ") + names + " not found");
  }
  Objects kept;
  kept.reserve(objects.size());
  for (auto& o : objects) {
    if (!ids.count(stringField(o, "id"))) kept.push_back(std::move(o));
  }
  bool confirm = kept.empty();
  return EditOutcome{std::move(kept), confirm};
}

Result<EditOutcome> reorderObjects(const Objects& objects, const std::string& objectID, const std::string& to) {
  size_t i = indexOf(objects, objectID);
  if (i == std::string::npos) return notFound(objectID);
  Objects out = objects;
  nlohmann::json moved = std::move(out[i]);
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
  // Positions now count without the moved object. Moving B in [A,B,C,D] has i = 1 and leaves
  // [A,C,D]: forward inserts at 2 for [A,C,B,D], backward at 0 for [B,A,C,D]. For the last object
  // i equals n, so forward is capped at n and changes nothing.
  const size_t n = out.size();
  size_t at;
  if (to == "front") at = n;
  else if (to == "back") at = 0;
  else if (to == "forward") at = std::min(i + 1, n);
  else if (to == "backward") at = i == 0 ? 0 : i - 1;
  else return Error("invalid --to " + util::Quote(to) + " (use front, back, forward, or backward)");
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::move(moved));
  return EditOutcome{std::move(out), false};
}

SetPair parseSetPair(const std::string& arg) {
  SetPair p;
  // Only the first "=" separates, so "text=a=b" gives the key text and the value "a=b".
  size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) return p;
  p.key = std::string(util::TrimSpace(std::string_view(arg).substr(0, eq)));
  if (p.key.empty()) return p;
  std::string text(util::TrimSpace(std::string_view(arg).substr(eq + 1)));
  // From here on the pair is accepted, since every value has a reading; "name=" stores an empty
  // string.
  p.ok = true;
  if (equalFoldASCII(text, "null")) {
    p.value = nullptr;
  } else if (equalFoldASCII(text, "true")) {
    p.value = true;
  } else if (equalFoldASCII(text, "false")) {
    p.value = false;
  } else if (auto num = parseDecimal(text)) {
    // Kept as a double even for a whole number such as 5.
    p.value = *num;
  } else if (!text.empty() && (text[0] == '{' || text[0] == '[' || text[0] == '"')) {
    // Quotes are the way to force text: the value "5" with its quotes stays a string. Something
    // like [draft does not parse and is kept as typed.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    p.value = parsed.is_discarded() ? nlohmann::json(text) : std::move(parsed);
  } else {
    p.value = text;
  }
  return p;
}

Result<nlohmann::json> buildUpdatePatch(const updateFlags& flags) {
  nlohmann::json patch = nlohmann::json::object();
  const std::string tooDeep = "nested more than " + std::to_string(output::kMaxInputDepth) + " levels deep";
  if (!flags.json.empty()) {
    if (jsonread::NestedDeeperThan(flags.json, output::kMaxInputDepth)) return Error("invalid --json: " + tooDeep);
    nlohmann::json decoded;
    try {
      decoded = nlohmann::json::parse(flags.json);
    } catch (const nlohmann::json::parse_error& e) {
      return Error("invalid --json: syntax error at byte " + std::to_string(e.byte));
    } catch (const nlohmann::json::exception& e) {
      // A number too large for a double, for one.
      return Error("invalid --json: " + jsonread::ParseErrorText(e));
    }
    if (!decoded.is_object() && !decoded.is_null()) {
      return Error(std::string("invalid --json: cannot use a JSON ") + decoded.type_name() + " as an object of fields");
    }
    if (decoded.is_object()) patch = std::move(decoded);
  }
  const std::pair<const char*, const std::optional<double>*> numbers[] = {{"x", &flags.x},
                                                                          {"y", &flags.y},
                                                                          {"width", &flags.width},
                                                                          {"height", &flags.height},
                                                                          {"rotation", &flags.rotation}};
  for (const auto& [key, value] : numbers) {
    if (value->has_value()) patch[key] = **value;
  }
  if (flags.name) patch["name"] = *flags.name;
  if (flags.text) {
    nlohmann::json props = patch.contains("textProperties") && patch["textProperties"].is_object()
                               ? patch["textProperties"]
                               : nlohmann::json::object();
    props["text"] = *flags.text;
    patch["textProperties"] = std::move(props);
  }
  for (const auto& arg : flags.set) {
    if (jsonread::NestedDeeperThan(arg, output::kMaxInputDepth)) return Error("invalid --set: " + tooDeep);
    SetPair p = parseSetPair(arg);
    if (!p.ok) return Error("invalid --set " + util::Quote(arg) + " (expected key=value)");
    patch[p.key] = std::move(p.value);
  }
  patch.erase("id");
  patch.erase("type");
  if (patch.empty()) {
    return Error(
        "nothing to update: pass --x/--y/--width/--height/--rotation/--name/--text, --set key=value, or --json");
  }
  return patch;
}

bool isVersionConflict(const Error& err) { return err && util::Contains(err.text(), "version_conflict"); }

output::Json patchCanvasContentRequest(int64_t version, const Objects& objects, bool confirmDelete) {
  output::Json body = output::Json::object();
  body["version"] = version;
  output::Json list = output::Json::array();
  for (const auto& o : objects) list.push_back(output::FromGeneric(o));
  body["objects"] = std::move(list);
  if (confirmDelete) body["confirmDelete"] = true;
  return body;
}

// The edit function may run once per attempt, each time on a newly read list, so it must not rely
// on positions or results from an earlier run.
Result<canvasAPIResponse> editCanvasObjects(const EditIO& io, const EditFunc& edit) {
  Error last;
  for (int attempt = 1; attempt <= kMaxWrites; attempt++) {
    auto canvas = io.fetch();
    if (!canvas.ok()) return canvas.err;
    // The version must come from the same read as the objects handed to edit; pairing it with
    // another read would defeat the conflict check.
    const int64_t version = wholeNumberField(canvas.value.content, "version");
    auto edited = edit(canvasObjectMaps(canvas.value.content));
    if (!edited.ok()) return edited.err;
    auto written = io.write(patchCanvasContentRequest(version, edited.value.objects, edited.value.confirmDelete));
    if (written.ok()) return written;
    if (!isVersionConflict(written.err)) return written.err;
    last = written.err;
  }
  // Reached only when every attempt ended in a conflict, so last holds the final one.
  return last.Wrap("canvas changed during edit (too many concurrent updates); re-inspect and retry");
}

Result<canvasAPIResponse> editCanvasObjects(const api::Context& ctx, const api::Client& client,
                                                      const std::string& workspaceID, const std::string& canvasID,
                                                      const EditFunc& edit) {
  EditIO io;
  io.fetch = [&] { return fetchCanvas(ctx, client, workspaceID, canvasID); };
  // The return type is spelled out because the body returns an Error on one path and a Result on
  // the other. Both lambdas capture by reference, which holds because the loop finishes before
  // this function returns.
  io.write = [&](const output::Json& body) -> Result<canvasAPIResponse> {
    nlohmann::json answer;
    if (Error err = client.Patch(ctx, api::CanvasContentPath(workspaceID, canvasID), &body, &answer)) return err;
    return decodeCanvasAPIResponse(answer);
  };
  return editCanvasObjects(io, edit);
}

}  // namespace quorvel::canvas
