// The stand-in's times: wall-clock stamps of its records and answers, and the
// monotonic seconds of job timelines.
#pragma once

#include <cstdint>
#include <string>

namespace standin {

// Wall-clock Unix seconds and an RFC 3339 UTC time stamp with milliseconds.
int64_t UnixNow();
std::string Rfc3339Now();
std::string Rfc3339(int64_t unixMillis);
int64_t UnixMillisNow();
// Seconds on the monotonic clock, for job timelines.
double MonotonicSeconds();

}  // namespace standin
