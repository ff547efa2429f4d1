#pragma once
// Double-quoted rendering of arbitrary bytes for messages shown to users, so
// that a file name or a rejected value with odd characters stays readable and
// unambiguous on one line.

#include <string>
#include <string_view>

namespace platform::strconv {

// Returns text between double quotes with a backslash before each double quote
// and backslash; control characters become \a \b \f \n \r \t \v or \xHH (\u00HH
// for the C1 range), undecodable bytes become \xHH, and every other valid
// character is copied unchanged.
std::string quote(std::string_view text);

}  // namespace platform::strconv
