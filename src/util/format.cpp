/*
 * Turns doubles and JSON values into text. ShortestDigits splits a finite double into sign, digits
 * and decimal point, and Fixed or Exponent lays those parts out, so both forms show the same
 * digits. The double FormatValue chooses between them by magnitude, while AppendValue walks a JSON
 * value recursively and sends its numbers back through that choice.
 */
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

namespace quorvel::util {

namespace {

// Shortest round-trip digits of a finite double: value = 0.digits * 10^point.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros, "0" for zero
  int point = 0;       // position of the decimal point relative to digits
};

Digits ShortestDigits(double v) {
  // to_chars in scientific form without a precision gives the shortest
  // digits that read back to v: "d.ddde+XX".
  char buf[64];
  // The longest such text, like "-1.7976931348623157e+308", has 24 characters, so the buffer
  // always suffices.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  std::size_t i = 0;
  if (text[i] == '-') {
    d.negative = true;
    ++i;
  }
  const std::size_t e = text.find('e');
  for (; i < e; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  int exp = 0;
  const std::string_view expText = text.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so the plus is skipped.
  const char* first = expText.data() + (expText[0] == '+' ? 1 : 0);
  std::from_chars(first, expText.data() + expText.size(), exp);
  // Zero has no significant digit; point 1 places its single digit before the decimal point, so
  // Fixed gives "0" or "-0".
  if (d.digits == "0") {
    d.point = 1;
    return d;
  }
  // Scientific form has one digit before the point, this form has none: 1234.5 is "1.2345e+03",
  // which becomes digits "12345" with point 4.
  d.point = exp + 1;
  return d;
}

// The point falls before, after or inside the digits: "15" with point -2 gives "0.0015", "1" with
// point 6 gives "100000", and "12345" with point 4 gives "1234.5".
std::string Fixed(const Digits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.point), '0');
    out.append(d.digits);
  } else if (d.point >= n) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point), std::string::npos);
  }
  return out;
}

std::string Exponent(const Digits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  // Undoes the shift by one made in ShortestDigits: 1.5e-07 is held as "15" with point -6, so exp
  // is -7 and is padded to "07".
  const int exp = d.digits == "0" ? 0 : d.point - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  const std::string expDigits = std::to_string(std::abs(exp));
  if (expDigits.size() < 2) out.push_back('0');
  out.append(expDigits);
  return out;
}

void AppendValue(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out.append("<nil>");
      break;
    case nlohmann::json::value_t::string:
      out.append(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers pass through double as well, so those beyond 2^53 may be rounded, and 1000000
      // prints as "1e+06".
      out.append(FormatValue(v.get<double>()));
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(' ');
        first = false;
        AppendValue(out, item);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.append("map[");
      bool first = true;
      // nlohmann::json keeps its objects in a std::map by default, which gives the ascending key
      // order.
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(key);
        out.push_back(':');
        AppendValue(out, item);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      out.append("<nil>");
      break;
  }
}

}  // namespace

std::string FormatFixed(double v) { return Fixed(ShortestDigits(v)); }

std::string FormatExponent(double v) { return Exponent(ShortestDigits(v)); }

std::string FormatValue(double v) {
  // Non-finite values must be caught first, because their to_chars text has no exponent for
  // ShortestDigits to split at.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Digits d = ShortestDigits(v);
  const int exp = d.point - 1;
  if (d.digits != "0" && (exp < -4 || exp >= 6)) return Exponent(d);
  return Fixed(d);
}

std::string FormatValue(const nlohmann::json& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

}  // namespace quorvel::util
