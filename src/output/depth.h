// How deeply a JSON text nests, measured before it is parsed: JSON given by
// the caller ends up inside a request body that the writer encodes, and the
// writer refuses values nested deeper than kMaxDepth.
#pragma once

#include <string_view>

#include "output/json.h"

namespace quorvel::output {

// Most levels of nesting accepted in JSON from the caller (--set, --json).
// The request that carries the value adds a few levels of its own.
inline constexpr int kMaxInputDepth = kMaxDepth - 100;

// True when text has more than limit nested arrays and objects. Brackets
// inside strings (with their escapes) do not count; the text need not be
// valid JSON.
bool NestedDeeperThan(std::string_view text, int limit);

}  // namespace quorvel::output
