// The history file's line reader on any bytes; every entry it accepts is
// written back by the line writer and read again to the same line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "history/history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto entries = quorvel::history::parseEntries(text);
  if (!entries.ok()) return 0;
  for (const auto& e : entries.value) {
    const std::string line = quorvel::history::encodeEntry(e);
    quorvel::history::Entry again;
    if (!quorvel::history::decodeEntry(line, again)) __builtin_trap();
    if (quorvel::history::encodeEntry(again) != line) __builtin_trap();
  }
  return 0;
}
