/*
 * Writes a request or a CONNECT as text into a buffer the caller reuses. Default fields are
 * written first, leaving out those the caller supplies, then the caller's own, and the length is
 * always computed from the body. Credentials from a URL are percent-decoded and base64-encoded on
 * the way.
 */
#include "platform/httpclient/request_head.h"

#include <charconv>

#include "platform/httpclient/exchange_support.h"

namespace platform::httpclient {
namespace {

// Which of the fields the client writes by default the caller gives
// itself, found in one pass over the caller's fields.
struct CallerGives {
    bool host = false;
    bool authorization = false;
    bool userAgent = false;
    bool accept = false;
};

CallerGives callerGives(const std::vector<std::pair<std::string, std::string>>& headers) {
    CallerGives gives;
    for (const auto& [name, value] : headers) {
        // The length selects the one name worth comparing, so most fields cost no comparison. Each
        // case number must equal the length of its literal. The "or" keeps an earlier match when a
        // later field of equal length differs.
        switch (name.size()) {
            case 4: gives.host = gives.host || equalsIgnoringCase(name, "Host"); break;
            case 6: gives.accept = gives.accept || equalsIgnoringCase(name, "Accept"); break;
            case 10: gives.userAgent = gives.userAgent || equalsIgnoringCase(name, "User-Agent"); break;
            case 13: gives.authorization = gives.authorization || equalsIgnoringCase(name, "Authorization"); break;
            default: break;
        }
    }
    return gives;
}

void field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    // An empty value goes out as "Name:", as it always has.
    out.append(value.empty() ? ":" : ": ");
    out.append(value);
    out.append("\r\n");
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass: "a%3Ab" gives "a:b", and "%2541" gives "%41", not "A". An incomplete
// or non-hex escape such as "%4" or "%zz" is copied as it stands.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Three bytes become four characters of six bits each: "a:b" gives "YTpi". A shorter tail is
// padded to four, so "a:" gives "YTo=" and "a" gives "YQ==". The casts to unsigned char keep bytes
// above 127 from spilling sign bits into their neighbours.
std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (i < in.size()) {
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace

std::string basicCredentials(std::string_view userinfo) {
    if (userinfo.empty()) return {};
    // Split before decoding, so that an escaped colon in the user name is not taken for the
    // separator. Without a colon the password is empty: "user" is encoded as "user:".
    auto colon = userinfo.find(':');
    std::string plain = percentDecoded(userinfo.substr(0, colon));
    plain += ':';
    if (colon != std::string_view::npos) plain += percentDecoded(userinfo.substr(colon + 1));
    return "Basic " + base64(plain);
}

// head.target and head.headers must be set, as both are dereferenced unchecked. No view in head
// may point into out, which is cleared first.
void serialiseRequest(const RequestHead& head, std::string& out) {
    const HopTarget& target = *head.target;
    out.clear();
    out.append(head.method);
    out += ' ';
    if (head.absoluteForm) {
        // The port is repeated as written, even a default one, whereas Host below omits it;
        // userinfo is left out and travels as Authorization.
        out.append(target.scheme).append("://").append(target.host);
        if (!target.port.empty()) out.append(":").append(target.port);
    }
    // A query without a path, "?q=1", goes out as "/?q=1".
    if (target.requestTarget.empty() || target.requestTarget.front() != '/') out += '/';
    out.append(target.requestTarget);
    out.append(" HTTP/1.1\r\n");

    const CallerGives gives = callerGives(*head.headers);
    if (!gives.host) {
        out.append("Host: ").append(target.host);
        if (!target.defaultPort()) out.append(":").append(target.port);
        out.append("\r\n");
    }
    // Only a proxy that reads the request itself gets its credentials here; for a tunnel they go
    // in the CONNECT.
    if (head.absoluteForm && !head.proxyAuthorization.empty()) {
        field(out, "Proxy-Authorization", head.proxyAuthorization);
    }
    if (!target.userinfo.empty() && !gives.authorization) {
        field(out, "Authorization", basicCredentials(target.userinfo));
    }
    if (!head.userAgent.empty() && !gives.userAgent) field(out, "User-Agent", head.userAgent);
    if (!gives.accept) out.append("Accept: */*\r\n");
    if (head.absoluteForm) out.append("Proxy-Connection: Keep-Alive\r\n");
    for (const auto& [name, value] : *head.headers) {
        // The caller's length is dropped because the one written below comes from the actual body,
        // and two could disagree.
        if (equalsIgnoringCase(name, "Content-Length")) continue;
        field(out, name, value);
    }
    // An empty POST states "Content-Length: 0"; an empty GET has no such line.
    if (head.method == "POST" || !head.body.empty()) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, head.body.size()).ptr;
        out.append("Content-Length: ").append(digits, end).append("\r\n");
    }
    out.append("\r\n");
    out.append(head.body);
}

// The host must still have its IPv6 brackets, as in "[::1]:443", or the port could not be told
// apart. The port is written even when it is the default.
void serialiseConnect(std::string_view host, std::string_view port, std::string_view proxyAuthorization,
                      std::string_view userAgent, std::string& out) {
    out.clear();
    out.append("CONNECT ").append(host).append(":").append(port).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(host).append(":").append(port).append("\r\n");
    if (!proxyAuthorization.empty()) field(out, "Proxy-Authorization", proxyAuthorization);
    if (!userAgent.empty()) field(out, "User-Agent", userAgent);
    out.append("Proxy-Connection: Keep-Alive\r\n\r\n");
}

}  // namespace platform::httpclient
