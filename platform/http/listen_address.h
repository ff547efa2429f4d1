#pragma once
// Turning a listen address ("host:port", ":port", "[::1]:port", "") into a
// bound, listening acceptor, with the socket layer's own wording on failure.

#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/base/result.h"

namespace platform::http {

struct HostPort {
    std::string host;  // "" for all interfaces; IPv6 without brackets
    std::string port;  // as written; may be a service name such as "http"
};

// Splits an address; "" means port 80 on all interfaces. Failures read like
// "address localhost: missing port in address".
platform::Result<HostPort> splitHostPort(std::string_view address);

// Resolves and binds `address` (SO_REUSEADDR, never SO_REUSEPORT) and starts
// listening. Failures read like
// "listen tcp 127.0.0.1:3101: bind: address already in use" or
// "listen tcp: address localhost: missing port in address".
platform::Result<boost::asio::ip::tcp::acceptor> bindListener(boost::asio::io_context& context,
                                                              std::string_view address);

}  // namespace platform::http
