#include "util/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace quorvel::util {

namespace {

// Fills [p, p+n) from the kernel's secure source (getrandom(2), which blocks
// only until the pool is first seeded). False when the source fails.
bool fillSecure(char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (!fillSecure(out.data(), n)) return Error("secure random source unavailable");
  return out;
}

int64_t RandomBelow(int64_t n) {
  static std::mt19937_64 generator = [] {
    // Seed from the secure source; should it be unavailable, the monotonic
    // clock (time since boot, not a time of day) and the process ID still
    // differ from run to run.
    uint64_t seed = 0;
    if (!fillSecure(reinterpret_cast<char*>(&seed), sizeof seed)) {
      seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<uint64_t>(getpid()) << 32);
    }
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(generator);
}

}  // namespace quorvel::util
