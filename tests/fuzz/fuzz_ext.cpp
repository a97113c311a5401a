// Extensions taken from a service's asset address end up in file names and
// MEDIA: lines: whatever the address, the result is empty or a dot and at
// most 16 letters and digits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "generation/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  const std::string ext = quorvel::generation::ExtFromURL(url);
  if (ext.empty()) return 0;
  if (ext[0] != '.' || ext.size() < 2 || ext.size() > 17) __builtin_trap();
  for (size_t i = 1; i < ext.size(); i++) {
    char c = ext[i];
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) __builtin_trap();
  }
  return 0;
}
