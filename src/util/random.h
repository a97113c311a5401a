// Random values: secure bytes from the system's source, and a seeded
// generator for values that need not be secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace quorvel::util {

// n bytes from the cryptographically secure source.
Result<std::string> RandomBytes(std::size_t n);

// A uniformly drawn integer in [0, n) (n > 0) from a pseudo-random generator
// seeded differently on every run.
int64_t RandomBelow(int64_t n);

// A generation seed: uniform in [0, 2147483647).
inline int64_t RandomSeed() { return RandomBelow(2147483647); }

}  // namespace quorvel::util
