/*
 * Computes SHA-256 digests through libcrypto functions resolved at run time, and renders bytes as
 * hexadecimal. SHA256Hex takes the shared library object from Default, which calls Open on first
 * use, then hashes with it and encodes the raw digest. A failure at either step travels back as
 * the error of a Result.
 */
#include "util/sha256.h"

#include <dlfcn.h>

#include <mutex>

#include "util/dlsym.h"

namespace quorvel::util {

namespace {

// Opaque libcrypto types: only pointers to them cross the boundary.
struct EvpMd;
struct Engine;

}  // namespace

struct Libcrypto::API {
  // dlsym checks no types, so these signatures must match libcrypto's C declarations exactly.
  const EvpMd* (*sha256)() = nullptr;
  int (*digest)(const void* data, size_t count, unsigned char* md, unsigned int* size, const EvpMd* type,
                Engine* impl) = nullptr;
};

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const char c : data) {
    // Without the unsigned conversion, bytes from 0x80 up would give a negative index where char
    // is signed.
    const auto b = static_cast<unsigned char>(c);
    // The high nibble goes first, so byte 0x2F becomes "2f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

Result<std::unique_ptr<Libcrypto>> Libcrypto::Open(const std::string& soname) {
  void* lib = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return Error("failed to load " + soname + ": " + (why ? why : "unknown error"));
  }
  std::unique_ptr<Libcrypto> c(new Libcrypto());
  // Stored before the symbols are resolved, so that the early return below closes the library
  // through the destructor.
  c->handle_ = lib;
  c->api_ = std::make_unique<API>();
  if (!ResolveSymbol(lib, "EVP_sha256", c->api_->sha256) || !ResolveSymbol(lib, "EVP_Digest", c->api_->digest)) {
    return Error("failed to load " + soname + ": a required function is missing");
  }
  return c;
}

Result<const Libcrypto*> Libcrypto::Default() {
  static Result<std::unique_ptr<Libcrypto>> loaded = Error("not loaded");
  static std::once_flag once;
  std::call_once(once, [] { loaded = Open(kLibcryptoName); });
  if (!loaded.ok()) return loaded.err;
  // The static keeps ownership; callers borrow the pointer and must not delete it.
  return static_cast<const Libcrypto*>(loaded.value.get());
}

Libcrypto::~Libcrypto() {
  if (handle_) dlclose(handle_);
}

Result<std::string> Libcrypto::SHA256(std::string_view data) const {
  unsigned char digest[64];  // EVP_MAX_MD_SIZE
  unsigned int len = 0;
  // EVP_Digest fails only when the library cannot allocate its context.
  if (api_->digest(data.data(), data.size(), digest, &len, api_->sha256(), nullptr) != 1 || len != 32) {
    return Error("sha256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

Result<std::string> SHA256Hex(std::string_view data) {
  auto lib = Libcrypto::Default();
  if (!lib.ok()) return lib.err;
  auto digest = lib.value->SHA256(data);
  if (!digest.ok()) return digest.err;
  return HexEncode(digest.value);
}

}  // namespace quorvel::util
