// Base64 of RFC 4648: the standard alphabet ("+", "/") and the URL-safe one
// ("-", "_"), each with or without the trailing "=" characters.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel::util {

enum class Base64Alphabet { Standard, URL };

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                         bool padding = true);

// Decodes text in the given alphabet. With padding, the text must end with
// the "=" characters its length calls for; without, no "=" is accepted.
// Carriage returns and line feeds are ignored anywhere; any other character
// outside the alphabet makes the text invalid. Unused trailing bits need not
// be zero.
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                 bool padding = true);

}  // namespace quorvel::util
