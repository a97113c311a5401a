// The text pasted into `login --token`: decoded to a token and a workspace,
// both non-empty, or refused with one of the "Invalid token format" errors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/remote_login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto t = quorvel::auth::decodeRemoteToken(text);
  if (t.ok()) {
    if (t.value.token.empty() || t.value.workspaceID.empty()) __builtin_trap();
  } else if (t.err.text().rfind("Invalid token format: ", 0) != 0) {
    __builtin_trap();
  }
  return 0;
}
