/*
 * Looks up JSON member names in a list of field names, returning the index of the match.
 */
#include "platform/json/fields.h"

#include "platform/strconv/ascii.h"

namespace platform::json {

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    return platform::strconv::ascii::iequals(a, b);
}

std::optional<std::size_t> matchField(std::span<const std::string_view> fieldNames,
                                      std::string_view memberName) noexcept {
    for (std::size_t i = 0; i < fieldNames.size(); ++i) {
        if (fieldNames[i] == memberName) return i;
    }
    // A second pass keeps an exact match ahead of an earlier near match: with fields "ID" and
    // "id", member "id" gives 1 and "Id" gives 0.
    for (std::size_t i = 0; i < fieldNames.size(); ++i) {
        if (equalsIgnoringAsciiCase(fieldNames[i], memberName)) return i;
    }
    return std::nullopt;
}

}  // namespace platform::json
