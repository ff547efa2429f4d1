#pragma once
// The usage text: synopsis, description and a two-column table of the flags.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::cli {

class Parser;

// Lines are kept within this many columns where words allow; the usage goes to
// logs and terminals alike, so it does not depend on the terminal's size.
inline constexpr std::size_t usageWidth = 80;

std::string renderUsage(const Parser& parser, std::size_t width = usageWidth);

// Splits text at blanks into lines of at most width characters; a word longer
// than width gets a line of its own.
std::vector<std::string> wrapWords(std::string_view text, std::size_t width);

}  // namespace platform::cli
