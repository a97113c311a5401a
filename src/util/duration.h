// Durations in the notation of the command line and of text output:
// "300ms", "1.5s", "1h30m" in, "5m0s", "1h30m0s", "1.5s", "500ms", "0s" out.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel::util {

// A possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us" (or "µs"), "ms", "s", "m", "h"), such as
// "300ms", "-1.5h" or "2h45m"; "0" alone needs no unit. Errors read
// `time: invalid duration "x"`, `time: missing unit in duration "5"` and
// `time: unknown unit "d" in duration "5d"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The shortest text that ParseDuration reads back: hours, minutes and seconds
// with a trailing fraction ("1h30m0s", "1.5s"), or ms/µs/ns below one second
// ("500ms"); zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quorvel::util
