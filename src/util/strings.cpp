/*
 * Decodes, encodes, trims, splits and measures UTF-8 text. DecodeRune is the base: validation,
 * white-space trimming, splitting into characters, truncation and counting step through text by
 * the width it returns. That width is at least 1 for non-empty input, which is what ends their
 * loops. Functions that return a string_view copy nothing, so the caller's buffer must outlive the
 * result.
 */
#include "util/strings.h"

namespace quorvel::util {

namespace {

// Unsigned, because comparisons such as b0 < 0x80 would be true for non-ASCII bytes where char is
// signed.
inline unsigned char Byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const unsigned char b0 = Byte(s, 0);
  if (b0 < 0x80) return {b0, 1};
  // Length of the sequence and the allowed range of its second byte, which
  // rules out overlong forms, surrogates and values above U+10FFFF.
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out: they could only start two-byte forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // E0 9F BF would give U+07FF, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 80 would give U+D800, the first surrogate.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    // F0 8F BF BF would give U+FFFF, which fits in three bytes.
    if (b0 == 0xF0) lo = 0x90;
    // F4 90 80 80 would give 0x110000, one past the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A cut-off sequence consumes just its lead byte, so the bytes after it are decoded afresh.
  if (s.size() < n) return {kRuneError, 1};
  const unsigned char b1 = Byte(s, 1);
  if (b1 < lo || b1 > hi) return {kRuneError, 1};
  // The lead byte holds the top bits and each later byte adds six. For E2 82 AC, r goes from 0x2
  // to 0x82 to 0x20AC.
  char32_t r = (n == 2) ? (b0 & 0x1Fu) : (n == 3) ? (b0 & 0x0Fu) : (b0 & 0x07u);
  r = (r << 6) | (b1 & 0x3Fu);
  for (std::size_t i = 2; i < n; ++i) {
    const unsigned char b = Byte(s, i);
    if (!IsContinuation(b)) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3Fu);
  }
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so such values come out as the three bytes of U+FFFD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // The width tells the cases apart: a U+FFFD properly encoded in the text has width 3 and is
    // valid.
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(start));
    // An invalid byte decodes to kRuneError, which is not a space, so it stops the trimming.
    if (!IsSpace(d.rune)) break;
    start += d.width;
  }
  // Walk forward to find where the last non-space character ends, so
  // invalid bytes are read the same way from both ends.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    i += d.width;
    if (!IsSpace(d.rune)) end = i;
  }
  return s.substr(start, end - start);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  const std::size_t i = s.find_first_not_of(cutset);
  // npos means that s is empty or made up of cutset bytes alone.
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  const std::size_t i = s.find_last_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) { return TrimRight(TrimLeft(s, cutset), cutset); }

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return HasPrefix(s, prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return HasSuffix(s, suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    while (!s.empty()) {
      const std::size_t w = DecodeRune(s).width;
      parts.emplace_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    return parts;
  }
  for (;;) {
    const std::size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    parts.emplace_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  // The rest is added even when empty, so "a," gives "a" and "".
  parts.emplace_back(s);
  return parts;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string_view TruncateUTF8(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // Back up over at most three continuation bytes: the cut then falls before
  // the lead byte of the character it would have split.
  std::size_t cut = maxBytes;
  // For "aé" (61 C3 A9) and maxBytes 2, s[2] is a continuation byte, so cut drops to 1. The
  // character there ends at 3, past the limit, and the result is "a".
  for (int i = 0; i < 3 && cut > 0 && IsContinuation(Byte(s, cut)); ++i) --cut;
  if (cut < maxBytes) {
    const DecodedRune d = DecodeRune(s.substr(cut));
    // Only a valid character that reaches past maxBytes is split by the cut;
    // stray continuation bytes are single characters of their own.
    const bool invalid = d.rune == kRuneError && d.width == 1;
    if (invalid || cut + d.width <= maxBytes) cut = maxBytes;
  }
  return s.substr(0, cut);
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

}  // namespace quorvel::util
