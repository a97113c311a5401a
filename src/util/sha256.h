// SHA-256 digests and lower-case hexadecimal.
//
// The digest comes from the system's libcrypto, which is loaded with dlopen on
// the first digest rather than linked: most commands never need it, and a
// linked libcrypto costs every command its load time at start.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel::util {

// Lower-case hexadecimal of the bytes of data.
std::string HexEncode(std::string_view data);

// The shared object the digest is taken from.
inline constexpr const char* kLibcryptoName = "libcrypto.so.3";

// One loaded libcrypto, holding the few functions the client uses.
class Libcrypto {
 public:
  // Loads the library named soname. Error: "failed to load <soname>: <why>".
  static Result<std::unique_ptr<Libcrypto>> Open(const std::string& soname);
  // The process-wide libcrypto, loaded once (thread-safe) on the first call;
  // a failed load is remembered and returned again.
  static Result<const Libcrypto*> Default();

  ~Libcrypto();
  Libcrypto(const Libcrypto&) = delete;
  Libcrypto& operator=(const Libcrypto&) = delete;

  // The 32 raw bytes of the SHA-256 digest of data.
  Result<std::string> SHA256(std::string_view data) const;

 private:
  Libcrypto() = default;
  struct API;
  void* handle_ = nullptr;
  std::unique_ptr<API> api_;
};

// The SHA-256 digest of data as 64 lower-case hexadecimal digits, through the
// process-wide libcrypto. Error: the load's, or "sha256 failed".
Result<std::string> SHA256Hex(std::string_view data);

}  // namespace quorvel::util
