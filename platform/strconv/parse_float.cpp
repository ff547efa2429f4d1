#include "platform/strconv/parse_float.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <system_error>

#include "platform/strconv/ascii.h"
#include "platform/strconv/quote.h"

namespace platform::strconv {
namespace {

Failure failure(std::string_view text, std::string_view reason) {
    std::string message = "strconv.ParseFloat: parsing ";
    message += quote(text);
    message += ": ";
    message += reason;
    return Failure{std::move(message)};
}

bool isDigit(char c, bool hex) {
    if (c >= '0' && c <= '9') return true;
    return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// What the grammar check learns about the number, beyond its being well formed.
struct Shape {
    bool hex = false;
    // Whether the value's magnitude is at least 1, when it is not zero: decides
    // whether a range error from the converter is an overflow or an underflow.
    bool atLeastOne = false;
    bool zero = true;
};

// Checks body (sign already removed) against the number grammar.
bool checkShape(std::string_view body, Shape& shape) {
    std::size_t i = 0;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
        shape.hex = true;
        i = 2;
    }
    long long digitsBeforePoint = 0;   // significant digits before the point
    long long leadingZerosAfter = 0;   // zeros after the point before the first nonzero
    bool anyDigit = false, sawPoint = false;
    for (; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '.') {
            if (sawPoint) return false;
            sawPoint = true;
            continue;
        }
        if (!isDigit(c, shape.hex)) break;
        anyDigit = true;
        if (c != '0') {
            shape.zero = false;
        } else if (shape.zero) {
            if (sawPoint) ++leadingZerosAfter;
            continue;
        }
        if (!sawPoint) ++digitsBeforePoint;
    }
    if (!anyDigit) return false;

    long long exponent = 0;
    const bool hasExponent = i < body.size();
    if (hasExponent) {
        const char e = body[i];
        const bool expOk = shape.hex ? (e == 'p' || e == 'P') : (e == 'e' || e == 'E');
        if (!expOk) return false;
        ++i;
        bool negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative = body[i++] == '-';
        if (i == body.size()) return false;
        for (; i < body.size(); ++i) {
            if (body[i] < '0' || body[i] > '9') return false;
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
        }
        if (negative) exponent = -exponent;
    } else if (shape.hex) {
        return false;
    }
    // The magnitude is at least 1 exactly when the leading significant digit
    // sits at or above the units place once the exponent is applied. Hex
    // digits count four binary places each against a binary exponent.
    const long long scale = shape.hex ? 4 : 1;
    const long long place = digitsBeforePoint > 0 ? (digitsBeforePoint - 1) * scale
                                                   : -(leadingZerosAfter + 1) * scale;
    shape.atLeastOne = place + exponent >= 0;
    return true;
}

}  // namespace

Result<double> parseFloat(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (ascii::iequals(body, "inf") || ascii::iequals(body, "infinity")) {
        const double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    if (ascii::iequals(body, "nan")) {
        if (body.size() != text.size()) return failure(text, "invalid syntax");
        return std::numeric_limits<double>::quiet_NaN();
    }

    Shape shape;
    if (!checkShape(body, shape)) return failure(text, "invalid syntax");

    std::string_view digits = shape.hex ? body.substr(2) : body;
    double value = 0;
    const auto format = shape.hex ? std::chars_format::hex : std::chars_format::general;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, format);
    if (ec == std::errc::result_out_of_range) {
        if (shape.atLeastOne && !shape.zero) return failure(text, "value out of range");
        value = 0;
    } else if (ec != std::errc{} || end != digits.data() + digits.size()) {
        return failure(text, "invalid syntax");
    }
    return negative ? -value : value;
}

}  // namespace platform::strconv
