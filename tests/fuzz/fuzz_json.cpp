// The JSON writer against the reader: any document the reader accepts is
// either refused by the writer (EncodeError) or written in a form that reads
// back to the same value, compact and indented alike.
#include <cstddef>
#include <cstdint>
#include <string>

#include "output/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto value = quorvel::output::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  for (bool indent : {false, true}) {
    std::string encoded;
    try {
      encoded = quorvel::output::EncodeJSON(value, indent);
    } catch (const quorvel::output::EncodeError&) {
      return 0;
    }
    auto back = quorvel::output::Json::parse(encoded, nullptr, false);
    if (back.is_discarded() || back != value) __builtin_trap();
  }
  return 0;
}
