// Durations in command-line and text notation.
#include <gtest/gtest.h>

#include "util/duration.h"

using quorvel::util::FormatDuration;
using quorvel::util::ParseDuration;
using namespace std::chrono_literals;

namespace {

// A unit is required except after a bare zero, and digits on either side of the point are enough,
// as in ".5s" and "5.s". Both micro characters, U+00B5 and U+03BC, mean the same unit.
TEST(Duration, Parse) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  };
  // The last two rows are the ends of the int64 range: 2562047h47m16s is 9223372036 s, and the
  // fraction supplies the remaining nine digits. The negative end reaches one nanosecond further.
  const Case cases[] = {
      {"0", 0ns},          {"+0", 0ns},        {"-0", 0ns},           {"0s", 0ns},
      {"300ms", 300ms},    {"1.5s", 1500ms},   {"90s", 90s},          {"5m", 5min},
      {"1h30m", 90min},    {"1h30m0s", 90min}, {"-1.5h", -90min},     {".5s", 500ms},
      {"5.s", 5s},         {"1us", 1us},       {"1\u00b5s", 1us},     {"1\u03bcs", 1us},
      {"10ns", 10ns},      {"1.0000000001s", 1s},  // fraction beyond nanoseconds is dropped
      {"0.100000000000000000000h", 6min},            // long fractions stop accumulating
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const Case& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.text();
    EXPECT_EQ(r.value.count(), c.want.count()) << c.in;
  }
}

// Overflow is an error, not a clamp: the positive text ending in 808 is refused here, though Parse
// accepts it with a minus sign.
TEST(Duration, ParseErrors) {
  struct Case {
    const char* in;
    const char* message;
  };
  // A unit runs on to the next digit, so the space in "1h 30m" becomes part of the unit "h ".
  // Non-ASCII bytes are quoted one by one in hexadecimal.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {"5\u00e9", "time: unknown unit \"\\xc3\\xa9\" in duration \"5\\xc3\\xa9\""},
      {"1h 30m", "time: unknown unit \"h \" in duration \"1h 30m\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
  };
  for (const Case& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.err.text(), c.message) << c.in;
  }
}

TEST(Duration, Format) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // 3723000000001 ns is 3600 s + 120 s + 3 s + 1 ns. Zero seconds stay after minutes, but trailing
  // zeros of a fraction go. INT64_MIN has no positive int64 counterpart, so plain signed negation
  // cannot format it.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {5min, "5m0s"},
      {90min, "1h30m0s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(3723000000001), "1h2m3.000000001s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  // What is written reads back to the same value.
  for (const Case& c : cases) {
    auto r = ParseDuration(FormatDuration(c.d));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, c.d);
  }
}

}  // namespace
