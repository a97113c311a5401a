/*
 * Writes a JSON tree as text by a recursive walk that appends to one shared string. EncodeJSON
 * starts it at depth 0, and containers recurse one level deeper, while strings, object keys and
 * floating-point numbers go through their own formatters. Values without a JSON form end the walk
 * with an EncodeError. The PutOmitEmpty overloads act earlier, while an object is being built, and
 * leave out zero or empty values.
 */
#include "output/json.h"

#include <cmath>

#include "util/format.h"
#include "util/strings.h"

namespace quorvel::output {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void Newline(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void Encode(std::string& out, const Json& v, bool indent, int depth) {
  // The outermost value has depth 0, so a scalar inside kMaxDepth nested arrays still passes. The
  // check also bounds the recursion.
  if (depth > kMaxDepth) throw EncodeError("json: value nested too deeply");
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      out.append(std::to_string(v.get<Json::number_integer_t>()));
      return;
    case Json::value_t::number_unsigned:
      out.append(std::to_string(v.get<Json::number_unsigned_t>()));
      return;
    case Json::value_t::number_float:
      out.append(FormatJSONNumber(v.get<double>()));
      return;
    case Json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      // Without this early return, an indented empty array would get a line break between its
      // brackets.
      if (v.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) Newline(out, depth + 1);
        Encode(out, item, indent, depth + 1);
      }
      if (indent) Newline(out, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) Newline(out, depth + 1);
        AppendJSONString(out, it.key());
        out.append(indent ? ": " : ":");
        Encode(out, it.value(), indent, depth + 1);
      }
      if (indent) Newline(out, depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
      throw EncodeError("json: unsupported type: binary");
    case Json::value_t::discarded:
      throw EncodeError("json: unsupported type: discarded");
  }
}

bool IsEmpty(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<Json::number_integer_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<Json::number_unsigned_t>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return v.empty();
    // Binary and discarded values count as non-empty, so PutOmitEmpty stores them and EncodeJSON
    // throws on them later.
    default:
      return false;
  }
}

}  // namespace

std::string EncodeJSON(const Json& value, bool indent) {
  std::string out;
  Encode(out, value, indent, 0);
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  // Copies the pending run of unchanged bytes in one go. It does not move start, so each escape
  // branch must set start past the input it replaced.
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          // Other control characters and the HTML-sensitive <, >, &.
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const util::DecodedRune d = util::DecodeRune(s.substr(i));
    // A malformed byte is replaced alone and decoding resumes at the next byte. A real U+FFFD
    // takes three bytes, so the width test lets it through unchanged.
    if (d.rune == util::kRuneError && d.width == 1) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON, but line terminators inside JavaScript string literals.
      flush();
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      start = i += d.width;
      continue;
    }
    i += d.width;
  }
  flush();
  out.push_back('"');
}

std::string FormatJSONNumber(double v) {
  if (!std::isfinite(v)) throw EncodeError("json: unsupported value: " + util::FormatValue(v));
  const double abs = std::fabs(v);
  // Zero is excluded first, as it would otherwise count as below 1e-6 and take the exponent form.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Exponent form, with a one-digit negative exponent written as e-7
    // rather than e-07.
    std::string s = util::FormatExponent(v);
    const std::size_t n = s.size();
    // For 1e-07, n is 5 and the zero at index 3 is erased, giving 1e-7; 1e-10 has a 1 there and
    // stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return util::FormatFixed(v);
}

void PutOmitEmpty(Json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}

// Without this overload a string literal would pick the bool one, since pointer to bool is a
// standard conversion and beats building a std::string.
void PutOmitEmpty(Json& obj, const char* key, const char* v) {
  if (v != nullptr && *v != '\0') obj[key] = v;
}

// Other integer types convert equally well to long long, double and bool, so callers must cast to
// avoid an ambiguous call.
void PutOmitEmpty(Json& obj, const char* key, long long v) {
  if (v != 0) obj[key] = v;
}

// NaN compares unequal to 0, so it is stored and makes EncodeJSON throw later.
void PutOmitEmpty(Json& obj, const char* key, double v) {
  if (v != 0) obj[key] = v;
}

void PutOmitEmpty(Json& obj, const char* key, bool v) {
  if (v) obj[key] = v;
}

void PutOmitEmpty(Json& obj, const char* key, const Json& v) {
  if (!IsEmpty(v)) obj[key] = v;
}

}  // namespace quorvel::output
