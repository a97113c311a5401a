// The duration parser on any text; a parsed duration is written by the
// formatter in a form that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = quorvel::util::ParseDuration(text);
  if (!d.ok()) return 0;
  auto again = quorvel::util::ParseDuration(quorvel::util::FormatDuration(d.value));
  if (!again.ok() || again.value != d.value) __builtin_trap();
  return 0;
}
