#include "util/random.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <random>

namespace quorvel::util {

Result<std::string> RandomBytes(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) return Error("too many random bytes requested");
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error("secure random source unavailable");
  }
  return out;
}

int64_t RandomBelow(int64_t n) {
  static std::mt19937_64 generator = [] {
    // Seed from the secure source; should it be unavailable, the clock and
    // the process ID still differ from run to run.
    uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
      seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
             (static_cast<uint64_t>(getpid()) << 32);
    }
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(generator);
}

}  // namespace quorvel::util
