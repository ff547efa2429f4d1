/*
 * Turns expression text into tokens on demand, choosing each by its first character and at most
 * one character of lookahead, and leaving numbers and strings to their own scanners. A scanner
 * moves pos_ past what it accepts, and the token is then the slice from its start up to pos_.
 * Besides pos_, the only state carried between calls is whether a bracket is open, which changes
 * how a colon is read. Bad input comes back as an Error token whose text is the reason, and once
 * the text is used up further calls keep returning End.
 */
#include "platform/promql/lexer.h"

#include "platform/promql/quote.h"

namespace platform::promql {
namespace {

// Plain range tests do not depend on the locale and accept negative char values, which the
// <cctype> functions do not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isWordChar(char c) { return isAlpha(c) || isDigit(c) || c == ':'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Token Lexer::next() {
    for (;;) {
        while (pos_ < src_.size() &&
               (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\n' || src_[pos_] == '\r'))
            ++pos_;
        // A comment ends at either line end: a bare CR ends it too, so what
        // follows a CR is read as the expression it is.
        if (pos_ < src_.size() && src_[pos_] == '#') {
            while (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '\r') ++pos_;
            // Back to the blanks, since more of them or another comment may follow.
            continue;
        }
        break;
    }
    const std::size_t start = pos_;
    if (pos_ >= src_.size()) return Token{Tok::End, {}, start};
    const char c = src_[pos_];
    // NUL stands in at the end of the text; it equals no second character tested below, so a final
    // "=" becomes Assign.
    const char n = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
    // Inside brackets a ":" separates a subquery's range from its step.
    if (c == ':' && inBrackets_) {
        ++pos_;
        return make(Tok::Colon, start);
    }
    if (isAlpha(c) || c == ':') {
        while (pos_ < src_.size() && isWordChar(src_[pos_])) ++pos_;
        return make(Tok::Word, start);
    }
    // A sign is never part of the number: "-5" gives Sub, then Number. ".5" is a number, while a
    // "." without a digit after it ends as an unexpected character.
    if (isDigit(c) || (c == '.' && isDigit(n))) return scanNumber(start);
    if (c == '"' || c == '\'' || c == '`') return scanString(start);
    auto single = [&](Tok t) {
        ++pos_;
        return make(t, start);
    };
    auto pair = [&](Tok t) {
        // The second character was matched through n, so both bytes exist.
        pos_ += 2;
        return make(t, start);
    };
    switch (c) {
        case '(': return single(Tok::LParen);
        case ')': return single(Tok::RParen);
        case '{': return single(Tok::LBrace);
        case '}': return single(Tok::RBrace);
        // Set before the next token is read, so the colon in "[1h:5m]" comes out as Colon and not
        // as the start of a word.
        case '[': inBrackets_ = true; return single(Tok::LBracket);
        case ']': inBrackets_ = false; return single(Tok::RBracket);
        case ',': return single(Tok::Comma);
        case '+': return single(Tok::Add);
        case '-': return single(Tok::Sub);
        case '*': return single(Tok::Mul);
        case '/': return single(Tok::Div);
        case '%': return single(Tok::Mod);
        case '^': return single(Tok::Pow);
        case '=':
            if (n == '=') return pair(Tok::EqEq);
            if (n == '~') return pair(Tok::RegexMatch);
            return single(Tok::Assign);
        case '!':
            if (n == '=') return pair(Tok::NotEqual);
            if (n == '~') return pair(Tok::RegexNoMatch);
            return error("unexpected character after '!'", start);
        case '<':
            if (n == '=') return pair(Tok::Le);
            return single(Tok::Lt);
        case '>':
            if (n == '=') return pair(Tok::Ge);
            return single(Tok::Gt);
        default:
            // pos_ stays on the offending character, so another call would return the same error;
            // a caller has to stop at Error.
            return error("unexpected character", start);
    }
}

// Numbers and durations share their start; a duration is a run of decimal
// digits directly followed by a unit.
Token Lexer::scanNumber(std::size_t start) {
    // Stays true only for a run of decimal digits, the one form that a unit may follow.
    bool plainDigits = true;
    if (src_[pos_] == '0' && pos_ + 1 < src_.size() && (src_[pos_ + 1] == 'x' || src_[pos_ + 1] == 'X')) {
        pos_ += 2;
        while (pos_ < src_.size() && isHex(src_[pos_])) ++pos_;
        plainDigits = false;
    } else {
        while (pos_ < src_.size() && isDigit(src_[pos_])) ++pos_;
        if (pos_ < src_.size() && src_[pos_] == '.') {
            plainDigits = false;
            ++pos_;
            while (pos_ < src_.size() && isDigit(src_[pos_])) ++pos_;
        }
        if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
            // Looks ahead without moving pos_, and takes the exponent only if a digit follows.
            // "1e5" is a number; in "1e" the "e" is left over and refused below as an unknown
            // unit.
            std::size_t p = pos_ + 1;
            if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
            if (p < src_.size() && isDigit(src_[p])) {
                plainDigits = false;
                pos_ = p;
                while (pos_ < src_.size() && isDigit(src_[pos_])) ++pos_;
            }
        }
    }
    if (pos_ < src_.size() && (isAlpha(src_[pos_]) || isDigit(src_[pos_]))) {
        // "1.5m" and "0x1fg" end here.
        if (!plainDigits) return error("bad number syntax", start);
        std::size_t unitStart = pos_;
        while (pos_ < src_.size() && isAlpha(src_[pos_])) ++pos_;
        std::string_view unit = src_.substr(unitStart, pos_ - unitStart);
        // A ":" may follow, as in a subquery's "[1h:5m]".
        if (pos_ < src_.size() && isDigit(src_[pos_])) return error("bad duration syntax", start);
        // The whole run of letters must be one unit: "5m" is a duration and "5min" is an error. A
        // compound such as "1h30m" was already refused above because a digit follows the unit.
        if (unit == "ms" || unit == "s" || unit == "m" || unit == "h" || unit == "d" || unit == "w" ||
            unit == "y")
            return make(Tok::Duration, start);
        return error("bad number or duration syntax", start);
    }
    return make(Tok::Number, start);
}

// The token keeps its quotes and its escapes as written; escapes are stepped over here, not
// checked or decoded.
Token Lexer::scanString(std::size_t start) {
    const char quote = src_[pos_++];
    while (pos_ < src_.size()) {
        char c = src_[pos_];
        if (c == quote) {
            ++pos_;
            return make(Tok::String, start);
        }
        // Between backquotes a backslash and a line feed are ordinary characters.
        if (quote != '`') {
            if (c == '\n') return error("unterminated quoted string", start);
            if (c == '\\') {
                // Skips the escaped character too, so the inner quote in "a\"b" does not close the
                // string. A backslash as the last byte puts pos_ one past the end; the loop then
                // stops and the string counts as unterminated.
                pos_ += 2;
                continue;
            }
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            std::size_t len = 1;
            // Reports the position of the bad byte, unlike the other errors here, which point at
            // the opening quote.
            const long cp = decodeUtf8(src_.substr(pos_), len);
            // The replacement character written as itself is refused like a
            // byte that is not UTF-8, which it usually stands for.
            if (cp < 0 || cp == 0xFFFD) return error("invalid UTF-8 in string", pos_);
            pos_ += len;
            continue;
        }
        ++pos_;
    }
    return error("unterminated quoted string", start);
}

}  // namespace platform::promql
