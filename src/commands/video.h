// The parts of `quorvel video` that decide the request from the flags and the
// model's parameter schema, apart from the handler so they can be checked
// without a service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace quorvel::commands {

// The --set text: blank or the JSON literal null give null (no extra
// input); a JSON object gives that object; anything else fails with
// "--set must be a JSON object, e.g. --set '{\"camera_control\":\"forward_up\"}': "
// and the decoder's message.
Result<nlohmann::json> parseSetInput(const std::string& text);

// The clip length in whole seconds to send, 0 for none. The schema is the
// parameters' `duration_seconds` object. Without a positive --duration: the
// schema's `default`, else the first `enum` element, else 0. With one: the
// flag value when the schema has no `enum` array, else it must equal an
// element ("duration %d is invalid; valid values: %s"). Schema numbers are
// truncated toward zero. A schema whose `default` (or, without a default,
// whose first `enum` element) is not a number counts as no schema; other
// non-number `enum` elements are skipped.
Result<int64_t> resolveVideoDuration(int64_t flagDuration, const std::optional<nlohmann::json>& params,
                                     bool durationGiven);

// The frame size to send, "" for none: --dimension as given; without an
// aspect the schema's string `default` or first string `enum` element; with
// one, its `alias`, or the aspect itself when it is one of the `enum` sizes
// ("aspect %q is invalid; valid values: %s" otherwise); without a usable
// schema aspectToDimension. A non-string `enum` element never matches.
Result<std::string> resolveVideoDimension(const std::string& aspect, const std::string& dimension,
                                          const std::optional<nlohmann::json>& params);

// "16:9" -> "1920x1080", "9:16" -> "1080x1920", "1:1" -> "1280x720" (the
// service's landscape default); any other text unchanged.
std::string aspectToDimension(const std::string& aspect);

}  // namespace quorvel::commands
