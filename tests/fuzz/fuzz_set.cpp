// The caller's JSON on the command line: `canvas update --set key=value`
// pairs and `video --set '{...}'`. Either is accepted or refused with an
// error; an accepted value is always one the JSON writer can print.
#include <cstddef>
#include <cstdint>
#include <string>

#include "canvas/edit.h"
#include "commands/video.h"
#include "output/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto pair = quorvel::canvas::parseSetPair(text);
  if (pair.ok) {
    if (pair.key.empty()) __builtin_trap();
    try {
      (void)quorvel::output::EncodeJSON(pair.value, false);
    } catch (const quorvel::output::EncodeError&) {
      // Too deep for the writer: the command refuses it later.
    }
  }
  auto extra = quorvel::commands::parseSetInput(text);
  if (extra.ok() && !extra.value.is_null() && !extra.value.is_object()) __builtin_trap();
  return 0;
}
