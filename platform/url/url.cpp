/*
 * Splits a URL into its parts and writes decoded paths back in escaped form. parseUrl cuts off the
 * fragment and hands the rest to parseWithoutFragment, which takes scheme, query, authority and
 * path in that order, each step shortening the text the next one sees. Splitting is done on the
 * text as written and decoding comes last, so an escaped delimiter never divides a part.
 * mustEscape holds the character rules for both directions: unescape uses it to refuse bytes in a
 * host, appendEscapedPath to choose what to escape.
 */
#include "platform/url/url.h"

#include "platform/strconv/ascii.h"
#include "platform/strconv/percent.h"
#include "platform/strconv/quote.h"

namespace platform::url {
namespace {

using platform::strconv::quote;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

enum class Component { Host, Path, Fragment, UserPassword };

// Whether a byte must appear escaped in the given component.
bool mustEscape(char c, Component component) {
    if (isAlnum(c)) return false;
    if (component == Component::Host) {
        // ":" and the brackets are let through because parseHost checks the authority text with
        // its port and IPv6 brackets still in it.
        switch (c) {
            case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
            case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
                return false;
            default: break;
        }
    }
    switch (c) {
        case '-': case '_': case '.': case '~':
            return false;
        case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
            switch (component) {
                // A bare "?" would begin the query when the path is read again. "#" and "%" are in
                // none of these lists and reach the final return, so they are escaped too.
                case Component::Path: return c == '?';
                case Component::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
                case Component::Fragment: return false;
                case Component::Host: return true;
            }
            return true;
        default: break;
    }
    if (component == Component::Fragment) {
        switch (c) {
            case '!': case '(': case ')': case '*': return false;
            default: break;
        }
    }
    return true;
}

std::string escapeError(std::string_view rest) {
    // substr stops at the end of the text, so an escape cut short, such as "%4", is quoted as it
    // stands.
    return "invalid URL escape " + quote(rest.substr(0, 3));
}

// Decodes "%XX" escapes; in a host also checks that every byte may stand
// there unescaped.
platform::Result<std::string> unescape(std::string_view s, Component component) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == '%') {
            const int byte = platform::strconv::percentEscapeValue(s, i);
            if (byte < 0) return Failure{escapeError(s.substr(i))};
            // In a host, escapes may only stand for non-ASCII bytes, or for
            // the "%" that introduces an IPv6 zone.
            if (component == Component::Host && byte < 0x80 && s.substr(i, 3) != "%25") {
                // "%41" is refused in a host although it decodes to a plain "A", while "%C3"
                // passes.
                return Failure{escapeError(s.substr(i))};
            }
            out.push_back(static_cast<char>(byte));
            i += 3;
            continue;
        }
        // "%" was handled above and never gets here. Bytes from 0x80 up are accepted unescaped in
        // a host; a blank or a "/" is not.
        if (component == Component::Host && static_cast<unsigned char>(c) < 0x80 && mustEscape(c, component)) {
            return Failure{"invalid character " + quote(s.substr(i, 1)) + " in host name"};
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

// Takes the text after the host with its ":" still on. Nothing at all and a bare ":" are both
// accepted, and both end as an empty port.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port.front() != ':') return false;
    for (char c : port.substr(1)) {
        if (!isDigit(c)) return false;
    }
    return true;
}

// "%" is accepted here without a look at the digits after it; the caller runs unescape on the same
// text to check those. "@" is accepted because the caller splits at the last one.
bool validUserinfo(std::string_view s) {
    for (char c : s) {
        if (isAlnum(c)) continue;
        switch (c) {
            case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
            case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
                continue;
            default: return false;
        }
    }
    return true;
}

struct HostPort {
    std::string host;
    std::string port;
};

// Expects the authority without its userinfo. The host is returned as written: unescape is run
// only for its verdict and the decoded text is dropped.
platform::Result<HostPort> parseHost(std::string_view text) {
    std::string_view host = text;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.rfind(']');
        if (close == std::string_view::npos) return Failure{"missing ']' in host"};
        // For "[::1]:80" the bracket is found at 4, which leaves ":80" here, "[::1]" as the host
        // and "80" as the port. Looking for a colon first would cut inside the address.
        std::string_view colonPort = text.substr(close + 1);
        if (!validOptionalPort(colonPort)) {
            return Failure{"invalid port " + quote(colonPort) + " after host"};
        }
        host = text.substr(0, close + 1);
        port = colonPort.empty() ? colonPort : colonPort.substr(1);
        // The literal between the brackets (and a zone after "%25") follows
        // the host rules.
        if (auto checked = unescape(host, Component::Host); !checked) return checked.failure();
        return HostPort{std::string(host), std::string(port)};
    }
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view colonPort = text.substr(colon);
        if (!validOptionalPort(colonPort)) {
            return Failure{"invalid port " + quote(colonPort) + " after host"};
        }
        host = text.substr(0, colon);
        port = colonPort.substr(1);
    }
    // The whole authority text is checked, so a stray character anywhere is
    // reported as the host's.
    if (auto checked = unescape(text, Component::Host); !checked) return checked.failure();
    return HostPort{std::string(host), std::string(port)};
}

