// The stand-in's JSON and text helpers: encoding and parsing, request targets,
// globs, numbers and dimensions read from requests, and random identifiers.
// Encodings, digests and secure random bytes come from the client's core
// library (src/util, src/api/url.h), not from copies here.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/url.h"
#include "util/base64.h"
#include "util/sha256.h"

namespace standin {

using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 in strings is replaced instead of throwing.
std::string Dump(const Json& v);
// JSON text safe to embed in an HTML <script> element (<, > and & escaped).
std::string DumpForHtml(const Json& v);
// Parses a JSON text; returns false (and leaves out untouched) when it is not JSON.
bool ParseJson(std::string_view text, Json& out);
// A copy in which every string longer than `limit` bytes is cut to its first
// 64 bytes followed by "...(N bytes)", so large pictures are not kept twice.
Json Slim(const Json& v, size_t limit = 65536);

std::string HtmlEscape(std::string_view s);
std::string Trim(std::string_view s);
std::string ToLower(std::string_view s);

// Splits the path of a request target into decoded segments ("/a/b%2Fc" gives
// {"a", "b/c"}). A trailing slash yields no empty last segment.
bool SplitPath(std::string_view path, std::vector<std::string>& segments);
// Query string of a target ("a=1&b=x") into decoded key/value pairs, first value wins.
std::map<std::string, std::string> ParseQuery(std::string_view query);

// Glob match where '*' matches any run of characters (including '/').
bool GlobMatch(std::string_view pattern, std::string_view text);

// n random bytes from the system's secure source, as lower-case hex.
std::string RandomHex(size_t bytes);
// FNV-1a of a text, for deterministic picture patterns.
uint64_t Fnv1a(std::string_view s, uint64_t seed = 1469598103934665603ULL);

// Standard alphabet, padding optional (data URLs of test clients may omit
// it); returns false on any other character.
bool Base64Decode(std::string_view text, std::string& out);

// A JSON number as a whole number within [lo, hi], truncated toward zero
// (out-of-range and non-finite values are clamped, never cast as they are).
int64_t WholeNumber(const Json& v, int64_t lo, int64_t hi);

// "1024x768" into width and height (each 1..max); false when malformed.
bool ParseDimension(std::string_view s, int& w, int& h, int max = 4096);

}  // namespace standin
