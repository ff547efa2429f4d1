#pragma once
// The manual page, in roff with the man macros.

#include <string>
#include <string_view>

namespace platform::cli {

class Parser;

std::string renderManPage(const Parser& parser);

// Makes text safe as roff input inside a line: backslashes print as
// themselves and hyphens as the minus signs that flags are typed with.
std::string roffEscape(std::string_view text);

}  // namespace platform::cli
