/*
 * Compares the whole text, case included, with two fixed lists, so "tRUE" or an empty text matches
 * neither and gives nullopt, which callers can tell from false.
 */
#include "platform/strconv/parse_bool.h"

#include <array>

namespace platform::strconv {

std::optional<bool> parseBool(std::string_view text) noexcept {
    static constexpr std::array<std::string_view, 6> trueTexts{"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::array<std::string_view, 6> falseTexts{"0", "f", "F", "false", "FALSE", "False"};
    for (std::string_view t : trueTexts) {
        if (text == t) return true;
    }
    for (std::string_view f : falseTexts) {
        if (text == f) return false;
    }
    return std::nullopt;
}

}  // namespace platform::strconv
