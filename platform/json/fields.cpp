#include "platform/json/fields.h"

namespace platform::json {
namespace {

constexpr char lowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::optional<std::size_t> matchField(std::span<const std::string_view> fieldNames,
                                      std::string_view memberName) noexcept {
    for (std::size_t i = 0; i < fieldNames.size(); ++i) {
        if (fieldNames[i] == memberName) return i;
    }
    for (std::size_t i = 0; i < fieldNames.size(); ++i) {
        if (equalsIgnoringAsciiCase(fieldNames[i], memberName)) return i;
    }
    return std::nullopt;
}

}  // namespace platform::json
