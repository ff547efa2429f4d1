#pragma once
// Reading a boolean from text, in the spellings users of numeric tools expect.

#include <optional>
#include <string_view>

namespace platform::strconv {

// True for "1", "t", "T", "true", "TRUE", "True"; false for "0", "f", "F",
// "false", "FALSE", "False"; nullopt for anything else (nothing is trimmed).
std::optional<bool> parseBool(std::string_view text) noexcept;

}  // namespace platform::strconv
