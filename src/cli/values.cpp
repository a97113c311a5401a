// Flag values: parsing from command-line text and display of defaults.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "cli/internal.h"
#include "util/duration.h"
#include "util/format.h"
#include "util/quote.h"
#include "util/strings.h"

namespace quorvel::cli {
namespace {

// Works on ASCII alone and ignores the locale, so number syntax is the same on every system.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error numError(const char* fn, std::string_view s, const char* what) {
  return Error(std::string("strconv.") + fn + ": parsing " + util::Quote(s) + ": " + what);
}

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoreOK(std::string_view s) {
  // saw holds the kind of the previous character: '^' for none yet, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. "1_000" passes; "_1", "1__2" and "1_"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_1f" through.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = lower(s[i]);
    if (isDigit(c) || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit, so "1_.5" and "1_e5" stop here.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The syntax of a floating-point literal: decimal with an optional exponent,
// or hexadecimal with a mandatory binary exponent; underscores between digits.
bool validFloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = false;
  // Needs at least one character after "0x". A bare "0x" is read as the decimal digit 0 with an x
  // left over, and the final length check refuses it.
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, sawDot = false, sawDigits = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second dot ends the scan, and the text is then refused because not all of it was
      // consumed.
      if (sawDot) break;
      sawDot = true;
    } else if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  // In hexadecimal e is a digit, so the exponent is marked by p: "0x1p-2" is 0.25. The exponent's
  // own digits are decimal in both forms.
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (i >= s.size() || !isDigit(s[i])) return false;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    // "0x10" is therefore no valid float, although ParseIntText reads it as 16.
    return false;
  }
  if (underscores && !underscoreOK(s.substr(0, i))) return false;
  return i == s.size();
}

