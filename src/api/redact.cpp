#include "api/redact.h"

#include <cstring>

namespace quorvel::api {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Byte classes as tables: the base64 run of a data URL is tens of megabytes.
struct ByteClass {
  bool in[256] = {};
  explicit constexpr ByteClass(const char* extra) {
    for (int c = 0; c < 256; c++) {
      in[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (const char* p = extra; *p; p++) in[static_cast<unsigned char>(*p)] = true;
  }
  bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
};

constexpr ByteClass isSubtypeChar(".+-");
constexpr ByteClass isBase64Char("+/=");

// A cursor over the body; every step moves forward only.
struct Scan {
  std::string_view s;
  size_t i;

  bool lit(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  void blanks() {
    while (i < s.size() && isBlank(s[i])) i++;
  }
  // Blanks, ":", blanks.
  bool colon() {
    blanks();
    if (i >= s.size() || s[i] != ':') return false;
    i++;
    blanks();
    return true;
  }
  // Everything up to and including the next `stop`.
  bool through(char stop) {
    const void* p = i < s.size() ? std::memchr(s.data() + i, stop, s.size() - i) : nullptr;
    if (!p) return false;
    i = static_cast<size_t>(static_cast<const char*>(p) - s.data()) + 1;
    return true;
  }
};

// One match: its length and the replacement text.
struct Match {
  size_t length = 0;
  std::string replacement;
};

// Replaces every match from left to right, in place. `trigger` is the first
// byte of every match; `at` tries a match at one position (empty length:
// none). A body without matches is not copied.
template <class Matcher>
void replaceAll(std::string& s, char trigger, Matcher at) {
  std::string out;
  size_t copied = 0;
  bool matched = false;
  size_t pos = s.find(trigger);
  while (pos != std::string::npos) {
    Match m = at(s, pos);
    if (m.length == 0) {
      pos = s.find(trigger, pos + 1);
      continue;
    }
    if (!matched) out.reserve(s.size());
    matched = true;
    out.append(s, copied, pos - copied);
    out += m.replacement;
    copied = pos + m.length;
    pos = s.find(trigger, copied);
  }
  if (!matched) return;
  out.append(s, copied, std::string::npos);
  s.swap(out);
}

std::string lengthTag(size_t n) { return "<base64 len=" + std::to_string(n) + ">"; }

// "(image|first_frame_image|last_frame_image)"\s*:\s*"[^"]*"
Match imageMember(std::string_view s, size_t start) {
  for (std::string_view key : {"image", "first_frame_image", "last_frame_image"}) {
    Scan sc{s, start + 1};
    if (!sc.lit(key) || !sc.lit("\"") || !sc.colon() || !sc.lit("\"") || !sc.through('"')) continue;
    size_t n = sc.i - start;
    return {n, "\"" + std::string(key) + "\":\"" + lengthTag(n) + "\""};
  }
  return {};
}

// "images_base64"\s*:\s*\[[^\]]*\]
Match imagesBase64Member(std::string_view s, size_t start) {
  Scan sc{s, start};
  if (!sc.lit("\"images_base64\"") || !sc.colon() || !sc.lit("[") || !sc.through(']')) return {};
  size_t n = sc.i - start;
  return {n, "\"images_base64\":[\"" + lengthTag(n) + "\"]"};
}

// data:image/[a-zA-Z0-9.+-]+;base64,[A-Za-z0-9+/=]+
Match dataURL(std::string_view s, size_t start) {
  Scan sc{s, start};
  if (!sc.lit("data:image/")) return {};
  size_t from = sc.i;
  while (sc.i < s.size() && isSubtypeChar(s[sc.i])) sc.i++;
  if (sc.i == from || !sc.lit(";base64,")) return {};
  from = sc.i;
  while (sc.i < s.size() && isBase64Char(s[sc.i])) sc.i++;
  if (sc.i == from) return {};
  return {sc.i - start, lengthTag(sc.i - start)};
}

// "turn_token"\s*:\s* and a JSON string (escapes honoured; an unterminated
// one runs to the end) or a bare scalar.
Match turnToken(std::string_view s, size_t start) {
  Scan sc{s, start};
  if (!sc.lit("\"turn_token\"") || !sc.colon() || sc.i >= s.size()) return {};
  if (s[sc.i] == '"') {
    sc.i++;
    while (sc.i < s.size() && s[sc.i] != '"') sc.i += s[sc.i] == '\\' ? 2 : 1;
    sc.i = sc.i < s.size() ? sc.i + 1 : s.size();
  } else {
    size_t from = sc.i;
    while (sc.i < s.size() && !isBlank(s[sc.i]) && s[sc.i] != ',' && s[sc.i] != '}' && s[sc.i] != ']') sc.i++;
    if (sc.i == from) return {};
  }
  return {sc.i - start, "\"turn_token\":\"<redacted>\""};
}

}  // namespace

std::string redactRequestBody(std::string_view body) {
  std::string s(body);
  replaceAll(s, '"', imageMember);
  replaceAll(s, '"', imagesBase64Member);
  replaceAll(s, 'd', dataURL);
  replaceAll(s, '"', turnToken);
  return s;
}

}  // namespace quorvel::api
