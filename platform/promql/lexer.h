#pragma once
// Splits expression text into tokens. Tokens are views into the text; the lexer
// allocates nothing.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::promql {

enum class Tok : std::uint8_t {
    End, Error,
    Word,      // identifier, keyword or metric name: [a-zA-Z_:][a-zA-Z0-9_:]*
    Number, Duration, String,
    LParen, RParen, LBrace, RBrace, LBracket, RBracket, Comma, Colon,
    Assign, NotEqual, RegexMatch, RegexNoMatch,
    EqEq, Lt, Le, Gt, Ge, Add, Sub, Mul, Div, Mod, Pow,
};

struct Token {
    Tok kind = Tok::End;
    std::string_view text;  // for Error: the reason
    std::size_t pos = 0;    // byte offset in the expression text
};

class Lexer {
public:
    explicit Lexer(std::string_view src) : src_(src) {}
    Token next();

private:
    Token scanNumber(std::size_t start);
    Token scanString(std::size_t start);
    Token make(Tok kind, std::size_t start) const { return Token{kind, src_.substr(start, pos_ - start), start}; }
    static Token error(std::string_view why, std::size_t at) { return Token{Tok::Error, why, at}; }

    std::string_view src_;
    std::size_t pos_ = 0;
    bool inBrackets_ = false;
};

}  // namespace platform::promql
