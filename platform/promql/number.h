#pragma once
// Number literals and durations: reading them from tokens and writing them back.

#include <optional>
#include <string>
#include <string_view>

#include "platform/promql/ast.h"

namespace platform::promql {

// A number token: decimal (with fraction and exponent), 0x hexadecimal,
// 0-led octal, Inf or NaN in any letter case. nullopt when it is none of these.
std::optional<double> parseNumber(std::string_view token);

// Shortest text that reads back as the same value: plain notation from 1e-4 up to
// (not including) 1e6 and for zero, exponent notation ("1e+06") otherwise.
void appendNumber(std::string& out, double value);

// A duration token: one whole number and one unit out of ms, s, m, h, d, w, y.
// nullopt for anything else, for zero, and for durations too long to represent.
std::optional<Duration> parseDuration(std::string_view token);

// The largest unit that divides the duration exactly.
void appendDuration(std::string& out, Duration d);

}  // namespace platform::promql
