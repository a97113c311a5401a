/*
 * Reads loosely typed JSON members as text, numbers and times, giving a fallback value where the
 * data does not fit. Member lookups go through one helper that answers a null pointer for an
 * absent key or a non-object. On top of it, stringField serves the text and ID readers, and
 * numberField hands strings to parseDecimal before wholeNumberField narrows the result.
 */
#include "canvas/fields.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "util/format.h"

namespace quorvel::canvas {

namespace {

// The pointer refers into obj and is good only while obj lives and is not changed.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string stringField(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return util::FormatValue(*v);
}

// Checks the grammar by hand before converting, because strtod alone would also accept leading
// blanks, hex forms and "inf".
std::optional<double> parseDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDigit(s[i])) i++, intDigits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && isDigit(s[i])) i++, fracDigits++;
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, "." does not.
  if (intDigits + fracDigits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) i++, expDigits++;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The text is now a plain decimal literal, which strtod reads exactly as
  // written (no locale-dependent forms can reach it).
  std::string text(s);
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // "1e999" overflows to infinity and is refused. A range error with a nonzero result is refused
  // too, while a literal that underflows to zero is read as 0.
  if (end != text.c_str() + text.size() || !std::isfinite(v) || (errno == ERANGE && v != 0)) return std::nullopt;
  return v;
}

double numberField(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return parseDecimal(v->get_ref<const std::string&>()).value_or(0);
  return 0;
}

int64_t wholeNumberField(const nlohmann::json& obj, std::string_view key) {
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  double v = std::trunc(numberField(obj, key));
  // The clamp comes before the cast, since converting a double outside the int64_t range is
  // undefined behaviour. -2.7 has become -2 by now.
  if (v > kLimit) v = kLimit;
  if (v < -kLimit) v = -kLimit;
  return static_cast<int64_t>(v);
}

std::string firstString(const nlohmann::json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string v = stringField(obj, k);
    // An empty string counts as absent, so {"mimeType":"","mime_type":"image/png"} yields the
    // second key's value; a number 0 reads as "0" and is taken.
    if (!v.empty()) return v;
  }
  return "";
}

const nlohmann::json& canvasObjectMetadata(const nlohmann::json& obj) {
  // Static so that the returned reference stays valid after the call; callers share this one
  // object.
  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json* m = member(obj, "metadata");
  return m != nullptr && m->is_object() ? *m : empty;
}

const nlohmann::json* findCanvasObject(const std::vector<nlohmann::json>& objects, std::string_view id) {
  for (const auto& o : objects) {
    // The address points into the vector and is lost once the vector reallocates or is destroyed.
    if (stringField(o, "id") == id) return &o;
  }
  return nullptr;
}

std::optional<util::Time> parseCanvasTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (auto t = util::ParseRFC3339(text); t.ok()) return t.value;
  if (auto t = util::ParseDateTimeUTC(text); t.ok()) return t.value;
  return std::nullopt;
}

}  // namespace quorvel::canvas
