// The one JSON writer of the program (documents on standard output, history
// lines, cache files, request bodies).
//
// Values are nlohmann::ordered_json: records are built in their declared key
// order; generic maps decoded from the service are nlohmann::json (keys kept
// sorted) and keep that ascending order when converted. The writer itself is
// ours because nlohmann's dump() does not follow the output rules: `<`, `>`,
// `&` are escaped, invalid UTF-8 becomes U+FFFD, U+2028/U+2029 are escaped,
// doubles print in the shortest round-trip form (integral doubles without
// ".0", exponent form outside [1e-6, 1e21)).
#pragma once

#include <concepts>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::output {

using Json = nlohmann::ordered_json;

// Raised by EncodeJSON for values JSON cannot hold (NaN, infinities, binary
// values) and for nesting deeper than kMaxDepth levels.
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kMaxDepth = 10000;

// Most levels of nesting accepted in JSON from the caller (--set, --json),
// checked with jsonread::NestedDeeperThan before parsing: the request that
// carries the value adds a few levels of its own below kMaxDepth.
inline constexpr int kMaxInputDepth = kMaxDepth - 100;

// Indented (two spaces, no trailing newline) or compact encoding.
std::string EncodeJSON(const Json& value, bool indent);

// Appends the JSON string literal for s (with quotes) to out.
void AppendJSONString(std::string& out, std::string_view s);

// The shortest text of a double that reads back to the same value, in the
// JSON number form described above. Non-finite values are not valid JSON; the
// caller must not pass them (EncodeJSON reports them through an exception).
std::string FormatJSONNumber(double v);

// Helpers for records whose members are "omitted when empty".
void PutOmitEmpty(Json& obj, const char* key, const std::string& v);
void PutOmitEmpty(Json& obj, const char* key, long long v);
void PutOmitEmpty(Json& obj, const char* key, double v);
void PutOmitEmpty(Json& obj, const char* key, bool v);
void PutOmitEmpty(Json& obj, const char* key, const Json& v);  // null, empty array/object, "" , 0, false omitted
// Without these, a string literal would pick the bool overload and an int or
// int64_t would be ambiguous.
void PutOmitEmpty(Json& obj, const char* key, const char* v);
template <std::integral T>
  requires(!std::same_as<T, bool>)
void PutOmitEmpty(Json& obj, const char* key, T v) {
  if (v != 0) obj[key] = v;
}

// Converts a generic value (sorted keys) into the writer's value type.
inline Json FromGeneric(const nlohmann::json& v) { return Json(v); }

}  // namespace quorvel::output
