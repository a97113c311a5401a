// The two eras of the Model Context Protocol a request may belong to, told
// apart line by line so that one process serves both: a "legacy" request
// belongs to a session that `initialize` opened (2025-11-25 and earlier); a
// "modern" one (2026-07-28) carries its protocol version and the client's
// capabilities in its own `_meta` and is served with nothing remembered from
// earlier requests. This module reads a request's `_meta`, says which era it
// is and why it is refused when it is malformed, names the methods the modern
// revision removed, and builds the fields every modern result carries. Pure:
// no streams, no threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/json.h"

namespace quorvel::mcp {

// The error codes the modern revision defines.
inline constexpr int kMissingRequiredClientCapability = -32021;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// The reserved `_meta` keys of a modern request and result.
inline constexpr const char* kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr const char* kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr const char* kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
// The identifier of the tasks extension, in capabilities' `extensions`.
inline constexpr const char* kTasksExtension = "io.modelcontextprotocol/tasks";

// The versions served per request, newest first.
const std::vector<std::string>& ModernVersions();
// Every version the server speaks, the modern ones first: what
// `server/discover` and an unsupported version's error list.
std::vector<std::string> AllVersions();

// What a request's `_meta` says of it.
struct RequestMeta {
  bool modern = false;
  std::string version;                // modern only
  nlohmann::json clientCapabilities;  // modern only: an object
  bool tasksExtension = false;        // the client declared the tasks extension
  nlohmann::json progressToken;       // a string or an integer; null when absent
};

// A request's `_meta` read, or the error to answer with.
struct MetaCheck {
  bool ok = false;
  RequestMeta meta;
  int code = 0;
  std::string error;
  output::Json data;  // the error's data; null for none
};

// Reads the `_meta` of a request's params (an object, or null). A request is
// modern when its `_meta` is an object carrying either per-request protocol
// key, or when its method exists only in the modern revision
// (`server/discover`). A modern request is refused with -32602 when a
// required key is missing or of the wrong type (the version is checked
// first, so a client of another revision learns the versions spoken), and
// with -32022, whose data lists every version spoken and the one requested,
// when its version is not served per request. A legacy request's `_meta`
// that is not an object is ignored, as it always was.
MetaCheck ReadMeta(const nlohmann::json& params, std::string_view method);

// The reason a method the modern revision removed is refused in a modern
// request (-32601), or "" when the method was not removed. `initialize` is
// not among them: in this dual-era server it always opens a legacy session.
std::string RemovedInModern(std::string_view method);

// A result of a modern request: `resultType` first, then the fields of
// payload (an object), and the server's identity in `_meta` (kept beside any
// `_meta` payload already has).
output::Json ModernResult(const char* resultType, const output::Json& payload, const output::Json& serverInfo);

}  // namespace quorvel::mcp
