// Small string helpers with the semantics of Go's strings and unicode/utf8
// packages, which the message texts and argument rules were written against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::util {

// The replacement character U+FFFD, returned for invalid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded character: `rune` is kRuneError with `width` 1 for an invalid
// byte (as Go's utf8.DecodeRuneInString), and width 0 only for empty input.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
};

// Decodes the first character of s. Overlong forms, surrogates and values
// above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r (U+FFFD for surrogates and out-of-range values).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);

// Unicode White_Space (ASCII blanks, U+0085, U+00A0 and the Unicode spaces).
bool IsSpace(char32_t r);

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
// The same, as an owned string.
inline std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// s without the leading / trailing / surrounding bytes found in cutset
// (cutset is a set of ASCII characters).
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);

// s without the given prefix / suffix, when it has it.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// ASCII letters only; other bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

inline bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
inline bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
inline bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// Go's strings.Split: every piece between separators, so "" gives one empty
// piece and "a,,b" three; an empty separator splits into UTF-8 characters.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The longest prefix of s of at most maxBytes bytes that does not cut a
// UTF-8 character in two.
std::string_view TruncateUTF8(std::string_view s, std::size_t maxBytes);

// Number of characters (invalid bytes count one each).
std::size_t RuneCount(std::string_view s);

}  // namespace quorvel::util
