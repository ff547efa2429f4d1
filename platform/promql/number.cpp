/*
 * Converts numbers and durations between text and values in both directions, without keeping
 * state. parseNumber tries the special words, hexadecimal and octal before falling back to
 * decimal, while parseDuration and appendDuration share the kUnits table. A literal must use up
 * its whole text; leftovers make the answer nullopt.
 */
#include "platform/promql/number.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "platform/strconv/ascii.h"

namespace platform::promql {
namespace {

// A new unit also has to be added to the test in Lexer::scanNumber, which refuses unknown ones
// before they get here.
struct Unit {
    std::string_view name;
    Duration ms;
};

// Largest first, for rendering.
constexpr std::array<Unit, 7> kUnits{{
    {"y", 365LL * 24 * 3600 * 1000},
    {"w", 7LL * 24 * 3600 * 1000},
    {"d", 24LL * 3600 * 1000},
    {"h", 3600LL * 1000},
    {"m", 60LL * 1000},
    {"s", 1000},
    {"ms", 1},
}};

// Durations end up as 64-bit nanosecond counts downstream.
constexpr Duration kMaxDurationMs = std::numeric_limits<std::int64_t>::max() / 1000000;

}  // namespace

std::optional<double> parseNumber(std::string_view t) {
    if (t.empty()) return std::nullopt;
    if (platform::strconv::ascii::iequals(t, "inf")) return std::numeric_limits<double>::infinity();
    if (platform::strconv::ascii::iequals(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(t.data() + 2, t.data() + t.size(), v, 16);
        if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
        // Hexadecimal literals are held to the signed 64-bit range, so 0xffffffffffffffff is
        // refused though it fits v.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<double>(v);
    }
    // "010" is octal 8, while "08" has a digit outside the octal set and is read as decimal 8.
    if (t.size() > 1 && t[0] == '0' && t.find_first_not_of("01234567") == std::string_view::npos) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(t.data() + 1, t.data() + t.size(), v, 8);
        if (ec == std::errc() && p == t.data() + t.size()) return static_cast<double>(v);
        // Too large for an integer: read as a decimal, like any other long literal.
    }
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character it cannot use; a bare "0x" stops after the 0 and is
    // refused here.
    if (p != t.data() + t.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too small rounds to zero; too large is refused, as the query engine
        // refuses it. strtod tells the two apart (rare path, C locale).
        double r = std::strtod(std::string(t).c_str(), nullptr);
        if (std::isinf(r)) return std::nullopt;
        return r;
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

void appendNumber(std::string& out, double value) {
    if (std::isnan(value)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(value)) {
        out.append(value > 0 ? "+Inf" : "-Inf");
        return;
    }
    char buf[64];
    double mag = std::fabs(value);
    // The sign is left out of the range test but kept in the output: -1000000 becomes -1e+06.
    auto format = (mag == 0 || (mag >= 1e-4 && mag < 1e6)) ? std::chars_format::fixed : std::chars_format::scientific;
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
    (void)ec;  // 64 bytes hold any shortest double
    out.append(buf, p);
}

std::optional<Duration> parseDuration(std::string_view t) {
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    std::string_view unit = t.substr(digits);
    const Unit* found = nullptr;
    for (const auto& u : kUnits)
        if (u.name == unit) found = &u;
    if (found == nullptr) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + digits, n);
    if (ec != std::errc() || p != t.data() + digits) return std::nullopt;
    // Dividing the limit by the unit tests the product without overflowing: 292y fits, 293y does
    // not.
    if (n == 0 || n > static_cast<std::uint64_t>(kMaxDurationMs / found->ms)) return std::nullopt;
    return static_cast<Duration>(n) * found->ms;
}

void appendDuration(std::string& out, Duration d) {
    for (const auto& u : kUnits) {
        // The first match wins because units run from large to small: 90000 ms is not whole
        // minutes and becomes 90s, while 7 days become 1w.
        if (d % u.ms == 0) {
            char buf[24];
            auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d / u.ms);
            (void)ec;
            out.append(buf, p);
            out.append(u.name);
            return;
        }
    }
}

}  // namespace platform::promql
