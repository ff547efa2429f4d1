/*
 * Describes one flag through chained setters and turns its text into a stored value. Binding a
 * destination picks a kind, which decides whether a value is expected and how a default is shown,
 * and a closure that writes to the caller's variable. That variable is held by reference and must
 * outlive every call of set. Declaring converts nothing: the parser passes both given and default
 * texts through set later.
 */
#include "platform/cli/flag.h"

#include <cctype>
#include <cmath>

#include "platform/strconv/parse_float.h"
#include "platform/strconv/quote.h"

namespace platform::cli {
namespace {

// Cutting the fraction off gives no integer for infinity, not-a-number or a
// magnitude past the 64-bit range; such text is refused rather than stored
// as whatever a processor's conversion happens to produce.
Result<std::int64_t> toInteger(std::string_view text) {
    auto number = strconv::parseFloat(text);
    if (!number) return number.failure();
    // Rounds toward zero: "1.9" gives 1 and "-1.9" gives -1. Because the text passes through a
    // double, integers beyond 2^53 may lose their lowest digits.
    const double truncated = std::trunc(number.value());
    if (std::isnan(truncated)) {
        return Failure{"cannot use " + strconv::quote(text) + " as a 64-bit integer: not a number"};
    }
    // Both bounds are exact in a double: -2^63 is representable, 2^63 is the first value past the top.
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) {
        return Failure{"cannot use " + strconv::quote(text) + " as a 64-bit integer: value out of range"};
    }
    return static_cast<std::int64_t>(truncated);
}

std::string upper(std::string_view name) {
    std::string out;
    for (char c : name) {
        // toupper is undefined for a negative char, hence the cast to unsigned char first.
        out.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

}  // namespace

Flag::Flag(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

Flag& Flag::defaultText(std::string text) {
    default_ = std::move(text);
    return *this;
}

Flag& Flag::hints(std::vector<std::string> values) {
    hints_ = std::move(values);
    return *this;
}

Flag& Flag::hidden() {
    hidden_ = true;
    return *this;
}

Flag& Flag::into(std::string& destination) {
    kind_ = Kind::text;
    set_ = [&destination](std::string_view text) -> Status {
        destination.assign(text);
        return okStatus();
    };
    return *this;
}

Flag& Flag::into(std::int64_t& destination) {
    kind_ = Kind::integer;
    set_ = [&destination](std::string_view text) -> Status {
        // A refused text returns before the assignment, so the destination keeps its earlier
        // value.
        auto value = toInteger(text);
        if (!value) return value.failure();
        destination = value.value();
        return okStatus();
    };
    return *this;
}

Flag& Flag::into(bool& destination) {
    kind_ = Kind::none;
    set_ = [&destination](std::string_view) -> Status {
        destination = true;
        return okStatus();
    };
    return *this;
}

std::string Flag::synopsis() const {
    std::string out = "--" + name_;
    if (!takesValue()) return out;
    out += '=';
    // Without a default the name stands in for the value: "max-size" gives --max-size=MAX_SIZE.
    if (!default_) {
        out += upper(name_);
    } else if (kind_ == Kind::text) {
        out += strconv::quote(*default_);
    } else {
        out += *default_;
    }
    return out;
}

Status Flag::set(std::string_view text) const {
    // Calling an empty std::function would throw, and built-in flags never get a destination.
    if (!set_) return okStatus();
    return set_(text);
}

Flag Flag::makeBuiltin(std::string name, std::string help, Builtin action, bool hidden) {
    Flag flag(std::move(name), std::move(help));
    flag.builtin_ = action;
    flag.hidden_ = hidden;
    return flag;
}

}  // namespace platform::cli
