// URL parsing and resolution, and the origin rule that decides whether the
// token goes with a request. Input: base and reference separated by a NUL
// byte. Checks: a URL with a host is same-origin with itself, printing and
// resolving never crash, and the token never goes to an address whose origin
// differs from the base's.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/client.h"
#include "api/url.h"

using quorvel::api::URL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string base = input.substr(0, cut);
  const std::string ref = cut == std::string::npos ? std::string("/") : input.substr(cut + 1);

  auto b = URL::Parse(base);
  auto r = URL::Parse(ref);
  if (b.ok()) {
    if (!b.value.host.empty() && !quorvel::api::SameOrigin(b.value, b.value)) __builtin_trap();
    (void)URL::Parse(b.value.String());
  }
  if (b.ok() && r.ok()) (void)quorvel::api::ResolveReference(b.value, r.value).String();

  auto full = quorvel::api::resolveURLMaybe(base, ref);
  if (full.ok() && quorvel::api::shouldAttachAuth(base, full.value)) {
    auto f = URL::Parse(full.value);
    if (!b.ok() || !f.ok() || !quorvel::api::SameOrigin(b.value, f.value)) __builtin_trap();
  }
  return 0;
}
