/*
 * Decodes in one pass from left to right; percentDecode wraps the appending form and drops the
 * partial output when that fails.
 */
#include "platform/strconv/percent.h"

namespace platform::strconv {

bool appendPercentDecoded(std::string& out, std::string_view text, Plus plus) {
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            const int byte = percentEscapeValue(text, i);
            if (byte < 0) return false;
            out.push_back(static_cast<char>(byte));
            // The loop's own increment passes the third character: "%41" at i = 0 appends byte 65
            // and resumes at i = 3.
            i += 2;
        } else if (c == '+' && plus == Plus::blank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return true;
}

std::optional<std::string> percentDecode(std::string_view text, Plus plus) {
    std::string out;
    if (!appendPercentDecoded(out, text, plus)) return std::nullopt;
    return out;
}

}  // namespace platform::strconv
