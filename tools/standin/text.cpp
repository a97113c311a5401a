/*
 * Turns JSON, paths, query strings and numbers taken from requests into checked values, and turns
 * values back into JSON, HTML or hex text. DumpForHtml builds on Dump, while SplitPath and
 * ParseQuery both decode through the core library's QueryUnescape, the path by way of a wrapper
 * that protects '+'. Functions that return bool report bad input that way and pass the result
 * through a reference parameter, so callers must test the return value first.
 */
#include "text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "util/random.h"

namespace standin {

std::string Dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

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
  // With exceptions turned off, bad input yields a discarded value; parsing into a local keeps
  // that away from out.
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return false;
  out = std::move(v);
  return true;
}

Json Slim(const Json& v, size_t limit) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() <= limit) return v;
    return s.substr(0, 64) + "...(" + std::to_string(s.size()) + " bytes)";
  }
  if (v.is_array() || v.is_object()) {
    Json out = v;
    // Recurses into nested values; object keys keep their full length.
    for (auto& item : out) item = Slim(item, limit);
    return out;
  }
  return v;
}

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
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// A path keeps '+' as itself; only %XX escapes are decoded.
bool pathUnescape(std::string_view s, std::string& out) {
  std::string guarded;
  // "a+b%20c" becomes "a%2Bb%20c" here and then decodes to "a+b c".
  for (char c : s) guarded += c == '+' ? std::string("%2B") : std::string(1, c);
  auto r = quorvel::api::QueryUnescape(guarded);
  if (!r.ok()) return false;
  out = std::move(r.value);
  return true;
}

}  // namespace

bool SplitPath(std::string_view path, std::vector<std::string>& segments) {
  segments.clear();
  if (path.empty() || path[0] != '/') return false;
  std::string_view rest = path.substr(1);
  if (rest.empty()) return true;
  size_t i = 0;
  while (true) {
    size_t j = rest.find('/', i);
    std::string seg;
    // Cutting at '/' comes before decoding, so an escaped slash stays inside its segment. A bad
    // escape returns with the earlier segments still in the vector.
    if (!pathUnescape(rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i), seg)) return false;
    segments.push_back(std::move(seg));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // "/a/" gives {"a", ""} and loses the last entry; "/a//" still keeps one empty segment.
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
    // Without '=' eq is npos, so the whole pair is the key and the value is empty.
    auto k = quorvel::api::QueryUnescape(pair.substr(0, eq));
    auto v = quorvel::api::QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (k.ok() && v.ok() && !k.value.empty() && !out.count(k.value)) out[k.value] = v.value;
    i = j + 1;
  }
  return out;
}

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      p++;
      t++;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one more character and retries. "a*c" on "abcc" runs out of
      // pattern after the third character, backs up, and then matches the fourth.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

std::string RandomHex(size_t bytes) {
  auto r = quorvel::util::RandomBytes(bytes);
  if (!r.ok()) {
    // Identifiers of a test service need only differ, not be secret.
    r.value.clear();
    for (size_t i = 0; i < bytes; i++) r.value += static_cast<char>(quorvel::util::RandomBelow(256));
  }
  return quorvel::util::HexEncode(r.value);
}

bool Base64Decode(std::string_view text, std::string& out) {
  // Up to two "=" end a padded text; without them the text is unpadded.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  // The ending of the text decides which form the decoder expects: "QQ==" is padded, "QQ" is not.
  auto r = quorvel::util::Base64Decode(text, quorvel::util::Base64Alphabet::Standard, pad > 0);
  if (!r.ok()) return false;
  out = std::move(r.value);
  return true;
}

uint64_t Fnv1a(std::string_view s, uint64_t seed) {
  uint64_t h = seed;
  // Unsigned bytes matter: a negative char would be sign-extended and change the upper bits of h.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

int64_t WholeNumber(const Json& v, int64_t lo, int64_t hi) {
  // Values above INT64_MAX exist only in this form, so they are compared as unsigned before any
  // signed read. hi must not be negative, or the cast makes it huge.
  if (v.is_number_unsigned())
    return v.get<uint64_t>() > static_cast<uint64_t>(hi) ? hi : std::max(lo, v.get<int64_t>());
  if (v.is_number_integer()) return std::clamp(v.get<int64_t>(), lo, hi);
  double d = v.is_number() ? v.get<double>() : 0;
  // NaN fails the comparison and gives lo.
  if (!std::isfinite(d)) return d > 0 ? hi : lo;
  d = std::trunc(d);
  if (d <= static_cast<double>(lo)) return lo;
  if (d >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(d);
}

bool ParseDimension(std::string_view s, int& w, int& h, int max) {
  size_t x = s.find('x');
  if (x == std::string_view::npos || x == 0 || x + 1 >= s.size()) return false;
  auto num = [&](std::string_view part, int& v) {
    // Six digits keep v at 999999 or less, so the int cannot overflow.
    if (part.size() > 6) return false;
    v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= max;
  };
  // w is already written when the height fails, so both are meaningful only on true.
  return num(s.substr(0, x), w) && num(s.substr(x + 1), h);
}

}  // namespace standin
