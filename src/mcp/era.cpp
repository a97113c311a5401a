/*
 * Decides from a request's own params whether it is served per request or under a session, and
 * shapes the replies of the per-request kind. ReadMeta sorts the request first: it passes a legacy
 * one with little more than its progress token, and checks a modern one key by key, stopping at
 * the first fault. RemovedInModern and ModernResult serve requests already known to be modern.
 * Nothing is kept between calls except constant tables.
 */
#include "mcp/era.h"

#include <algorithm>

#include "mcp/jsonrpc.h"

namespace quorvel::mcp {

namespace {

// The result starts afresh, so ok stays false and a progress token already read is not carried
// into a refusal.
MetaCheck refuse(int code, std::string error, output::Json data = output::Json()) {
  MetaCheck c;
  c.code = code;
  c.error = std::move(error);
  c.data = std::move(data);
  return c;
}

std::string quoted(const char* key) { return std::string("_meta[\"") + key + "\"]"; }

}  // namespace

const std::vector<std::string>& ModernVersions() {
  static const std::vector<std::string> v{"2026-07-28"};
  return v;
}

std::vector<std::string> AllVersions() {
  std::vector<std::string> all = ModernVersions();
  for (const auto& v : SupportedVersions()) all.push_back(v);
  return all;
}

MetaCheck ReadMeta(const nlohmann::json& params, std::string_view method) {
  const nlohmann::json* meta = nullptr;
  if (params.is_object()) {
    const auto it = params.find("_meta");
    if (it != params.end()) meta = &*it;
  }
  // `meta` may be null or point at a non-object, so later lookups rely on this flag. One key is
  // enough to make a request modern: with only the capabilities present, it is refused below for
  // its missing version instead of passing as legacy.
  const bool metaObject = meta != nullptr && meta->is_object();
  const bool modernKeys =
      metaObject && (meta->contains(kMetaProtocolVersion) || meta->contains(kMetaClientCapabilities));
  const bool modernOnly = method == "server/discover";

  MetaCheck c;
  // Read before the eras part, so legacy requests keep their token too. A token of another type,
  // such as 1.5 or true, is dropped without refusing the request.
  if (metaObject) {
    const auto token = meta->find("progressToken");
    if (token != meta->end() && (token->is_string() || token->is_number_integer())) c.meta.progressToken = *token;
  }
  if (!modernKeys && !modernOnly) {
    c.ok = true;
    return c;
  }
  // Only server/discover gets here without an object, since modernKeys implies one. The lookups
  // below depend on this return.
  if (!metaObject) {
    return refuse(kInvalidParams, "Invalid params: " + std::string(method) + " needs _meta with " +
                                      kMetaProtocolVersion + " and " + kMetaClientCapabilities);
  }
  const auto version = meta->find(kMetaProtocolVersion);
  if (version == meta->end())
    return refuse(kInvalidParams, "Invalid params: " + quoted(kMetaProtocolVersion) + " is missing");
  if (!version->is_string()) {
    return refuse(kInvalidParams, "Invalid params: " + quoted(kMetaProtocolVersion) + " must be a string");
  }
  const std::string requested = version->get<std::string>();
  const auto& modern = ModernVersions();
  if (std::find(modern.begin(), modern.end(), requested) == modern.end()) {
    output::Json data = output::Json::object();
    data["supported"] = AllVersions();
    data["requested"] = requested;
    const auto& legacy = SupportedVersions();
    // A version known only to sessions is still refused; just the message differs.
    const bool isLegacy = std::find(legacy.begin(), legacy.end(), requested) != legacy.end();
    return refuse(kUnsupportedProtocolVersion,
                  isLegacy
                      ? "Unsupported protocol version: " + requested + " is spoken after initialize, not per request"
                      : "Unsupported protocol version: " + requested,
                  std::move(data));
  }
  const auto caps = meta->find(kMetaClientCapabilities);
  if (caps == meta->end())
    return refuse(kInvalidParams, "Invalid params: " + quoted(kMetaClientCapabilities) + " is missing");
  if (!caps->is_object()) {
    return refuse(kInvalidParams, "Invalid params: " + quoted(kMetaClientCapabilities) + " must be an object");
  }
  c.ok = true;
  c.meta.modern = true;
  c.meta.version = requested;
  c.meta.clientCapabilities = *caps;
  const auto ext = caps->find("extensions");
  // Malformed extensions are not an error: an empty object under the tasks key sets the flag,
  // while `true` there leaves it false.
  if (ext != caps->end() && ext->is_object()) {
    const auto tasks = ext->find(kTasksExtension);
    c.meta.tasksExtension = tasks != ext->end() && tasks->is_object();
  }
  return c;
}

std::string RemovedInModern(std::string_view method) {
  struct Removed {
    const char* method;
    const char* reason;
  };
  static constexpr Removed kRemoved[] = {
      {"ping", "2026-07-28 removed ping"},
      {"logging/setLevel", "2026-07-28 sets the log level per request (io.modelcontextprotocol/logLevel)"},
      {"resources/subscribe", "2026-07-28 replaced resources/subscribe with subscriptions/listen"},
      {"resources/unsubscribe", "2026-07-28 replaced resources/unsubscribe with subscriptions/listen"},
      {"tasks/result", "the tasks extension returns a task's result from tasks/get"},
      {"tasks/list", "the tasks extension has no tasks/list"},
  };
  for (const auto& r : kRemoved) {
    if (method == r.method) return r.reason;
  }
  return "";
}

output::Json ModernResult(const char* resultType, const output::Json& payload, const output::Json& serverInfo) {
  output::Json r = output::Json::object();
  r["resultType"] = resultType;
  output::Json meta = output::Json::object();
  for (const auto& [key, value] : payload.items()) {
    if (key == "_meta" && value.is_object()) {
      meta = value;
      continue;
    }
    // The payload cannot override the resultType argument.
    if (key == "resultType") continue;
    r[key] = value;
  }
  // Set after the payload's `_meta` is copied, so serverInfo wins over an entry of the same key.
  meta[kMetaServerInfo] = serverInfo;
  r["_meta"] = std::move(meta);
  return r;
}

}  // namespace quorvel::mcp
