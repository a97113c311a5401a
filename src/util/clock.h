// The system's wall clock. Only the system factory reads it (Factory::Now);
// everything else is handed the run's reading, so tests pin the time.
#pragma once

#include <chrono>
#include <functional>

namespace quorvel::util {

// A wall clock: Factory::Now, or a test's fixed one.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The system's current time.
std::chrono::system_clock::time_point SystemNow();

}  // namespace quorvel::util
