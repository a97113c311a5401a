// SHA-256 digests and lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::util {

// Lower-case hexadecimal of the bytes of data.
std::string HexEncode(std::string_view data);

// The SHA-256 digest of data as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

}  // namespace quorvel::util
