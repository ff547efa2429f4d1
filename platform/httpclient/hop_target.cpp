/*
 * Cuts an http or https URL into views without copying, so the URL text must outlive the
 * HopTarget. There are two ways in: splitPlainUrl validates while it scans and refuses what it
 * does not recognise, while splitCheckedUrl only looks for separators and relies on an earlier
 * full parse. fitsRequestLine is a separate test of the bytes.
 */
#include "platform/httpclient/hop_target.h"

namespace platform::httpclient {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved characters, sub-delimiters, ":", "@", "/", "?".
bool isPlainTargetChar(char c) {
    if (isAlnum(c)) return true;
    // "%" and "#" are left out: splitPlainUrl handles escapes itself, and a fragment makes it
    // return false.
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        case ':': case '@': case '/': case '?':
            return true;
        default:
            return false;
    }
}

std::string_view lowerSchemeOf(std::string_view url, bool& tls) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view scheme = url.substr(0, sep);
    auto is = [&](std::string_view name) {
        if (scheme.size() != name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = scheme[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != name[i]) return false;
        }
        return true;
    };
    if (is("http")) {
        tls = false;
    } else if (is("https")) {
        tls = true;
    } else {
        return {};
    }
    return scheme;
}

// Splits the authority "[userinfo@]host[:port]" into its parts.
void splitAuthority(std::string_view authority, HopTarget& out) {
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        out.userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    std::size_t hostEnd = authority.size();
    // The colons inside an IPv6 literal do not start a port, so the host runs to the bracket:
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        hostEnd = close == std::string_view::npos ? authority.size() : close + 1;
    } else {
        auto colon = authority.find(':');
        if (colon != std::string_view::npos) hostEnd = colon;
    }
    out.host = authority.substr(0, hostEnd);
    if (hostEnd < authority.size() && authority[hostEnd] == ':') out.port = authority.substr(hostEnd + 1);
}

void splitRest(std::string_view url, std::size_t authorityStart, HopTarget& out) {
    auto authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    splitAuthority(url.substr(authorityStart, authorityEnd - authorityStart), out);
    std::string_view rest = url.substr(authorityEnd);
    // The fragment is cut off, as it is not part of a request: "/a?q=1#top" leaves "/a?q=1".
    rest = rest.substr(0, rest.find('#'));
    // An empty path is asked for as "/", also before a query; the query is
    // then sent after it.
    out.requestTarget = rest;
}

}  // namespace

bool splitPlainUrl(std::string_view url, HopTarget& out) {
    // Clears views left from an earlier URL. Parts are filled in during the scan, so after a false
    // return the contents are incomplete and must not be used.
    out = HopTarget{};
    if (url.starts_with("http://")) {
        out.tls = false;
        out.scheme = url.substr(0, 4);
    } else if (url.starts_with("https://")) {
        out.tls = true;
        out.scheme = url.substr(0, 5);
    } else {
        return false;
    }
    const std::size_t authorityStart = out.scheme.size() + 3;
    // Userinfo is not recognised here but fails further on: "user:pw@h" has no digits after the
    // colon, and "user:80@h" has an "@" where the path should start.
    std::size_t i = authorityStart;
    while (i < url.size() && (isAlnum(url[i]) || url[i] == '.' || url[i] == '-')) ++i;
    if (i == authorityStart) return false;
    out.host = url.substr(authorityStart, i - authorityStart);
    if (i < url.size() && url[i] == ':') {
        const std::size_t portStart = ++i;
        unsigned value = 0;
        // Five digits at most keep the value at 99999 or below, so it cannot overflow. A sixth
        // digit is left over and refused by the check for "/" or "?".
        while (i < url.size() && url[i] >= '0' && url[i] <= '9' && i - portStart < 5) {
            value = value * 10 + static_cast<unsigned>(url[i] - '0');
            ++i;
        }
        if (i == portStart || value == 0 || value > 65535) return false;
        out.port = url.substr(portStart, i - portStart);
    }
    if (i == url.size()) {
        out.requestTarget = {};
        return true;
    }
    if (url[i] != '/' && url[i] != '?') return false;
    out.requestTarget = url.substr(i);
    for (std::size_t j = 0; j < out.requestTarget.size(); ++j) {
        const char c = out.requestTarget[j];
        if (c == '%') {
            // An escape needs two hex digits inside the text: in "/a%4" the "%" is at 2 and the
            // size is 4, so it is refused.
            if (j + 2 >= out.requestTarget.size() || !isHex(out.requestTarget[j + 1]) ||
                !isHex(out.requestTarget[j + 2])) {
                return false;
            }
            j += 2;
        } else if (!isPlainTargetChar(c)) {
            return false;
        }
    }
    return true;
}

bool fitsRequestLine(std::string_view url) {
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) return false;
    }
    return true;
}

HopTarget splitCheckedUrl(std::string_view url) {
    HopTarget out;
    out.scheme = lowerSchemeOf(url, out.tls);
    splitRest(url, out.scheme.size() + 3, out);
    return out;
}

}  // namespace platform::httpclient
