// The request-log redaction on any body: linear scanners that never crash,
// leave a body with nothing to redact unchanged, and never let a turn token's
// value through.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/redact.h"

namespace {
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string out = quorvel::api::redactRequestBody(body);
  const bool candidate = body.find("image") != std::string::npos || body.find("data:image/") != std::string::npos ||
                         body.find("turn_token") != std::string::npos;
  if (!candidate && out != body) __builtin_trap();
  // A well-formed token member is always replaced: the value occurs no more
  // often in the result than in the fuzzed text itself.
  const std::string value = "s3cr3t-turn-token";
  const std::string tail = body.substr(0, 64);
  const std::string wrapped = "{\"turn_token\":\"" + value + "\"," + tail + "}";
  if (count(quorvel::api::redactRequestBody(wrapped), value) > count(tail, value)) __builtin_trap();
  return 0;
}
