// Text forms of numbers and values: Go's strconv 'f' and 'e' shortest forms
// and the %v form used in text output.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace quorvel::util {

// The shortest decimal digits that read back to v, in plain decimal form
// ("100000", "0.000001", "-0"). v must be finite.
std::string FormatFixed(double v);

// The same digits in exponent form with at least two exponent digits
// ("1e+21", "1.5e-07"). v must be finite.
std::string FormatExponent(double v);

// %v of a number: the shortest form, in exponent form when the decimal
// exponent is below -4 or at least 6 (1e+06, 1.5e+06, 1e-05; 123456, 0.0001
// stay plain); "NaN", "+Inf", "-Inf" for the non-finite values.
std::string FormatValue(double v);

// %v of a decoded JSON value: strings unquoted, numbers as above (integers
// too, as JSON numbers are doubles), true/false, "<nil>" for null, arrays as
// "[a b]" and objects as "map[k:v]" with keys in ascending order.
std::string FormatValue(const nlohmann::json& v);

}  // namespace quorvel::util
