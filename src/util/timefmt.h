// Time stamps as RFC 3339 text, with the instant and the UTC offset it is
// shown in kept apart (a history entry is displayed in the offset it was
// recorded with).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel::util {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z and the nanoseconds within that
  // second, [0, 1e9). The default value is the first second of year 1 (UTC).
  int64_t sec = kYearOneSec;
  int32_t nsec = 0;
  // Seconds east of UTC in which the time is written.
  int32_t offset = 0;

  static constexpr int64_t kYearOneSec = -62135596800;

  bool IsZero() const { return sec == kYearOneSec && nsec == 0; }
  // Nanoseconds since the Unix epoch (saturates outside about 1678..2262).
  int64_t UnixNano() const;

  // Instants compare regardless of the offset they are written in.
  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend bool operator<(const Time& a, const Time& b) { return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec); }
};

Time FromUnix(int64_t sec, int32_t nsec = 0);  // UTC
Time FromUnixNano(int64_t nanos);               // UTC
// A clock's reading (Factory::Now), in UTC.
Time FromTimePoint(std::chrono::system_clock::time_point t);
// The same instant in the machine's local offset at that instant.
Time InLocal(const Time& t);

// "2026-06-17T14:29:48Z", or "2026-06-17T16:29:48+02:00" with an offset.
std::string FormatRFC3339(const Time& t);
// As FormatRFC3339 with the fraction of a second, up to nine digits and
// trailing zeros removed (none at all when it is zero).
std::string FormatRFC3339Nano(const Time& t);
// "2026-06-17 14:29:48" in the time's own offset.
std::string FormatDateTime(const Time& t);

// An RFC 3339 date-time ("2006-01-02T15:04:05Z" or with "+hh:mm"/"-hh:mm"),
// with an optional fraction of a second (digits after the ninth are dropped).
Result<Time> ParseRFC3339(std::string_view s);
// The zone-less "2006-01-02 15:04:05" form (optional fraction), read as UTC.
Result<Time> ParseDateTimeUTC(std::string_view s);

}  // namespace quorvel::util