// "inf", "infinity" (any case, optional sign) and "nan" (any case).
bool specialFloat(std::string_view s, double& v) {
  std::string l = util::ToLower(s);
  double sign = 1;
  std::string_view body = l;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    if (body[0] == '-') sign = -1;
    body.remove_prefix(1);
    // A sign is allowed before infinity but not before nan; "-nan" goes on to the syntax check and
    // fails there.
    if (body == "nan") return false;
  }
  if (body == "inf" || body == "infinity") {
    v = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  if (body == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

// Fields of a list default, comma-separated, quoted where a field holds a
// comma, a quote or a line break or starts with a blank.
std::string listAsCSV(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ',';
    const std::string& f = list[i];
    // A field consisting of just a backslash and a dot is quoted as well. An empty field is
    // written as nothing, without quotes.
    bool quote = f == "\\.";
    if (!f.empty() && !quote) {
      quote = f.find_first_of(",\"\r\n") != std::string::npos || util::IsSpace(util::DecodeRune(f).rune);
    }
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      // A quote inside a quoted field is doubled: the fields a,b and x"y come out as "a,b","x""y".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace

Result<int64_t> ParseIntText(std::string_view s0) {
  const char* fn = "ParseInt";
  std::string_view s = s0;
  if (s.empty()) return numError(fn, s0, "invalid syntax");
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return numError(fn, s0, "invalid syntax");
  // The base comes from the prefix: 0x, 0o, 0b, or a leading 0 for octal.
  std::string_view digits = s;
  uint64_t base = 10;
  // The size checks require a digit position after the prefix. A bare "0x" thus goes to the octal
  // branch, where x is no digit and is refused. "0" leaves no digits and gives 0, "010" gives 8,
  // and "08" is invalid.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits 64 bits; for base 16 it is 2 to the power 60.
  // Testing against it before multiplying avoids a silent wrap.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false, range = false;
  uint64_t n = 0;
  for (char c : digits) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<uint64_t>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters up to z get values from 10 to 35, and the comparison with base sorts out those
      // that are no digits in it.
      d = static_cast<uint64_t>(lower(c) - 'a' + 10);
    } else {
      return numError(fn, s0, "invalid syntax");
    }
    if (d >= base) return numError(fn, s0, "invalid syntax");
    if (n >= cutoff) {
      range = true;
      break;
    }
    n *= base;
    uint64_t n1 = n + d;
    // The product fits but the sum may still wrap. For 18446744073709551616, n is
    // 18446744073709551610 and adding 6 gives 0, which is less than n.
    if (n1 < n) {
      range = true;
      break;
    }
    n = n1;
  }
  // Checks s and not digits, because the prefix decides whether an underscore may come first.
  // After an overflow the rest of the text was not read, and the range error stands.
  if (!range && underscores && !underscoreOK(s)) return numError(fn, s0, "invalid syntax");
  const uint64_t limit = uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, while the same number
  // without the sign is out of range.
  if (range || (!neg && n >= limit) || (neg && n > limit)) return numError(fn, s0, "value out of range");
  // Negates while still unsigned, since 2 to the power 63 has no positive int64_t form.
  return neg ? static_cast<int64_t>(~n + 1) : static_cast<int64_t>(n);
}

Result<double> ParseFloatText(std::string_view s) {
  const char* fn = "ParseFloat";
  double v = 0;
  // Has to come before the syntax check, which knows only digits and would refuse "inf" and "nan".
  if (specialFloat(s, v)) return v;
  if (!validFloatSyntax(s)) return numError(fn, s, "invalid syntax");
  std::string clean;
  for (char c : s) {
    // strtod does not know underscores. Their positions were checked above, so removing them
    // cannot make a malformed number look valid.
    if (c != '_') clean += c;
  }
  errno = 0;
  char* end = nullptr;
  v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return numError(fn, s, "invalid syntax");
  // strtod reports ERANGE for results that are too small as well; those are accepted as the tiny
  // value or zero it returns. So 1e400 is an error and 1e-400 is not.
  if (errno == ERANGE && std::isinf(v)) return numError(fn, s, "value out of range");
  return v;
}

Result<bool> ParseBoolText(std::string_view s) {
  // Only these spellings count: "yes", "on" and "tRUE" are errors.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return numError("ParseBool", s, "invalid syntax");
}

std::string DefaultText(const Flag& f) {
  switch (f.type) {
    case FlagType::String:
      return std::get<std::string>(f.Default());
    case FlagType::StringArray:
      // The list a and b,c is shown as [a,"b,c"].
      return "[" + listAsCSV(std::get<std::vector<std::string>>(f.Default())) + "]";
    case FlagType::Int:
      return std::to_string(std::get<int64_t>(f.Default()));
    case FlagType::Double:
      return util::FormatValue(std::get<double>(f.Default()));
    case FlagType::Bool:
      return std::get<bool>(f.Default()) ? "true" : "false";
    case FlagType::Duration:
      return util::FormatDuration(std::get<std::chrono::nanoseconds>(f.Default()));
  }
  return "";
}

bool DefaultIsZero(const Flag& f) {
  // Compares the displayed text, so the zero forms below must match what DefaultText writes;
  // changing a format there means changing it here. A list holding one empty string also shows as
  // [] and counts as zero.
  std::string d = DefaultText(f);
  switch (f.type) {
    case FlagType::String:
      return d.empty();
    case FlagType::StringArray:
      return d == "[]";
    case FlagType::Int:
    case FlagType::Double:
      return d == "0";
    case FlagType::Bool:
      return d == "false";
    case FlagType::Duration:
      return d == "0s";
  }
  return false;
}

std::string TypeDisplayName(FlagType t) {
  switch (t) {
    case FlagType::String:
      return "string";
    case FlagType::StringArray:
      return "stringArray";
    case FlagType::Int:
      return "int";
    case FlagType::Double:
      return "float";
    case FlagType::Bool:
      return "";
    case FlagType::Duration:
      return "duration";
  }
  return "";
}

int EditDistance(std::string_view a0, std::string_view b0) {
  const std::string a = util::ToLower(a0), b = util::ToLower(b0);
  // Two rows are enough: prev[i] is the distance between the first i bytes of a and the first j -
  // 1 bytes of b, and cur is the row being filled for j.
  std::vector<int> prev(a.size() + 1), cur(a.size() + 1);
  for (size_t i = 0; i <= a.size(); i++) prev[i] = static_cast<int>(i);
  for (size_t j = 1; j <= b.size(); j++) {
    cur[0] = static_cast<int>(j);
    for (size_t i = 1; i <= a.size(); i++) {
      if (a[i - 1] == b[j - 1]) {
        cur[i] = prev[i - 1];
      } else {
        // The three neighbours stand for adding a byte of b, dropping a byte of a and replacing
        // one by the other, each costing 1. "cat" and "cut" differ by one replacement, so the
        // result is 1.
        cur[i] = std::min({prev[i], cur[i - 1], prev[i - 1]}) + 1;
      }
    }
    std::swap(prev, cur);
  }
  // After the last swap the finished row is in prev. With b empty the loop never runs and the
  // start row gives the length of a.
  return prev[a.size()];
}

namespace {
template <class T>
Error assign(FlagValue& slot, Result<T> parsed) {
  // The slot is left alone on failure, so a flag keeps its earlier value when its new text cannot
  // be parsed.
  if (!parsed.ok()) return parsed.err;
  slot = std::move(parsed.value);
  return Error{};
}
}  // namespace

Error Parser::SetFlag(Flag& f, const std::string& value) {
  switch (f.type) {
    case FlagType::String:
      f.value_ = value;
      break;
    case FlagType::StringArray:
      // The first occurrence replaces the default, later ones append.
      if (!f.changed) {
        f.value_ = std::vector<std::string>{value};
      } else {
        std::get<std::vector<std::string>>(f.value_).push_back(value);
      }
      break;
    case FlagType::Int:
      if (Error e = assign(f.value_, ParseIntText(value))) return e;
      break;
    case FlagType::Double:
      if (Error e = assign(f.value_, ParseFloatText(value))) return e;
      break;
    case FlagType::Bool:
      if (Error e = assign(f.value_, ParseBoolText(value))) return e;
      break;
    case FlagType::Duration:
      if (Error e = assign(f.value_, util::ParseDuration(value))) return e;
      break;
  }
  // Reached only when the value was stored; a parse error returns earlier and leaves changed as it
  // was.
  f.changed = true;
  return Error{};
}

}  // namespace quorvel::cli
