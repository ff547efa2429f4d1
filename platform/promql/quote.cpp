/*
 * Reads string literals out of expression text and writes values back as double-quoted literals.
 * unquote strips the quotes and, only when an escape is present, decodes the body into one arena
 * buffer in a single forward pass. appendQuoted goes the other way, using decodeUtf8 to tell
 * characters from stray bytes and choosing for each an escape that unquote turns back into the
 * same bytes. The functions keep no state between calls.
 */
#include "platform/promql/quote.h"
#include "platform/strconv/hex.h"

#include "platform/promql/printable.h"

namespace platform::promql {
namespace {

// Writes code point c (valid, not a surrogate) as UTF-8 at out; returns bytes written.
std::size_t encodeUtf8(char* out, char32_t c) {
    // The caller provides room for up to four bytes. The lead byte takes the high bits and each
    // continuation byte six more, so U+20AC becomes E2 82 AC.
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// A "\\" escape: the prefix letter, then `digits` hexadecimal digits of v.
template <class Str>
void appendEscape(Str& out, char prefix, unsigned long v, int digits) {
    // The digit count has to be the one unquote reads for the prefix (2 for x, 4 for u, 8 for U).
    // An escape has no terminator, so another width would swallow following text or leave digits
    // behind.
    out.push_back('\\');
    out.push_back(prefix);
    platform::strconv::appendHex(out, v, digits);
}

}  // namespace

// The lead byte fixes the length, then the continuation bytes are checked before their bits are
// joined. len starts at 1 and changes only on success, so a caller that adds it to its position
// moves one byte past a bad sequence and tries again there.
long decodeUtf8(std::string_view s, std::size_t& len) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    len = 1;
    unsigned char c0 = b(0);
    if (c0 < 0x80) return c0;
    // The bounds test comes first, so a sequence cut off by the end of s is invalid rather than
    // read past the end.
    auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (!cont(1)) return -1;
        len = 2;
        return ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
    }
    if (c0 >= 0xE0 && c0 <= 0xEF) {
        if (!cont(1) || !cont(2)) return -1;
        long v = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        // E0 80 80 has the right shape but is an overlong form, and ED A0 80 would give the
        // surrogate D800; both are invalid UTF-8.
        if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return -1;
        len = 3;
        return v;
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return -1;
        long v = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        // F0 80 80 80 is overlong, and F4 90 80 80 would give 0x110000, one past the last code
        // point.
        if (v < 0x10000 || v > 0x10FFFF) return -1;
        len = 4;
        return v;
    }
    // What remains is a continuation byte with no lead, C0, C1, or F5 and above.
    return -1;
}

