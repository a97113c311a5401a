#include "util/clock.h"

namespace quorvel::util {

std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

}  // namespace quorvel::util
