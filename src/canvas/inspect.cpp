#include "canvas/inspect.h"

#include <array>

#include "api/constants.h"
#include "canvas/record.h"
#include "util/jsonread.h"
#include "util/strings.h"

namespace quorvel::canvas {

namespace {

using Event = nlohmann::json::parse_event_t;

// Where the parser is: the key and the kind of container at each of the
// first levels (root, content, objects).
struct ParsePosition {
  std::array<std::string, 3> key;
  std::array<bool, 3> isArray{};
  std::array<bool, 3> open{};

  // Whether a value at depth 3 is an element of root.content.objects.
  bool inObjects() const {
    return open[0] && !isArray[0] && key[1] == "content" && open[1] && !isArray[1] && key[2] == "objects" && open[2] &&
           isArray[2];
  }
};

}  // namespace

Result<canvasInspectResult> inspectCanvasAnswer(std::string_view body) {
  // The same refusal as decodeCanvasAPIResponse, counted on the text: the
  // summaries read members of any depth (a name that is an array is written
  // out whole), and every command must treat the same canvas alike.
  if (jsonread::NestedDeeperThan(body, kMaxCanvasDepth)) return canvasTooDeepError();
  canvasInspectResult r;
  ParsePosition at;
  auto callback = [&](int depth, Event event, nlohmann::json& parsed) -> bool {
    if (depth < 3) {
      const auto d = static_cast<size_t>(depth);
      if (event == Event::key) {
        at.key[d] = parsed.get<std::string>();
        // A repeated key replaces the earlier member, so its summaries go too.
        if ((d == 1 && at.key[1] == "content") || (d == 2 && at.key[2] == "objects" && at.key[1] == "content")) {
          r.objects.clear();
        }
      } else if (event == Event::object_start || event == Event::array_start) {
        at.open[d] = true;
        at.isArray[d] = event == Event::array_start;
        for (size_t k = d + 1; k < at.key.size(); k++) at.open[k] = false;
      }
      return true;
    }
    if (depth != 3 || !at.inObjects()) return true;
    if (event == Event::object_end) {
      r.objects.push_back(summarizeCanvasObject(static_cast<int64_t>(r.objects.size()), parsed));
      return false;
    }
    // Elements that are not objects are dropped without a summary.
    return event != Event::value && event != Event::array_end;
  };
  nlohmann::json rest;
  try {
    rest = nlohmann::json::parse(body.begin(), body.end(), callback);
  } catch (const nlohmann::json::parse_error& e) {
    return Error(std::string("invalid JSON in the canvas answer at byte ") + std::to_string(e.byte));
  } catch (const nlohmann::json::exception& e) {
    // A number too large for a double, for one.
    return Error("invalid JSON in the canvas answer: " + jsonread::ParseErrorText(e));
  }
  // What is left is the record without the objects: decoding it checks the
  // types of the other members exactly as for any canvas answer.
  auto record = decodeCanvasAPIResponse(rest);
  if (!record.ok()) return record.err;
  const canvasAPIResponse& c = record.value;
  canvasInspectResult head = buildCanvasInspectResult(c.id, c.workspace_id, c.name, c.updated_at, c.content);
  head.objects = std::move(r.objects);
  orderRecentGenerations(head);
  return head;
}

Result<canvasInspectResult> fetchCanvasInspectResult(const api::Context& ctx, const api::Client& client,
                                                     const std::string& workspaceID, const std::string& canvasID) {
  std::string body;
  api::ErrorBody errorBody;
  int status = 0;
  api::CallbackSink sink(
      [&](const api::RawResponse& head) -> Error {
        status = head.status;
        body.clear();
        errorBody.Clear();
        // Growing by doubling would hold up to twice the answer at once.
        if (head.status < 400 && head.contentLength > 0 &&
            static_cast<uint64_t>(head.contentLength) <= api::kMaxJSONAnswer) {
          body.reserve(static_cast<size_t>(head.contentLength));
        }
        return {};
      },
      [&](std::string_view chunk) -> Error {
        if (status >= 400) {
          errorBody.Append(chunk);
          return {};
        }
        if (chunk.size() > api::kMaxJSONAnswer - body.size()) return Error(api::kAnswerTooLargeText);
        body.append(chunk);
        return {};
      },
      true);
  auto head = client.GetRaw(ctx, api::CanvasPath(workspaceID, canvasID), sink);
  if (!head.ok()) return head.err;
  if (status >= 400) return api::decodeError(status, errorBody);
  if (util::TrimSpace(body).empty()) return Error("EOF");
  return inspectCanvasAnswer(body);
}

}  // namespace quorvel::canvas
