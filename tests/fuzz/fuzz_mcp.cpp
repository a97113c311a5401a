// One line of the MCP server's input: decoded to a message or refused with
// the error a peer must get (parse error or invalid request), and the answer
// to a refusal is one line of valid JSON carrying the message's id. A
// request's `_meta` then makes it legacy, modern (a version served per
// request and an object of capabilities) or refused with -32602 or -32022
// (whose data lists the versions); a modern result built from its params
// leads with its type. A task ID in its params reads back as a call or as
// none, and a call read back makes an ID that reads back the same. A tool
// call's arguments then go through the schema check of the tool it names:
// refused with a reason, or a command line that starts with the tool's path
// and keeps the positional values after "--".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "commands/mcp/tasks.h"
#include "commands/mcp/tools.h"
#include "mcp/era.h"
#include "mcp/jsonrpc.h"

namespace {

const std::vector<quorvel::commands::mcp::Tool>& tools() {
  static quorvel::commands::Factory f = quorvel::commands::SystemFactory();
  static const auto list = [] {
    auto root = quorvel::commands::BuildTree(f);
    return quorvel::commands::mcp::BuildTools(*root);
  }();
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rpc = quorvel::mcp;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  rpc::Decoded d = rpc::Decode(line);
  if (!d.ok) {
    if (d.code != rpc::kParseError && d.code != rpc::kInvalidRequest) __builtin_trap();
    if (!d.id.is_null() && !d.id.is_string() && !d.id.is_number_integer()) __builtin_trap();
    const std::string answer = rpc::ErrorLine(d.id, d.code, d.error);
    if (answer.empty() || answer.back() != '\n' || answer.find('\n') != answer.size() - 1) __builtin_trap();
    nlohmann::json back = nlohmann::json::parse(answer, nullptr, false);
    if (back.is_discarded() || back["id"] != d.id || back["error"]["code"] != d.code) __builtin_trap();
    return 0;
  }
  const rpc::Message& m = d.message;
  const bool hasID = m.id.is_string() || m.id.is_number_integer();
  if ((m.kind == rpc::Kind::Notification) == hasID) __builtin_trap();
  if (!m.params.is_null() && !m.params.is_object()) __builtin_trap();
  if (m.kind == rpc::Kind::Request) {
    const rpc::MetaCheck meta = rpc::ReadMeta(m.params, m.method);
    if (!meta.ok) {
      if (meta.code != rpc::kInvalidParams && meta.code != rpc::kUnsupportedProtocolVersion) __builtin_trap();
      if (meta.error.empty()) __builtin_trap();
      if (meta.code == rpc::kUnsupportedProtocolVersion && !meta.data["supported"].is_array()) __builtin_trap();
    } else if (meta.meta.modern) {
      const auto& modern = rpc::ModernVersions();
      if (std::find(modern.begin(), modern.end(), meta.meta.version) == modern.end()) __builtin_trap();
      if (!meta.meta.clientCapabilities.is_object()) __builtin_trap();
    } else if (m.method == "server/discover") {
      __builtin_trap();
    }
    if (m.params.is_object()) {
      const auto r = rpc::ModernResult("complete", quorvel::output::FromGeneric(m.params), nullptr);
      if (r.begin().key() != "resultType" || !r["_meta"].is_object()) __builtin_trap();
      const auto taskId = m.params.find("taskId");
      if (taskId != m.params.end() && taskId->is_string()) {
        const auto call = quorvel::commands::mcp::DecodeTaskID(taskId->get<std::string>());
        if (call) {
          if (!call->arguments.is_object()) __builtin_trap();
          const auto again = quorvel::commands::mcp::DecodeTaskID(quorvel::commands::mcp::NewTaskID(call));
          // A call short enough to carry reads back the same.
          if (again && (again->tool != call->tool || again->arguments != call->arguments ||
                        again->createdMs != call->createdMs)) {
            __builtin_trap();
          }
        }
      }
    }
  }
  if (m.method != "tools/call" || !m.params.is_object()) return 0;
  const auto name = m.params.find("name");
  if (name == m.params.end() || !name->is_string()) return 0;
  for (const auto& t : tools()) {
    if (t.name != name->get<std::string>()) continue;
    const auto args = m.params.find("arguments");
    auto r = quorvel::commands::mcp::CommandLine(t, args == m.params.end() ? nlohmann::json() : *args);
    if (!r.ok()) {
      if (r.err.text().empty()) __builtin_trap();
      return 0;
    }
    if (r.value.size() < t.path.size() + 1) __builtin_trap();
    for (size_t i = 0; i < t.path.size(); i++) {
      if (r.value[i] != t.path[i]) __builtin_trap();
    }
    size_t dashes = 0;
    for (const auto& w : r.value) dashes += w == "--";
    if (dashes == 0) __builtin_trap();
  }
  return 0;
}
