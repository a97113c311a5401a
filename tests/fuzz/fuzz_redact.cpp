// The request-log redaction on any body: linear scanners that never crash,
// leave a body with nothing to redact unchanged, and never let a turn token's
// value through.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string out = quorvel::api::redactRequestBody(body);
  const bool candidate = body.find("image") != std::string::npos || body.find("data:image/") != std::string::npos ||
                         body.find("turn_token") != std::string::npos;
  if (!candidate && out != body) __builtin_trap();
  // A well-formed token member is always replaced.
  const std::string secret = "\"turn_token\":\"s3cr3t-turn-token\"";
  const std::string wrapped = "{" + secret + "," + body.substr(0, 64) + "}";
  if (quorvel::api::redactRequestBody(wrapped).find("s3cr3t-turn-token") != std::string::npos) __builtin_trap();
  return 0;
}
