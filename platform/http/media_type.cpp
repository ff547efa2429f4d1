/*
 * Parses a header value in one left-to-right pass: the part before the first semicolon is checked
 * and lower-cased, then each loop round takes one name=value pair off the front of the remaining
 * text. Any malformed piece rejects the whole value, so callers never see a partial result.
 */
#include "platform/http/media_type.h"

#include "platform/http/ascii.h"

namespace platform::http {

namespace {

bool validValue(std::string_view v) {
    auto slash = v.find('/');
    if (slash == std::string_view::npos) return ascii::isToken(v);
    return ascii::isToken(v.substr(0, slash)) && ascii::isToken(v.substr(slash + 1));
}

// Reads a quoted-string starting at s[0] == '"'; backslash escapes one character.
std::optional<std::string> readQuoted(std::string_view& s) {
    std::string out;
    // Starts past the opening quote. The input "a\"b" in its quotes yields a"b, and s moves past
    // the closing quote only on success.
    for (std::size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        if (c == '\\') {
            if (++i == s.size()) return std::nullopt;
            c = s[i];
        }
        out.push_back(c);
    }
    return std::nullopt;
}

}  // namespace

// The returned view points into this object's params, so it must not outlive them. Repeated names
// are all kept by the parser.
std::optional<std::string_view> MediaType::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (ascii::iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<MediaType> parseMediaType(std::string_view text) {
    MediaType result;
    auto semi = text.find(';');
    auto value = ascii::trim(text.substr(0, semi));
    if (!validValue(value)) return std::nullopt;
    result.value = ascii::toLower(value);
    std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    for (;;) {
        rest = ascii::trim(rest);
        if (rest.empty()) break;
        if (rest.front() == ';') {  // tolerate empty parameters ("a/b;;c=d")
            rest.remove_prefix(1);
            continue;
        }
        auto eq = rest.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        auto key = ascii::trim(rest.substr(0, eq));
        // Also rejects a parameter without '=' that precedes another: in "a/b; c; d=e" the key
        // comes out as "c; d".
        if (!ascii::isToken(key)) return std::nullopt;
        rest = ascii::trim(rest.substr(eq + 1));
        std::string val;
        if (!rest.empty() && rest.front() == '"') {
            auto quoted = readQuoted(rest);
            if (!quoted) return std::nullopt;
            val = std::move(*quoted);
        } else {
            std::size_t n = 0;
            while (n < rest.size() && ascii::isTokenChar(rest[n])) ++n;
            // An unquoted value can't be empty, whereas a quoted one can.
            if (n == 0) return std::nullopt;
            val = std::string(rest.substr(0, n));
            rest.remove_prefix(n);
        }
        rest = ascii::trim(rest);
        if (!rest.empty()) {
            if (rest.front() != ';') return std::nullopt;
            rest.remove_prefix(1);
        }
        result.params.emplace_back(ascii::toLower(key), std::move(val));
    }
    return result;
}

}  // namespace platform::http
