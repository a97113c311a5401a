/*
 * Converts between instants held as Unix seconds plus nanoseconds and calendar text. Formatting
 * adds the offset to the instant and splits the sum into date and clock fields; parsing goes the
 * other way, reading the fields as if they were UTC and then subtracting the offset the text
 * names. Both directions use the day-count arithmetic in the anonymous namespace, and InLocal
 * alone asks the system for a time zone. The parsers share a position that moves past what has
 * been read, so their steps must run in the order of the text.
 */
#include "util/timefmt.h"

#include <chrono>
#include <ctime>
#include <limits>

#include "util/quote.h"

namespace quorvel::util {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day at the end and keeps it out of the month
  // formula. 1970-01-01 becomes year 1969, month index 10: doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t sec) {
  int64_t days = sec / kSecondsPerDay;
  int64_t rem = sec % kSecondsPerDay;
  // Division truncates toward zero, so an instant before 1970 needs a borrow: -1 gives day 0 and
  // rem -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365; on the last day of a 400-year era,
  // doe 146096, they give 145999 / 365 = 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  const auto r = static_cast<unsigned>(rem);
  return {y, m, d, r / 3600, (r / 60) % 60, r % 60};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

void AppendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out.append(digits);
}

std::string FormatDateAndTime(const Time& t, char sep) {
  const Civil c = CivilFromSeconds(t.sec + t.offset);
  std::string out;
  AppendPadded(out, c.year, 4);
  out.push_back('-');
  AppendPadded(out, c.month, 2);
  out.push_back('-');
  AppendPadded(out, c.day, 2);
  out.push_back(sep);
  AppendPadded(out, c.hour, 2);
  out.push_back(':');
  AppendPadded(out, c.minute, 2);
  out.push_back(':');
  AppendPadded(out, c.second, 2);
  return out;
}

void AppendOffset(std::string& out, int32_t offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  const int32_t abs = offset < 0 ? -offset : offset;
  AppendPadded(out, abs / 3600, 2);
  out.push_back(':');
  AppendPadded(out, (abs / 60) % 60, 2);
}

// Reads exactly n digits at s[pos].
bool Digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Reached only when all n characters were digits, so a failed read leaves pos where it was.
  pos += n;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

Error ParseError(std::string_view s, const char* what) {
  return Error("parsing time " + Quote(s) + ": " + what);
}

// "YYYY-MM-DD<sep>hh:mm:ss[.fraction]"; on success pos is after the fraction.
Result<Time> ParseLocalPart(std::string_view s, char sep, std::size_t& pos) {
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  pos = 0;
  if (!Digits(s, pos, 4, y) || !Expect(s, pos, '-') || !Digits(s, pos, 2, mo) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 2, d) || !Expect(s, pos, sep) || !Digits(s, pos, 2, h) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, mi) || !Expect(s, pos, ':') || !Digits(s, pos, 2, sec)) {
    return ParseError(s, "bad format");
  }
  if (mo < 1 || mo > 12) return ParseError(s, "month out of range");
  // DaysIn indexes its table with mo - 1, so the month check must come first.
  if (d < 1 || d > DaysIn(y, mo)) return ParseError(s, "day out of range");
  if (h > 23) return ParseError(s, "hour out of range");
  if (mi > 59) return ParseError(s, "minute out of range");
  if (sec > 59) return ParseError(s, "second out of range");
  int32_t nsec = 0;
  // The separator is taken only with a digit behind it; otherwise pos stays on it and the caller
  // rejects the leftover text.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',') && pos + 1 < s.size() && s[pos + 1] >= '0' &&
      s[pos + 1] <= '9') {
    ++pos;
    // ".25" adds 200000000 and 50000000; after nine digits scale is 0, so further digits are
    // consumed without effect.
    int scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  Time t;
  t.sec = DaysFromCivil(y, mo, d) * kSecondsPerDay + h * 3600 + mi * 60 + sec;
  t.nsec = nsec;
  t.offset = 0;
  return t;
}

}  // namespace

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limits are compared in seconds before multiplying, since the product itself could
  // overflow.
  if (sec > (kMax - nsec) / 1000000000) return kMax;
  if (sec < kMin / 1000000000 + 1) return kMin;
  return sec * 1000000000 + nsec;
}

Time FromUnix(int64_t sec, int32_t nsec) {
  Time t;
  t.sec = sec;
  t.nsec = nsec;
  t.offset = 0;
  return t;
}

Time FromUnixNano(int64_t nanos) {
  int64_t sec = nanos / 1000000000;
  int64_t nsec = nanos % 1000000000;
  // -1 nanosecond becomes second -1 with nsec 999999999, which keeps nsec in [0, 1e9).
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return FromUnix(sec, static_cast<int32_t>(nsec));
}

Time FromTimePoint(std::chrono::system_clock::time_point t) {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Time InLocal(const Time& t) {
  Time local = t;
  const auto secs = static_cast<time_t>(t.sec);
  std::tm tm{};
  // tm_gmtoff is the offset in force at that instant, daylight saving included; if the conversion
  // fails the time stays in UTC.
  local.offset = localtime_r(&secs, &tm) != nullptr ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
  return local;
}

std::string FormatRFC3339(const Time& t) {
  std::string out = FormatDateAndTime(t, 'T');
  AppendOffset(out, t.offset);
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string out = FormatDateAndTime(t, 'T');
  if (t.nsec != 0) {
    std::string frac;
    // Padding to nine digits keeps leading zeros: 50000000 becomes 050000000 and then .05. The
    // nonzero check above ensures that the stripping loop stops at a digit.
    AppendPadded(frac, t.nsec, 9);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out.append(frac);
  }
  AppendOffset(out, t.offset);
  return out;
}

std::string FormatDateTime(const Time& t) { return FormatDateAndTime(t, ' '); }

Result<Time> ParseRFC3339(std::string_view s) {
  std::size_t pos = 0;
  Result<Time> r = ParseLocalPart(s, 'T', pos);
  if (!r.ok()) return r;
  Time t = r.value;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    unsigned oh = 0, om = 0;
    if (!Digits(s, pos, 2, oh) || !Expect(s, pos, ':') || !Digits(s, pos, 2, om)) {
      return ParseError(s, "bad time zone offset");
    }
    if (oh > 23 || om > 59) return ParseError(s, "time zone offset out of range");
    const auto offset = static_cast<int32_t>(oh * 3600 + om * 60);
    t.offset = negative ? -offset : offset;
    // 16:29:48+02:00 was read as 16:29:48 UTC; taking off 7200 gives the instant 14:29:48Z, while
    // t.offset keeps the zone for display.
    t.sec -= t.offset;
  } else {
    return ParseError(s, "missing time zone");
  }
  if (pos != s.size()) return ParseError(s, "extra text after the time");
  return t;
}

Result<Time> ParseDateTimeUTC(std::string_view s) {
  std::size_t pos = 0;
  Result<Time> r = ParseLocalPart(s, ' ', pos);
  if (!r.ok()) return r;
  if (pos != s.size()) return ParseError(s, "extra text after the time");
  return r;
}

}  // namespace quorvel::util
