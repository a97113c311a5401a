/*
 * Converts between the forms in which requests and replies carry data: JSON text, percent and
 * Base64 coding, hex, timestamps and bounded numbers. The larger functions rest on smaller ones:
 * SplitPath and ParseQuery on PercentDecode, Base64UrlEncode on Base64Encode, Rfc3339Now on
 * UnixMillisNow and Rfc3339. The Base64 encoder and decoder share one alphabet table, which must
 * stay in order for them to agree. Decoders return false on malformed input and may leave a
 * partial result behind.
 */
#include "util.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>
#include <stdexcept>

namespace standin {

std::string Dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Replacing characters after serialising works because '<', '>' and '&' are not part of JSON's own
// syntax; they can stand only in strings, where the escapes are valid.
std::string DumpForHtml(const Json& v) {
  std::string in = Dump(v), out;
  out.reserve(in.size());
  for (char c : in) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

bool ParseJson(std::string_view text, Json& out) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  // out is assigned only after this check, so a failed parse leaves the caller's value alone.
  if (v.is_discarded()) return false;
  out = std::move(v);
  return true;
}

Json Slim(const Json& v, size_t limit) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() <= limit) return v;
    // With the default limit a 70000-byte string becomes its first 64 bytes plus "...(70000
    // bytes)".
    return s.substr(0, 64) + "...(" + std::to_string(s.size()) + " bytes)";
  }
  if (v.is_array() || v.is_object()) {
    Json out = v;
    for (auto& item : out) item = Slim(item, limit);
    return out;
  }
  return v;
}

// Escapes both kinds of quote, so the result fits in element text and in attributes quoted either
// way. One pass over the input means an added '&' is not escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  // For text made of whitespace alone b has reached e, and the result is empty.
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps letters, digits and "-_.~" and writes any other byte as %XX. Working on bytes, it turns a
// two-byte UTF-8 character into two escapes, such as "%C3%A9". The loop variable is unsigned so
// that c >> 4 stays within the 16 digits.
std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leaves '+' as it is, which suits paths; ParseQuery deals with '+' before calling this.
bool PercentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%41" passes with i + 2 == 2 and size 3, while "%4" is refused.
    if (i + 2 >= s.size()) return false;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own i++ passes the '%'.
    i += 2;
  }
  return true;
}

bool SplitPath(std::string_view path, std::vector<std::string>& segments) {
  segments.clear();
  if (path.empty() || path[0] != '/') return false;
  std::string_view rest = path.substr(1);
  if (rest.empty()) return true;
  size_t i = 0;
  while (true) {
    size_t j = rest.find('/', i);
    std::string seg;
    // Segments are separated first and decoded second; in the other order "%2F" would split a
    // segment.
    if (!PercentDecode(rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i), seg)) return false;
    segments.push_back(std::move(seg));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // At least one segment was pushed, so back() is valid. Just one empty entry is removed, the one
  // a trailing slash leaves.
  if (segments.back().empty()) segments.pop_back();
  return true;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view pair = query.substr(i, j - i);
    size_t eq = pair.find('=');
    std::string k, v;
    std::string rawK(pair.substr(0, eq)), rawV(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    // This must precede percent-decoding: "a+b%2Bc" becomes "a b+c", whereas afterwards the
    // decoded plus would turn into a space too.
    for (auto* s : {&rawK, &rawV}) {
      for (auto& c : *s) if (c == '+') c = ' ';
    }
    // A pair that fails to decode, has an empty key or repeats an earlier key is skipped without
    // affecting the others.
    if (PercentDecode(rawK, k) && PercentDecode(rawV, v) && !k.empty() && !out.count(k)) out[k] = v;
    i = j + 1;
  }
  return out;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Testing for the star first makes it a wildcard even where the text itself has a '*'.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      p++;
      t++;
    } else if (star != std::string_view::npos) {
      // Remembering the latest star is enough: earlier parts matched as far left as possible,
      // which leaves the most text for the rest.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t UnixMillisNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Splits the time into seconds and a three-digit remainder: 1500 gives "1970-01-01T00:00:01.500Z".
// gmtime_r yields UTC, as the "Z" states. Expects a time that is not negative.
std::string Rfc3339(int64_t unixMillis) {
  std::time_t secs = static_cast<std::time_t>(unixMillis / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[80];
  std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(unixMillis % 1000));
  return out;
}

std::string Rfc3339Now() { return Rfc3339(UnixMillisNow()); }

// The steady clock's starting point is arbitrary, so use differences between two readings; unlike
// UnixMillisNow it does not jump when the system time is set.
double MonotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string RandomHex(size_t bytes) {
  // getrandom is the kernel's secure source and, unlike RAND_bytes, costs no
  // library initialisation at start-up.
  std::vector<unsigned char> buf(bytes);
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from got.
  while (got < bytes) {
    ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      std::random_device rd;
      // Fills just the remainder; bytes already received stay.
      for (size_t i = got; i < bytes; i++) buf[i] = static_cast<unsigned char>(rd());
      break;
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  // The buffer fits any digest OpenSSL offers; SHA-256 sets len to 32, giving 64 hex digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Passing an earlier result as the seed continues that hash, so hashing "a" and then "b" equals
// hashing "ab".
uint64_t Fnv1a(std::string_view s, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char stops bytes above 127 from being sign-extended over their
  // neighbours in v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=". "A" (0x41) yields the
  // values 16 and 16, so "QQ==".
  if (i < data.size()) {
    uint32_t v = byte(i) << 16 | (i + 1 < data.size() ? byte(i + 1) << 8 : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < data.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64UrlEncode(std::string_view data) {
  std::string out = Base64Encode(data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    if (c == '=') {
      pad++;
      continue;
    }
    if (pad) return false;  // data after padding
    const char* p = std::strchr(kB64, c);
    // strchr also finds the string's terminator, so a zero byte needs its own check.
    if (!p || c == '\0') return false;
    // Old bits may shift out at the top; just the low `bits` bits are still waiting for output.
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six bits left over mean a lone final character, too little for a byte: "Q" fails, "QQ" leaves
  // four bits and passes.
  return pad <= 2 && bits < 6;
}

int64_t WholeNumber(const Json& v, int64_t lo, int64_t hi) {
  // A value too large for int64_t is caught here before the signed read; this relies on hi being
  // zero or more.
  if (v.is_number_unsigned()) return v.get<uint64_t>() > static_cast<uint64_t>(hi) ? hi : std::max(lo, v.get<int64_t>());
  if (v.is_number_integer()) return std::clamp(v.get<int64_t>(), lo, hi);
  // Anything but a number counts as 0 and is then clamped like one.
  double d = v.is_number() ? v.get<double>() : 0;
  if (!std::isfinite(d)) return d > 0 ? hi : lo;
  d = std::trunc(d);
  // The bounds are tested before the cast because casting an out-of-range double is undefined.
  // Using >= for hi also covers INT64_MAX, which rounds up as a double.
  if (d <= static_cast<double>(lo)) return lo;
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(d);
}

bool ParseDimension(std::string_view s, int& w, int& h, int max) {
  size_t x = s.find('x');
  // Requires something on both sides of the first 'x'; a second 'x' ends up in the height and is
  // refused as a non-digit.
  if (x == std::string_view::npos || x == 0 || x + 1 >= s.size()) return false;
  auto num = [&](std::string_view part, int& v) {
    // Bounding the length first keeps the running value within an int.
    if (part.size() > 6) return false;
    v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= max;
  };
  return num(s.substr(0, x), w) && num(s.substr(x + 1), h);
}

}  // namespace standin
