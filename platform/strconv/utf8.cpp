/*
 * Decodes the one character at the front of the text, taking its length and top bits from the
 * leading byte and six bits from each later byte. A failure has width 1, or 0 for empty text, so a
 * caller can step past a bad byte and try again.
 */
#include "platform/strconv/utf8.h"

namespace platform::strconv {

DecodedRune decodeRune(std::string_view text) noexcept {
    if (text.empty()) return {replacementChar, 0, false};
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1, true};

    const DecodedRune bad{replacementChar, 1, false};
    std::size_t width = 0;
    char32_t rune = 0;
    // The second byte's range is narrowed for the leading bytes that could
    // otherwise start an overlong form, a surrogate or a value past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
        rune = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        rune = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        rune = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // 80 to BF only continue a character, C0 and C1 could only start overlong forms, and F5 to
        // FF lie past the last code point.
        return bad;
    }
    if (text.size() < width) return bad;
    for (std::size_t i = 1; i < width; ++i) {
        const unsigned char b = byte(i);
        const unsigned char min = i == 1 ? lo : 0x80;
        const unsigned char max = i == 1 ? hi : 0xBF;
        if (b < min || b > max) return bad;
        // For E2 82 AC the rune goes from 2 to 0x82 and then to 0x20AC.
        rune = (rune << 6) | (b & 0x3F);
    }
    return {rune, width, true};
}

}  // namespace platform::strconv
