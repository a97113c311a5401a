/*
 * Splits URL text into its parts, puts them together again, resolves references against a base and
 * escapes strings for use in URLs. URL::Parse stores path, query and fragment as written, with
 * escapes undecoded, and String encodes only bytes that cannot stand in a URL, so existing escapes
 * are not doubled. ResolveReference works on two parsed URLs and relies on mergePaths and
 * removeDotSegments for the path. RedactURL works on raw text instead, so it can also shorten text
 * that Parse would refuse.
 */
#include "api/url.h"

#include <algorithm>

#include "util/strings.h"

namespace quorvel::api {

namespace {

// ASCII ranges, so the result does not depend on the locale.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

constexpr const char* kHex = "0123456789ABCDEF";

// Takes an unsigned byte so that values from 0x80 up index the table correctly: 0x2F gives digits
// 2 and 15, hence "%2F".
void appendEscaped(std::string& out, unsigned char b) {
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

Error parseError(std::string_view raw, const std::string& reason) {
  return Error("parse \"" + std::string(raw) + "\": " + reason);
}

// Every "%" must start a two-digit hexadecimal escape; returns the first bad
// one ("%zz", "%4"), or "" when all are good.
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      i += 2;
      continue;
    }
    // substr stops at the end of the text, so a cut-off "%4" comes back as just that.
    return std::string(s.substr(i, 3));
  }
  return "";
}

// Characters a host name may hold as they are (besides letters, digits and
// bytes from 0x80 up, which name international hosts).
bool hostCharOK(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isUnreserved(c)) return true;
  // Brackets and colons occur in IPv6 literals. "%" is let through here because parseAuthority
  // checks the escapes separately.
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"': case '%':
      return true;
    default:
      return false;
  }
}

// True for an empty string, which is how "host:" passes with an empty port.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Bytes that cannot stand in a URL as they are.
bool mustEncode(unsigned char b) {
  // "%" is not among these bytes, so escapes already present survive: "a b%20c" becomes
  // "a%20b%20c".
  if (b <= 0x20 || b >= 0x7f) return true;
  switch (b) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

std::string encodeInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (mustEncode(b)) appendEscaped(out, b);
    else out += c;
  }
  return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // Moves one segment at a time from `in` to `out`. For "/a/b/../c", `out` grows to "/a/b", ".."
  // cuts it back to "/a", and the result is "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Removes two of the three characters, because the second slash starts the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment together with its slash. With nothing left to drop, ".." has no
      // effect: "/../a" gives "/a".
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search skips a leading slash, so each piece is "/segment" and at least one character
      // long; the loop therefore always advances.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// Replaces what follows the base's last slash: "/a/b" with "c" gives "/a/c". A base with a host
// but no path counts as "/".
std::string mergePaths(const URL& base, const std::string& refPath) {
  if (base.hasAuthority && base.path.empty()) return "/" + refPath;
  auto slash = base.path.rfind('/');
  if (slash == std::string::npos) return refPath;
  return base.path.substr(0, slash + 1) + refPath;
}

// Splits "userinfo@host:port" into `u`. Host and port are stored only after all checks have
// passed.
Error parseAuthority(std::string_view raw, std::string_view authority, URL& u) {
  // The last "@" separates, so "a@b@h" has userinfo "a@b" and host "h".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // The colons of an IPv6 literal are not port separators, so the port is looked for after "]".
  // "[::1]:8080" gives host "[::1]", brackets included, and port "8080".
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return parseError(raw, "missing ']' in host");
    std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || !allDigits(after.substr(1))) {
        return parseError(raw, "invalid port \"" + std::string(after) + "\" after host");
      }
      port = after.substr(1);
    }
  } else {
    // The text after the last colon must be a port: "h:80" splits into "h" and "80", while "h:8x"
    // is an error.
    auto colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view p = host.substr(colon);
      if (!allDigits(p.substr(1))) return parseError(raw, "invalid port \"" + std::string(p) + "\" after host");
      port = p.substr(1);
      host = host.substr(0, colon);
    }
  }
  for (char c : host) {
    if (!hostCharOK(c)) return parseError(raw, "invalid character \"" + std::string(1, c) + "\" in host name");
  }
  if (auto bad = badEscape(host); !bad.empty()) return parseError(raw, "invalid URL escape \"" + bad + "\"");
  u.host = std::string(host);
  u.port = std::string(port);
  return {};
}

}  // namespace

