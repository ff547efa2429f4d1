/*
 * Turns address text into a listening TCP socket in stages: split the text, resolve the port,
 * resolve the host, then open, configure, bind and listen. Each stage reports failure through its
 * Result or an error code, and bindListener stops at the first one it can't work around and puts
 * its own prefix before the text. Host lookup is synchronous, so the calling thread blocks while a
 * name resolves.
 */
#include "platform/http/listen_address.h"

#include <netdb.h>

#include <cctype>
#include <charconv>
#include <optional>

#include <boost/asio/ip/v6_only.hpp>

#include "platform/http/ascii.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

platform::Failure addressError(std::string_view address, std::string_view why) {
    return platform::Failure{"address " + std::string(address) + ": " + std::string(why)};
}

// The system's error text in the lower case the socket layer's messages use.
std::string systemText(const boost::system::error_code& ec) {
    return ascii::toLower(ec.message());
}

std::string endpointText(const std::string& host, const tcp::endpoint& endpoint) {
    const std::string port = std::to_string(endpoint.port());
    if (host.empty()) return ":" + port;
    if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
    return endpoint.address().to_string() + ":" + port;
}

platform::Result<unsigned short> resolvePort(const std::string& port) {
    // Port 0 lets the system pick a free port at bind, so ":" listens on an arbitrary one, unlike
    // "", which splitHostPort turns into port 80.
    if (port.empty()) return static_cast<unsigned short>(0);
    if (std::isdigit(static_cast<unsigned char>(port.front()))) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Three different failures: a number too big for unsigned sets ec, "80a" parses but stops
        // before the end, and 70000 fits in unsigned but not in a port.
        if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
            return addressError(port, "invalid port");
        }
        return static_cast<unsigned short>(value);
    }
    servent entry{};
    servent* found = nullptr;
    char scratch[1024];
    if (getservbyname_r(port.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr) {
        return platform::Failure{"lookup tcp/" + port + ": unknown port"};
    }
    // s_port is in network byte order; without ntohs a little-endian machine would read port 80 as
    // 20480.
    return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

platform::Result<asio::ip::address> resolveHost(asio::io_context& context, const std::string& host) {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) return literal;
    tcp::resolver resolver(context);
    auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
    if (ec || results.empty()) return platform::Failure{"lookup " + host + ": no such host"};
    // Like most servers, prefer IPv4 for a name that has both.
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
    }
    return results.begin()->endpoint().address();
}

}  // namespace

platform::Result<HostPort> splitHostPort(std::string_view address) {
    if (address.empty()) return HostPort{"", "80"};
    std::string_view host;
    std::size_t portStart;
    if (address.front() == '[') {
        auto close = address.find(']');
        if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
        if (close + 1 == address.size()) return addressError(address, "missing port in address");
        if (address[close + 1] != ':') return addressError(address, "missing port in address");
        // The search starts past the colon that precedes the port. In "[::1]:80" close is 4, so
        // the host is the three characters from index 1 and the port starts at 6. For "[::1]:"
        // both this search and the later substr start at the very end, which is allowed and yields
        // an empty port.
        if (address.find(':', close + 2) != std::string_view::npos) {
            return addressError(address, "too many colons in address");
        }
        host = address.substr(1, close - 1);
        portStart = close + 2;
    } else {
        auto colon = address.rfind(':');
        if (colon == std::string_view::npos) return addressError(address, "missing port in address");
        host = address.substr(0, colon);
        // The split is at the last colon, so an unbracketed "::1:80" leaves "::1" as the host and
        // is refused here.
        if (host.find(':') != std::string_view::npos) return addressError(address, "too many colons in address");
        portStart = colon + 1;
    }
    // Catches brackets that survive the split, as in "a]:80" or "[[::1]:80".
    if (host.find_first_of("[]") != std::string_view::npos) {
        return addressError(address, host.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                                               : "unexpected ']' in address");
    }
    auto port = address.substr(portStart);
    if (port.find_first_of("[]") != std::string_view::npos) {
        return addressError(address, port.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                                               : "unexpected ']' in address");
    }
    return HostPort{std::string(host), std::string(port)};
}

platform::Result<tcp::acceptor> bindListener(asio::io_context& context, std::string_view address) {
    auto fail = [](std::string_view where, const std::string& why) {
        return platform::Failure{"listen tcp" + (where.empty() ? std::string() : " " + std::string(where)) + ": " + why};
    };
    auto parts = splitHostPort(address);
    if (!parts) return fail("", parts.error());
    auto port = resolvePort(parts->port);
    if (!port) return fail("", port.error());

    tcp::endpoint endpoint;
    if (parts->host.empty()) {
        endpoint = tcp::endpoint(tcp::v6(), port.value());
    } else {
        auto ip = resolveHost(context, parts->host);
        if (!ip) return fail("", ip.error());
        endpoint = tcp::endpoint(ip.value(), port.value());
    }

    tcp::acceptor acceptor(context);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Only an empty host may change family; an explicit IPv6 address keeps its error and fails
    // below.
    if (ec && parts->host.empty()) {
        // No IPv6 on this machine: all interfaces means all IPv4 ones.
        endpoint = tcp::endpoint(tcp::v4(), port.value());
        ec.clear();
        acceptor.open(endpoint.protocol(), ec);
    }
    const std::string where = endpointText(parts->host, endpoint);
    if (ec) return fail(where, "socket: " + systemText(ec));
    if (endpoint.address().is_v6() && parts->host.empty()) {
        // Has to precede bind, which fixes the choice. A failure is dropped because the next
        // set_option overwrites ec.
        acceptor.set_option(asio::ip::v6_only(false), ec);  // best effort: serve IPv4 too
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return fail(where, "setsockopt: " + systemText(ec));
    acceptor.bind(endpoint, ec);
    if (ec) return fail(where, "bind: " + systemText(ec));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(where, "listen: " + systemText(ec));
    return acceptor;
}

}  // namespace platform::http
