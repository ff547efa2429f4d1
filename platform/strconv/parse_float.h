#pragma once
// Reading a double from text, as the integer settings and any other numeric
// input expect it: decimal digits with an optional sign, fraction and exponent;
// also "inf", "infinity" and "nan" in any letter case, and hexadecimal floats
// such as 0x1.8p3 (the "p" exponent is required there).

#include <string_view>

#include "platform/base/result.h"

namespace platform::strconv {

// Fails with `strconv.ParseFloat: parsing "<text>": invalid syntax` for text
// that is no such number and `... value out of range` for a magnitude beyond
// the range of a double. A value too small to represent reads as zero.
Result<double> parseFloat(std::string_view text);

}  // namespace platform::strconv
