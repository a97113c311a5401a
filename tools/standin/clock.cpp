/*
 * Reads the system clock for time stamps and the steady clock for measuring elapsed time; the
 * steady value has an arbitrary start, so it can't be turned into a date.
 */
#include "clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace standin {

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t UnixMillisNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Splits the value into whole seconds and a rest: 61005 becomes 61 seconds and ".005", padded to
// three digits.
std::string Rfc3339(int64_t unixMillis) {
  std::time_t secs = static_cast<std::time_t>(unixMillis / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(unixMillis % 1000));
  return out;
}

std::string Rfc3339Now() { return Rfc3339(UnixMillisNow()); }

double MonotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace standin
