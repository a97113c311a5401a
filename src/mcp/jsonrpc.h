// JSON-RPC 2.0 messages as the Model Context Protocol carries them over
// standard input and output: one message per line, UTF-8. This module decodes
// one line into a request, a notification or a response, says why a line is
// not a valid message (with the error code the peer must get), and encodes
// the lines the server sends. Pure: no streams, no threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "output/json.h"

namespace quorvel::mcp {

// The error codes of JSON-RPC 2.0, and the one the server uses for a request
// that comes before `initialize`.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kNotInitialized = -32002;

// The longest line taken; a longer one is refused unread and skipped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
// The deepest nesting of arrays and objects taken in a message. No method of
// the server takes anything near it; the check runs before parsing, so a
// hostile line cannot make the parser or the value's destructor go deep.
inline constexpr int kMaxMessageDepth = 64;

// The protocol versions the server speaks, newest first.
inline const std::vector<std::string>& SupportedVersions() {
  static const std::vector<std::string> v{"2025-11-25", "2025-06-18", "2025-03-26"};
  return v;
}
// The version to answer `initialize` with: the client's when the server
// speaks it, else the newest the server speaks.
std::string NegotiateVersion(std::string_view requested);

enum class Kind { Request, Notification, Response };

struct Message {
  Kind kind = Kind::Request;
  nlohmann::json id;      // a string or an integer; null for notifications
  std::string method;     // "" for responses
  nlohmann::json params;  // an object, or null when absent
};

// The outcome of decoding one line: a message, or the error to answer with
// (`id` is the message's own when it could be read, else null).
struct Decoded {
  bool ok = false;
  Message message;
  int code = 0;
  std::string error;
  nlohmann::json id;
};

// Decodes one line (without its line feed; a trailing carriage return is
// allowed). Batches (arrays) are not taken: the protocol no longer has them.
Decoded Decode(std::string_view line);

// The lines the server writes, each ending with "\n".
std::string ResultLine(const nlohmann::json& id, const output::Json& result);
std::string ErrorLine(const nlohmann::json& id, int code, const std::string& message);
// The same with the error's data (left out when null).
std::string ErrorLine(const nlohmann::json& id, int code, const std::string& message, const output::Json& data);
std::string NotificationLine(const std::string& method, const output::Json& params);

}  // namespace quorvel::mcp