// Splits "scheme:" off the front; no scheme when the text does not begin
// with one.
platform::Result<std::string_view> takeScheme(std::string_view& rest) {
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (isAlpha(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            // A scheme must begin with a letter, so "1a:b" has none. It is then refused by the
            // caller, as a first path segment with a colon.
            if (i == 0) return std::string_view{};
            continue;
        }
        if (c == ':') {
            if (i == 0) return Failure{"missing protocol scheme"};
            std::string_view scheme = rest.substr(0, i);
            rest.remove_prefix(i + 1);
            return scheme;
        }
        // Any other character before a colon means there is no scheme: "a/b:c" stops at the "/"
        // and is read as a relative path.
        return std::string_view{};
    }
    return std::string_view{};
}

platform::Result<Url> parseWithoutFragment(std::string_view text) {
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return Failure{"net/url: invalid control character in URL"};
    }

    Url url;
    std::string_view rest = text;
    auto scheme = takeScheme(rest);
    if (!scheme) return scheme.failure();
    url.scheme.reserve(scheme.value().size());
    for (char c : scheme.value()) url.scheme.push_back(platform::strconv::ascii::lower(c));

    // The query goes before the tests for "/" and ":", so those characters in it are not taken for
    // path or authority: "a?b:c" is the path "a" with the query "b:c". A lone "?" at the end
    // leaves no trace in the Url.
    if (rest.size() > 0 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
        rest.remove_suffix(1);
    } else if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.rawQuery = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (!rest.starts_with('/')) {
        if (!url.scheme.empty()) {
            // "mailto:x" ends here with "x" as opaque. The text is neither decoded nor split
            // further, and host and path stay empty.
            url.opaque = std::string(rest);
            return url;
        }
        auto slash = rest.find('/');
        // Without a "/" the whole of `rest` is the first segment, since substr then runs to the
        // end.
        if (rest.substr(0, slash).find(':') != std::string_view::npos) {
            return Failure{"first path segment in URL cannot contain colon"};
        }
    }

    if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (auto slash = authority.find('/'); slash != std::string_view::npos) {
            rest = authority.substr(slash);
            authority = authority.substr(0, slash);
        }
        // The last "@" divides, so "a@b@h" has the userinfo "a@b" and the host "h".
        auto at = authority.rfind('@');
        auto hostPort = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
        if (!hostPort) return hostPort.failure();
        if (at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            if (!validUserinfo(userinfo)) return Failure{"net/url: invalid userinfo"};
            // Decoded only to find malformed escapes; the field keeps the text as written.
            if (auto decoded = unescape(userinfo, Component::UserPassword); !decoded) return decoded.failure();
            url.hasUserinfo = true;
            url.userinfo = std::string(userinfo);
        }
        url.host = std::move(hostPort->host);
        url.port = std::move(hostPort->port);
    }

    // By now the delimiters have been found, so a "%3F" can become "?" in the path without
    // starting a query.
    auto path = unescape(rest, Component::Path);
    if (!path) return path.failure();
    url.path = std::move(path.value());
    return url;
}

}  // namespace

platform::Result<Url> parseUrl(std::string_view text) {
    auto hash = text.find('#');
    std::string_view withoutFragment = text.substr(0, hash);
    auto url = parseWithoutFragment(withoutFragment);
    // Failures in this part quote the text without its fragment; a bad fragment below quotes the
    // whole.
    if (!url) return Failure{"parse " + quote(withoutFragment) + ": " + url.error()};
    if (hash != std::string_view::npos) {
        auto fragment = unescape(text.substr(hash + 1), Component::Fragment);
        if (!fragment) return Failure{"parse " + quote(text) + ": " + fragment.error()};
        url->fragment = std::move(fragment.value());
    }
    return url;
}

std::string escapePath(std::string_view path) {
    std::string out;
    // A lower bound: each escaped byte adds two characters, as "/a b" becomes "/a%20b".
    out.reserve(path.size());
    appendEscapedPath(out, path);
    return out;
}

void appendEscapedPath(std::string& out, std::string_view path) {
    for (char c : path) {
        if (!mustEscape(c, Component::Path)) {
            out.push_back(c);
            continue;
        }
        platform::strconv::appendPercentEscape(out, static_cast<unsigned char>(c));
    }
}

}  // namespace platform::url
