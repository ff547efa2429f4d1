#pragma once
// One kept-alive connection of the HTTP client to a peer (Prometheus, Keystone,
// the session backend): the socket (bound to the io_context itself, not to
// any strand), the TLS stream over it for https, a read buffer and a request
// buffer that keep their room from one exchange to the next, and
// establishing it within the connect limit.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/httpclient/client_config.h"
#include "platform/httpclient/exchange_abort.h"
#include "platform/httpclient/hop_target.h"
#include "platform/httpclient/response_reader.h"
#include "platform/httpclient/tls_session.h"

namespace platform::httpclient {

using OutboundSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
using OutboundTlsStream = boost::asio::ssl::stream<OutboundSocket&>;

class OutboundConnection {
public:
    explicit OutboundConnection(boost::asio::io_context& io);
    OutboundConnection(const OutboundConnection&) = delete;
    OutboundConnection& operator=(const OutboundConnection&) = delete;

    void close() noexcept;
    // Whether bytes of the backend's beyond the reply just read are already
    // here: in the read buffer, or (https) taken from the socket into the
    // TLS layer. A connection holding any is not at a message boundary.
    bool holdsUnreadInput() const;
    // Whether an idle connection is still at its message boundary: nothing
    // held (above), nothing arrived on the socket, not closed by the
    // backend. A non-blocking peek, so it costs one system call and leaves
    // the socket as it was.
    bool stillAtBoundary() const;

    // Where new TLS sessions of this connection go (https); declared first,
    // so it outlives the stream that reports to it.
    std::shared_ptr<TlsSessionHolder> tlsSession;
    OutboundSocket socket;
    std::optional<OutboundTlsStream> tls;  // set for https
    boost::beast::flat_buffer buffer;
    std::string request;
    // The reader of the reply in progress, while an exchange uses the
    // connection; empty in a pool.
    std::optional<ResponseReader> reader;
    std::chrono::steady_clock::time_point idleSince;  // while in a pool
};

// An HTTP proxy to go through, from a proxy URL ("http://[user:pass@]host[:port]",
// the scheme optional; port 1080 when not given).
struct HttpProxy {
    std::string host;           // without IPv6 brackets
    std::string port;
    std::string authorization;  // "Basic ..." or empty
};
platform::Result<HttpProxy> parseHttpProxy(std::string_view proxyUrl);

// Connects to `target` (or to `proxy`, tunnelling to `target` with CONNECT
// when it is https), sets the socket options once and does the TLS
// handshake with `tls`, resuming the session `tlsSession` holds and giving
// it the new ones. Name resolution and all of this together are bound
// by config.connectTimeout. Failures read as the reason part of a failure.
boost::asio::awaitable<platform::Result<std::unique_ptr<OutboundConnection>>> establish(
    boost::asio::io_context& io, const HopTarget& target, const HttpProxy* proxy, boost::asio::ssl::context* tls,
    std::shared_ptr<TlsSessionHolder> tlsSession, const ClientConfig& config, ExchangeAbort& abort);

}  // namespace platform::httpclient
