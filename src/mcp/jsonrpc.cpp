/*
 * Turns one line of text into a classified message or a ready-made error, and builds the
 * single-line replies. Decode applies its checks in a fixed order (nesting, syntax, shape,
 * version, id, method, params), and the first one that fails decides the code and text. The id is
 * picked up as soon as the object is known, so later failures can carry it back. The reply
 * builders convert that id to the ordered JSON type and encode compactly. No message state is kept
 * between calls.
 */
#include "mcp/jsonrpc.h"

#include <algorithm>

#include "util/jsonread.h"

namespace quorvel::mcp {

namespace {

// Leaves `ok` false and `message` at its defaults. The id defaults to null for failures found
// before one could be read.
Decoded failure(int code, std::string error, nlohmann::json id = nullptr) {
  Decoded d;
  d.code = code;
  d.error = std::move(error);
  d.id = std::move(id);
  return d;
}

// JSON-RPC allows a string, a number or null as an id; the protocol narrows
// it to a string or an integer.
bool validID(const nlohmann::json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

// Matches the whole string exactly: "2025-06-18" comes back unchanged, while an unlisted or empty
// version gets "2025-11-25". The fallback relies on the list being non-empty and newest first.
std::string NegotiateVersion(std::string_view requested) {
  const auto& versions = SupportedVersions();
  if (std::find(versions.begin(), versions.end(), requested) != versions.end()) return std::string(requested);
  return versions.front();
}

Decoded Decode(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (jsonread::NestedDeeperThan(line, kMaxMessageDepth)) {
    return failure(kParseError, "Parse error: nested more than " + std::to_string(kMaxMessageDepth) + " levels deep");
  }
  // The last argument turns exceptions off, so bad syntax gives a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) return failure(kParseError, "Parse error: not valid JSON");
  if (j.is_array()) return failure(kInvalidRequest, "Invalid Request: batches are not supported");
  if (!j.is_object()) return failure(kInvalidRequest, "Invalid Request: a message is a JSON object");

  // The id is echoed in the error whenever it is one a response can carry.
  nlohmann::json id = nullptr;
  const auto idIt = j.find("id");
  const bool hasID = idIt != j.end();
  if (hasID && validID(*idIt)) id = *idIt;

  const auto version = j.find("jsonrpc");
  if (version == j.end() || *version != "2.0") {
    return failure(kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"", id);
  }
  // An explicit null id counts as present and is refused here, as 1.5 is, instead of passing for a
  // notification.
  if (hasID && !validID(*idIt)) {
    return failure(kInvalidRequest, "Invalid Request: \"id\" must be a string or an integer");
  }

  Decoded d;
  const auto method = j.find("method");
  if (method == j.end()) {
    // A response to a request of ours: the server sends none, but a client
    // may still answer something; it is taken and ignored.
    if (hasID && (j.contains("result") || j.contains("error"))) {
      // Only the id is kept; the result or error content is not copied. Without an id the same
      // object falls through to the "no method" error.
      d.ok = true;
      d.message.kind = Kind::Response;
      d.message.id = std::move(id);
      return d;
    }
    return failure(kInvalidRequest, "Invalid Request: no \"method\"", id);
  }
  if (!method->is_string()) return failure(kInvalidRequest, "Invalid Request: \"method\" must be a string", id);
  const auto params = j.find("params");
  if (params != j.end() && !params->is_object() && !params->is_null()) {
    return failure(kInvalidRequest, "Invalid Request: \"params\" must be an object", id);
  }
  d.ok = true;
  // Presence of the id alone separates the two kinds; an invalid one has already been refused.
  d.message.kind = hasID ? Kind::Request : Kind::Notification;
  d.message.id = std::move(id);
  d.message.method = method->get<std::string>();
  // `j` is local, so its params can be moved out. A null params leaves the field null, just as an
  // absent one does.
  if (params != j.end() && params->is_object()) d.message.params = std::move(*params);
  return d;
}

// Compact encoding escapes line feeds inside strings, so the one appended here is the only one in
// the message. An EncodeError passes to the caller.
std::string ResultLine(const nlohmann::json& id, const output::Json& result) {
  output::Json m = output::Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = output::FromGeneric(id);
  m["result"] = result;
  return output::EncodeJSON(m, false) + "\n";
}

std::string ErrorLine(const nlohmann::json& id, int code, const std::string& message) {
  return ErrorLine(id, code, message, output::Json());
}

std::string ErrorLine(const nlohmann::json& id, int code, const std::string& message, const output::Json& data) {
  output::Json err = output::Json::object();
  err["code"] = code;
  err["message"] = message;
  if (!data.is_null()) err["data"] = data;
  output::Json m = output::Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = output::FromGeneric(id);
  m["error"] = std::move(err);
  return output::EncodeJSON(m, false) + "\n";
}

// Carries no id, which is what marks a notification. Null params are still written, unlike null
// error data.
std::string NotificationLine(const std::string& method, const output::Json& params) {
  output::Json m = output::Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  m["params"] = params;
  return output::EncodeJSON(m, false) + "\n";
}

}  // namespace quorvel::mcp