// The order of the cuts matters. The fragment goes first, since it may contain "?", then the
// scheme, the query and the authority; what remains is the path.
Result<URL> URL::Parse(std::string_view raw) {
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return parseError(raw, "invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // Kept apart from the text so that "a#" and "a" stay different when written out again.
    // hasQuery does the same for "?".
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (auto bad = badEscape(u.fragment); !bad.empty()) return parseError(raw, "invalid URL escape \"" + bad + "\"");
  }
  // Scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot start a scheme, so the text is read as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(raw, "missing protocol scheme");
      u.scheme = util::ToLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    // Reached after a colon and at any character a scheme cannot hold, so the colon in "a/b:c" is
    // not taken for a scheme's end.
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // "?" and "#" are already cut off, so a slash or the end of the text closes the authority.
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.hasAuthority = true;
    if (Error err = parseAuthority(raw, authority, u)) return err;
  } else if (u.scheme.empty()) {
    // "1a:b" gets here, because a digit cannot start a scheme. It is refused as ambiguous;
    // "./1a:b" is accepted.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return parseError(raw, "first path segment in URL cannot contain colon");
    }
  }
  if (auto bad = badEscape(rest); !bad.empty()) return parseError(raw, "invalid URL escape \"" + bad + "\"");
  u.path = std::string(rest);
  return u;
}

// Not necessarily the parsed text: the scheme is in lower case, and an empty userinfo or port
// loses its "@" or ":".
std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
    if (!port.empty()) out += ":" + port;
  }
  out += encodeInvalid(path);
  if (hasQuery) out += "?" + encodeInvalid(query);
  if (hasFragment) out += "#" + encodeInvalid(fragment);
  return out;
}

// The form for comparing hosts: "[::1]" becomes "::1", and letters become lower case.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return util::ToLower(h);
}

std::string URL::EffectivePort() const {
  if (!port.empty()) return port;
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
  } else {
    if (ref.hasAuthority) {
      t = ref;
      t.path = removeDotSegments(ref.path);
    } else {
      t.hasAuthority = base.hasAuthority;
      t.userinfo = base.userinfo;
      t.host = base.host;
      t.port = base.port;
      if (ref.path.empty()) {
        t.path = base.path;
        // An empty path keeps the base's query unless the reference brings its own, even an empty
        // one.
        t.hasQuery = ref.hasQuery || base.hasQuery;
        t.query = ref.hasQuery ? ref.query : base.query;
      } else {
        t.path = removeDotSegments(ref.path[0] == '/' ? ref.path : mergePaths(base, ref.path));
        t.hasQuery = ref.hasQuery;
        t.query = ref.query;
      }
    }
    t.scheme = base.scheme;
  }
  // The fragment comes from the reference alone; the base's is dropped even for an empty
  // reference.
  t.hasFragment = ref.hasFragment;
  t.fragment = ref.fragment;
  return t;
}

// Compares scheme, host and effective port; userinfo plays no part. Without a host on both sides
// the answer is false, even for two identical URLs.
bool SameOrigin(const URL& a, const URL& b) {
  if (!a.hasAuthority || !b.hasAuthority || a.host.empty() || b.host.empty()) return false;
  return a.scheme == b.scheme && a.Hostname() == b.Hostname() && a.EffectivePort() == b.EffectivePort();
}

// Escapes "/" and "%" as well, so the result stays one segment. Plain "." and ".." are spelled out
// because removeDotSegments would otherwise act on them.
std::string PathSegment(std::string_view s) {
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += c;
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string FileURL(std::string_view absolutePath) {
  std::string out = "file://";
  out.reserve(out.size() + absolutePath.size());
  for (char c : absolutePath) {
    if (isUnreserved(c) || c == '/') out += c;
    else appendEscaped(out, static_cast<unsigned char>(c));
  }
  return out;
}

// Form encoding: a space becomes "+", so a real plus must become "%2B". "a b+c" gives "a+b%2Bc".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isUnreserved(c)) out += c;
    else if (c == ' ') out += '+';
    else appendEscaped(out, static_cast<unsigned char>(c));
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  // This check also guarantees two hex digits after each "%", so the loop can read s[i + 1] and
  // s[i + 2] without a bounds test.
  if (auto bad = badEscape(s); !bad.empty()) return Error("invalid URL escape \"" + bad + "\"");
  // `| 0x20` lowers a letter, so "F" and "f" both give 15; "%2F" decodes to 2 * 16 + 15 = 47, a
  // slash.
  auto hexValue = [](char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string RedactURL(std::string_view raw, bool dropQuery) {
  std::string out(raw);
  // The authority runs from "//" (after a scheme, or at the start of a
  // network-path reference) to the next "/", "?" or "#"; its userinfo ends
  // at its last "@".
  size_t start = std::string::npos;
  const size_t scheme = out.find("://");
  if (scheme != std::string::npos && out.find_first_of("/?#") == scheme + 1) {
    start = scheme + 3;
  } else if (out.rfind("//", 0) == 0) {
    start = 2;
  }
  if (start != std::string::npos) {
    const size_t end = std::min(out.find_first_of("/?#", start), out.size());
    const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    // An "@" outside the authority, for example in the path, is no userinfo and stays.
    if (at != std::string::npos && at >= start && at < end) out.erase(start, at + 1 - start);
  }
  if (dropQuery) {
    // Cuts at the first "?" or "#", so a fragment is removed along with the query.
    const size_t q = out.find_first_of("?#", start == std::string::npos ? 0 : start);
    if (q != std::string::npos) out.erase(q);
  }
  return out;
}

}  // namespace quorvel::api
