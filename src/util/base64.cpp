/*
 * Converts between bytes and base64 text by packing groups into a 24-bit integer: three bytes out
 * of four characters, or the reverse. The encoder indexes an alphabet string, and the decoder uses
 * the inverse table built from that same string, so the two directions agree. Decoding is strict
 * about padding and reports the offset where it gave up.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace quorvel::util {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* Table(Base64Alphabet a) { return a == Base64Alphabet::URL ? kURL : kStandard; }

// Byte value -> 6-bit value, or -1.
std::array<int8_t, 256> ReverseTable(const char* table) {
  std::array<int8_t, 256> rev{};
  rev.fill(-1);
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(table[i])] = static_cast<int8_t>(i);
  return rev;
}

// Offsets count from zero and include skipped line breaks; a text that ends too early is reported
// at its own length.
Error Corrupt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, bool padding) {
  const char* table = Table(alphabet);
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, exact with padding and
  // an upper bound without.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char stops bytes of 0x80 and above from sign-extending into the
  // neighbouring bits.
  auto byte = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(table[v >> 18]);
    out.push_back(table[(v >> 12) & 0x3F]);
    out.push_back(table[(v >> 6) & 0x3F]);
    out.push_back(table[v & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The tail is treated as if zero bytes followed it. "M" (0x4D) yields the values 19 and 16, so
    // "TQ", then "==" when padding is on.
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(table[v >> 18]);
    out.push_back(table[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(table[(v >> 6) & 0x3F]);
    if (padding) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, bool padding) {
  static const std::array<int8_t, 256> kRevStandard = ReverseTable(kStandard);
  static const std::array<int8_t, 256> kRevURL = ReverseTable(kURL);
  const std::array<int8_t, 256>& rev = alphabet == Base64Alphabet::URL ? kRevURL : kRevStandard;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;          // 6-bit groups in the current quantum
  std::size_t pads = 0;  // "=" characters seen
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    // In "TQ===" the third "=" finds two characters and two pads already counted and is refused at
    // byte 4.
    if (c == '=') {
      // Padding may only complete a quantum of two or three characters.
      if (!padding || have < 2 || pads + have >= 4) return Corrupt(i);
      ++pads;
      continue;
    }
    if (pads > 0) return Corrupt(i);  // nothing may follow the padding
    const int8_t v = rev[c];
    if (v < 0) return Corrupt(i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  // A lone character carries only 6 bits, too few for a byte.
  if (have == 1) return Corrupt(text.size());
  if (have > 1) {
    // A padded text must fill its last quantum with "=".
    if (padding && pads + have != 4) return Corrupt(text.size());
    // Moves the groups to where a full quantum would hold them: "TQ" gives 0x4D0, shifted by 12 to
    // 0x4D0000, whose top byte is "M". The leftover low bits are dropped unchecked.
    acc <<= 6 * (4 - have);
    out.push_back(static_cast<char>(acc >> 16));
    if (have == 3) out.push_back(static_cast<char>(acc >> 8));
  }
  return out;
}

}  // namespace quorvel::util