// The last character is dropped as the closing quote without being compared with the first, so the
// token must be complete. An escape-free result points into token and lives only as long as that
// text.
Result<std::string_view> unquote(std::string_view token, std::pmr::memory_resource* arena) {
    if (token.size() < 2) return Failure{"unterminated quoted string"};
    const char quote = token.front();
    std::string_view body = token.substr(1, token.size() - 2);
    // Backquoted text has no escapes, so its backslashes stay as they are.
    if (quote == '`' || body.find('\\') == std::string_view::npos) return body;

    // Decoding never makes a text longer than its escaped form.
    char* out = static_cast<char*>(arena->allocate(body.size(), 1));
    std::size_t n = 0;
    for (std::size_t i = 0; i < body.size();) {
        char c = body[i];
        if (c != '\\') {
            out[n++] = c;
            ++i;
            continue;
        }
        if (i + 1 >= body.size()) return Failure{"invalid escape sequence at end of string"};
        char e = body[i + 1];
        // From here i is past the backslash and its letter, at the first digit if the escape has
        // any.
        i += 2;
        switch (e) {
            case 'a': out[n++] = '\a'; continue;
            case 'b': out[n++] = '\b'; continue;
            case 'f': out[n++] = '\f'; continue;
            case 'n': out[n++] = '\n'; continue;
            case 'r': out[n++] = '\r'; continue;
            case 't': out[n++] = '\t'; continue;
            case 'v': out[n++] = '\v'; continue;
            case '\\': out[n++] = '\\'; continue;
            case '\'':
            case '"':
                // Only the delimiter in use may be escaped: \' is refused inside double quotes and
                // \" inside single quotes.
                if (e != quote) return Failure{std::string("invalid escape sequence \\") + e};
                out[n++] = e;
                continue;
            case 'x':
            case 'u':
            case 'U': {
                std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                if (i + digits > body.size()) return Failure{"invalid escape sequence: too few hex digits"};
                unsigned long v = 0;
                for (std::size_t k = 0; k < digits; ++k) {
                    int h = platform::strconv::hexDigitValue(body[i + k]);
                    if (h < 0) return Failure{"invalid escape sequence: bad hex digit"};
                    v = v * 16 + static_cast<unsigned long>(h);
                }
                i += digits;
                if (e == 'x') {
                    out[n++] = static_cast<char>(v);
                    continue;
                }
                // encodeUtf8 does not check its input, so surrogates and values past the last code
                // point have to stop here.
                if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
                    return Failure{"invalid escape sequence: not a Unicode code point"};
                n += encodeUtf8(out + n, static_cast<char32_t>(v));
                continue;
            }
            default:
                if (e >= '0' && e <= '7') {
                    // e is already the first octal digit, so exactly two more must follow.
                    if (i + 2 > body.size()) return Failure{"invalid escape sequence: too few octal digits"};
                    unsigned v = static_cast<unsigned>(e - '0');
                    for (std::size_t k = 0; k < 2; ++k) {
                        char d = body[i + k];
                        if (d < '0' || d > '7') return Failure{"invalid escape sequence: bad octal digit"};
                        v = v * 8 + static_cast<unsigned>(d - '0');
                    }
                    // Three octal digits reach 511, but the result is one byte: \377 is 255 and
                    // passes, \400 is 256 and fails.
                    if (v > 255) return Failure{"invalid escape sequence: octal value above 255"};
                    i += 2;
                    out[n++] = static_cast<char>(v);
                    continue;
                }
                return Failure{std::string("invalid escape sequence \\") + e};
        }
    }
    return std::string_view(out, n);
}

namespace {

// The lexer, like Prometheus's, cannot tell a written U+FFFD from a decoding
// error and refuses it; left raw, it would turn an accepted expression into
// one that Prometheus and our own parser refuse.
constexpr long kReplacementCharacter = 0xFFFD;

// Works in turns: copy a plain run, then handle the one character that stopped it. Input that is
// not UTF-8 is accepted and escaped byte by byte, so there is no failure to report.
template <class Str>
void appendQuotedTo(Str& out, std::string_view value) {
    out.push_back('"');
    for (std::size_t i = 0; i < value.size();) {
        // Runs of printable ASCII other than quote and backslash go out whole.
        std::size_t run = i;
        while (run < value.size()) {
            unsigned char r = static_cast<unsigned char>(value[run]);
            if (r < 0x20 || r >= 0x7F || r == '"' || r == '\\') break;
            ++run;
        }
        if (run > i) {
            out.append(value.data() + i, run - i);
            i = run;
            // A value that ends in a plain run stops here, before value[i] would be read past the
            // end.
            if (i == value.size()) break;
        }
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c < 0x7F) {  // printable ASCII, the common case
            if (c == '"' || c == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 1;
        long cp = decodeUtf8(value.substr(i), len);
        if (cp < 0) {
            // len is 1 here, so only this byte is escaped and decoding resumes at the next one.
            // unquote turns the \x back into the same raw byte.
            appendEscape(out, 'x', c, 2);
        } else if (cp >= 0x80 && cp != kReplacementCharacter && isPrintable(static_cast<char32_t>(cp))) {
            out.append(value.substr(i, len));
        } else {
            switch (cp) {
                case '\a': out.append("\\a"); break;
                case '\b': out.append("\\b"); break;
                case '\f': out.append("\\f"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                case '\v': out.append("\\v"); break;
                default:
                    if (cp < 0x20) appendEscape(out, 'x', static_cast<unsigned long>(cp), 2);
                    else if (cp < 0x10000) appendEscape(out, 'u', static_cast<unsigned long>(cp), 4);
                    else appendEscape(out, 'U', static_cast<unsigned long>(cp), 8);
            }
        }
        i += len;
    }
    out.push_back('"');
}

}  // namespace

void appendQuoted(std::string& out, std::string_view value) { appendQuotedTo(out, value); }
void appendQuoted(std::pmr::string& out, std::string_view value) { appendQuotedTo(out, value); }

}  // namespace platform::promql
