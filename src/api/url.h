// URLs: parsing, RFC 3986 reference resolution, origins, and the
// percent-encoding of path segments and query values.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel::api {

// A parsed URL. Components are kept in their raw (still percent-encoded)
// form; `scheme` is lower-cased.
struct URL {
  std::string scheme;     // "" for a relative reference
  bool hasAuthority = false;
  std::string userinfo;   // without the "@"
  std::string host;       // as written; IPv6 literals keep their brackets
  std::string port;       // digits only, "" when none is written
  std::string path;       // raw; "" or beginning with "/" when hasAuthority
  bool hasQuery = false;
  std::string query;      // without the "?"
  bool hasFragment = false;
  std::string fragment;   // without the "#"

  // Parses an absolute URL or a relative reference. Errors read
  // `parse "<raw>": <reason>`, for example `parse "http://a b": invalid
  // character " " in host name`.
  static Result<URL> Parse(std::string_view raw);

  // The URL as text. Bytes that may not stand in a URL (blanks, controls,
  // non-ASCII, `"<>\^`{|}`) are percent-encoded; existing escapes are kept.
  std::string String() const;

  // The host without brackets, lower-cased ("[::1]" gives "::1").
  std::string Hostname() const;
  // The written port, or the scheme's default ("80" for http, "443" for
  // https, "" for other schemes).
  std::string EffectivePort() const;
};

// RFC 3986 section 5.2: the target of `ref` resolved against `base`
// (dot segments removed, a path beginning with "/" replacing base's path).
URL ResolveReference(const URL& base, const URL& ref);

// True when both URLs have a host and the same scheme, host (compared
// without letter case) and effective port.
bool SameOrigin(const URL& a, const URL& b);

// One path segment: every byte but the unreserved characters and
// "$&+:=@" is percent-encoded, so "/", "?", "#", "%" and blanks cannot change
// the path; the segments "." and ".." become "%2E" and "%2E%2E" so that no
// dot-segment step removes them. "a b/c" gives "a%20b%2Fc".
std::string PathSegment(std::string_view s);

// The file:// URL of an absolute path: every byte but the unreserved
// characters and "/" percent-encoded. "/a b/é" gives "file:///a%20b/%C3%A9".
std::string FileURL(std::string_view absolutePath);

// A query-string value (or key): unreserved characters kept, space as "+",
// everything else percent-encoded. "a b&c=d" gives "a+b%26c%3Dd".
std::string QueryEscape(std::string_view s);

// The inverse of QueryEscape: "+" becomes a space and "%XX" its byte. A "%"
// that does not start a two-digit hexadecimal escape is an error
// (`invalid URL escape "%zz"`).
Result<std::string> QueryUnescape(std::string_view s);

// A URL as it may appear in a document, an error text or the request log:
// the userinfo of its authority (a password in QUORVEL_API_URL) is removed,
// and with dropQuery also the query and the fragment (the signature of a
// signed storage or upload address, which lets anyone who reads it fetch the
// object). The rest is kept byte for byte; text that is not a URL is treated
// the same way, so nothing that looks like "user:pw@" before the host
// survives. "https://u:p@h/a?sig=x" gives "https://h/a?sig=x", or "https://h/a"
// with dropQuery.
std::string RedactURL(std::string_view raw, bool dropQuery);

}  // namespace quorvel::api
