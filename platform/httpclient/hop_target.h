#pragma once
// The parts of an absolute http(s) URL that one request needs, as views
// into the URL text: where to connect, the Host header, the request-target.

#include <string_view>

namespace platform::httpclient {

struct HopTarget {
    bool tls = false;                // https
    std::string_view scheme;         // as written
    std::string_view userinfo;       // as written, without "@"; empty when none
    std::string_view host;           // as written; "[v6]" keeps its brackets
    std::string_view port;           // as written; empty when not given
    std::string_view requestTarget;  // path and query as written; "/" when the path is empty

    // The port to connect to: the given one or the scheme's default.
    std::string_view portOrDefault() const { return port.empty() ? (tls ? "443" : "80") : port; }
    bool defaultPort() const { return port.empty() || port == (tls ? "443" : "80"); }
};

// Splits a plain URL (lower-case http or https, no userinfo, a host name or
// IPv4 address, a port of digits, and a path and query made only of
// characters that need no escaping) without allocating. False for anything
// else; such URLs go through the full parser first.
bool splitPlainUrl(std::string_view url, HopTarget& out);

// Splits a URL that the full parser has accepted as http(s) with a host.
HopTarget splitCheckedUrl(std::string_view url);

// Whether the URL can go on the request line as it is: no blanks, control
// bytes or bytes outside ASCII, which the parser lets through.
bool fitsRequestLine(std::string_view url);

}  // namespace platform::httpclient
