/*
 * Walks the text one decoded character at a time and picks an escape or a plain copy for each. The
 * loop ends because decodeRune reports a width of at least 1 for text that is not empty.
 */
#include "platform/strconv/quote.h"

#include "platform/strconv/hex.h"
#include "platform/strconv/utf8.h"

namespace platform::strconv {
namespace {

void appendHexByte(std::string& out, const char* prefix, unsigned value) {
    out += prefix;
    appendHex(out, value, 2);
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        const DecodedRune d = decodeRune(text);
        const char32_t r = d.rune;
        if (!d.valid) {
            // An invalid decode has width 1, so the bytes after this one are decoded afresh: a
            // cut-off E2 82 gives \xe2\x82.
            appendHexByte(out, "\\x", static_cast<unsigned char>(text[0]));
        } else if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
        } else if (r < 0x20 || r == 0x7F) {
            switch (r) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default: appendHexByte(out, "\\x", static_cast<unsigned>(r));
            }
        } else if (r >= 0x80 && r <= 0x9F) {
            appendHexByte(out, "\\u00", static_cast<unsigned>(r));
        } else {
            out.append(text.substr(0, d.width));
        }
        text.remove_prefix(d.width);
    }
    out.push_back('"');
    return out;
}

}  // namespace platform::strconv
