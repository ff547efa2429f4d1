/*
 * Brings up outbound connections and judges whether an idle one may be used again. Establishing
 * runs in a fixed order on one socket: resolve, connect, set options, then for https a CONNECT
 * tunnel if there is a proxy, and the TLS handshake. Each step returns a status whose failure text
 * ends the attempt. The connect limit and the exchange's abort both act from outside by closing
 * what the steps wait on, so the real cause is sorted out only after the steps have returned.
 */
#include "platform/httpclient/outbound_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <charconv>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/async/deadline.h"
#include "platform/httpclient/request_head.h"
#include "platform/httpclient/response_reader.h"
#include "platform/url/url.h"

namespace platform::httpclient {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as the first element of a tuple instead of being thrown, so each step below can
// turn them into its own failure text.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Room for the first replies; the buffer grows for larger ones.
constexpr std::size_t kInitialReadRoom = 16 * 1024;

template <typename Option>
void setOption(OutboundSocket& socket, const Option& option) {
    error_code ignored;  // a socket without the option still works
    socket.set_option(option, ignored);
}

void setSocketOptions(OutboundSocket& socket, const ClientConfig& config) {
    setOption(socket, tcp::no_delay(true));
    if (!config.tcpKeepAlive) return;
    setOption(socket, asio::socket_base::keep_alive(true));
    // The kernel reads this number, and the interval below, as seconds; the counts are passed on
    // without conversion.
    setOption(socket, asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(
                          static_cast<int>(config.keepAliveIdle.count())));
    setOption(socket, asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(
                          static_cast<int>(config.keepAliveInterval.count())));
}

// "[::1]" becomes "::1"; anything not enclosed in both brackets is returned unchanged. Address
// parsing, name resolution and certificate checks take the bare form, while the Host and CONNECT
// lines need the brackets, so those use target.host directly.
std::string unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// Opens a tunnel to the target through the proxy the socket is connected to.
asio::awaitable<platform::Status> openTunnel(OutboundConnection& c, const HopTarget& target, const HttpProxy& proxy,
                                             const ClientConfig& config) {
    // The connection's own request buffer is borrowed here; the next serialised request replaces
    // its content.
    serialiseConnect(target.host, target.portOrDefault(), proxy.authorization, config.userAgent, c.request);
    auto [writeError, written] = co_await asio::async_write(c.socket, asio::buffer(c.request), kAwait);
    if (writeError) co_return platform::Failure{"Failure when sending data to the peer: " + writeError.message()};
    http::response_parser<http::empty_body> reply;
    reply.skip(true);  // a reply to CONNECT has no body
    auto [readError, read] = co_await http::async_read(c.socket, c.buffer, reply, kAwait);
    if (readError) co_return platform::Failure{"Proxy CONNECT aborted: " + readError.message()};
    const unsigned status = reply.get().result_int();
    // Any 2xx opens the tunnel: 200 / 100 is 2, while 407 / 100 is 4 and fails.
    if (status / 100 != 2) {
        co_return platform::Failure{"Received HTTP code " + std::to_string(status) + " from proxy after CONNECT"};
    }
    // Bytes before our TLS hello would be the proxy's, not the target's.
    if (c.buffer.size() != 0) co_return platform::Failure{"Proxy CONNECT aborted: unexpected data after the reply"};
    co_return platform::okStatus();
}

asio::awaitable<platform::Status> handshake(OutboundConnection& c, const HopTarget& target, asio::ssl::context& tls,
                                            const ClientConfig& config) {
    // The stream keeps a reference to c.socket, so the connection must stay at one address from
    // here on.
    c.tls.emplace(c.socket, tls);
    const std::string host = unbracketed(target.host);
    error_code ec;
    // The comma runs the parse for its effect on ec and then yields whether it succeeded; the
    // address itself is not needed.
    const bool isAddress = (asio::ip::make_address(host, ec), !ec);
    // Server name indication only for names, never for addresses.
    if (!isAddress && SSL_set_tlsext_host_name(c.tls->native_handle(), host.c_str()) != 1) {
        co_return platform::Failure{"SSL connect error: cannot set the server name"};
    }
    // The name (or address) is checked by OpenSSL as part of the chain, so a
    // mismatch fails the handshake with a verification result of its own.
    if (config.verifyTls) {
        X509_VERIFY_PARAM* param = SSL_get0_param(c.tls->native_handle());
        // Certificates list addresses and host names as different kinds of entry, so an address
        // has to be set through the IP call to match.
        const int set = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                  : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        if (set != 1) co_return platform::Failure{"SSL connect error: cannot set the name to verify"};
    }
    // Has to come before the handshake, because a session to resume is offered in the client's
    // first message.
    if (c.tlsSession) c.tlsSession->attach(c.tls->native_handle());
    auto [handshakeError] = co_await c.tls->async_handshake(asio::ssl::stream_base::client, kAwait);
    if (handshakeError) {
        // The next connection shakes hands in full, in case the session
        // offered was what the backend refused.
        if (c.tlsSession) c.tlsSession->forget();
        // Which certificate check failed (issuer, name, expiry) is what an
        // operator needs to know.
        std::string reason = "SSL connect error: " + handshakeError.message();
        // Holds the certificate check's own result, which stays X509_V_OK when the handshake
        // failed for another reason, such as a reset; then only the general message is given.
        const long verified = SSL_get_verify_result(c.tls->native_handle());
        if (verified != X509_V_OK) reason.append(": ").append(X509_verify_cert_error_string(verified));
        co_return platform::Failure{std::move(reason)};
    }
    co_return platform::okStatus();
}


// Resolves, connects and, for https, tunnels and shakes hands.
asio::awaitable<platform::Status> connectAndSecure(OutboundConnection& connection, tcp::resolver& resolver,
                                                   const HopTarget& target, const HttpProxy* proxy,
                                                   asio::ssl::context* tls, const ClientConfig& config) {
    // With a proxy, the socket goes to the proxy's host and port, and the target's name is left
    // for the proxy to resolve.
    const std::string host = proxy != nullptr ? proxy->host : unbracketed(target.host);
    const std::string port(proxy != nullptr ? std::string_view(proxy->port) : target.portOrDefault());
    unsigned portNumber = 0;
    auto [end, parseError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    // The whole text must be digits: "80x" stops early and is refused, "65536" parses but is out
    // of range, and 0 is refused too. The number is checked even when the resolver will be given
    // the text.
    if (parseError != std::errc() || end != port.data() + port.size() || portNumber == 0 || portNumber > 65535) {
        co_return platform::Failure{"URL rejected: Port number was not a decimal number between 0 and 65535"};
    }
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    tcp::resolver::results_type endpoints;
    if (!ec) {
        // No resolver (and its thread) for an address.
        endpoints = tcp::resolver::results_type::create(
            tcp::endpoint(address, static_cast<unsigned short>(portNumber)), host, port);
    } else {
        auto [resolveError, found] = co_await resolver.async_resolve(host, port, kAwait);
        if (resolveError) {
            co_return platform::Failure{"Couldn't resolve " + std::string(proxy ? "proxy" : "host") +
                                        " name: Could not resolve " + host + ": " + resolveError.message()};
        }
        endpoints = std::move(found);
    }
    // Tries the endpoints in turn until one accepts, so the error reported is that of the last
    // attempt.
    auto [connectError, endpoint] = co_await asio::async_connect(connection.socket, endpoints, kAwait);
    if (connectError) {
        co_return platform::Failure{"Couldn't connect to " + std::string(proxy ? "proxy" : "server") + ": " + host +
                                    " port " + port + ": " + connectError.message()};
    }
    // Only now, since connecting opens a fresh socket for each endpoint tried and options set
    // earlier would be lost with the old one.
    setSocketOptions(connection.socket, config);
    // Plain http needs no tunnel: the proxy is sent the request itself, in absolute form. For
    // https the tunnel must be open before the handshake, which is meant for the target and not
    // the proxy.
    if (proxy != nullptr && target.tls) {
        if (auto tunnel = co_await openTunnel(connection, target, *proxy, config); !tunnel) co_return tunnel;
    }
    if (target.tls) {
        if (tls == nullptr) co_return platform::Failure{"SSL connect error: no TLS context"};
        if (auto secured = co_await handshake(connection, target, *tls, config); !secured) co_return secured;
    }
    co_return platform::okStatus();
}

}  // namespace

// The socket is bound to the context but not yet open; connecting opens it. Reading a reply that
// needs more than kReadRoomLimit of buffer fails instead of growing it further.
OutboundConnection::OutboundConnection(asio::io_context& io) : socket(io.get_executor()) {
    buffer.reserve(kInitialReadRoom);
    buffer.max_size(kReadRoomLimit);
}

bool OutboundConnection::holdsUnreadInput() const {
    if (buffer.size() != 0) return true;
    if (!tls) return false;
    // Records the TLS layer has read but not yet handed over, decrypted or
    // not, and bytes waiting in its network-side buffer.
    SSL* ssl = const_cast<OutboundTlsStream&>(*tls).native_handle();
    return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

// The held bytes are checked first because the peek sees only what is still in the kernel. For
// https it sees raw records, so a late session ticket or a closing alert also makes the connection
// unfit for reuse.
bool OutboundConnection::stillAtBoundary() const {
    if (holdsUnreadInput()) return false;
    if (!socket.is_open()) return false;
    char byte = 0;
    const ssize_t peeked =
        ::recv(const_cast<OutboundSocket&>(socket).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // 0 is the backend's end-of-stream, a byte is one nobody asked for, and
    // an error (a reset) ends the connection alike; only "nothing yet" keeps it.
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Operations pending on the socket complete with an error, which is how the connect limit wakes a
// waiting step. No TLS closing message is sent.
void OutboundConnection::close() noexcept {
    error_code ignored;
    socket.close(ignored);
}

platform::Result<HttpProxy> parseHttpProxy(std::string_view proxyUrl) {
    std::string text(proxyUrl);
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto url = platform::url::parseUrl(text);
    if (!url) return platform::Failure{"Unsupported proxy syntax in \"" + std::string(proxyUrl) + "\""};
    if (url->scheme != "http") return platform::Failure{"Unsupported proxy scheme \"" + url->scheme + "\""};
    if (url->host.empty()) return platform::Failure{"Unsupported proxy syntax in \"" + std::string(proxyUrl) + "\""};
    return HttpProxy{unbracketed(url->host), url->port.empty() ? "1080" : url->port,
                     url->hasUserinfo ? basicCredentials(url->userinfo) : std::string()};
}

asio::awaitable<platform::Result<std::unique_ptr<OutboundConnection>>> establish(
    asio::io_context& io, const HopTarget& target, const HttpProxy* proxy, asio::ssl::context* tls,
    std::shared_ptr<TlsSessionHolder> tlsSession, const ClientConfig& config, ExchangeAbort& abort) {
    // On the heap so its address holds: the abort watcher, the deadline's action and the TLS
    // stream all refer into it, and ownership can still pass to the caller.
    auto connection = std::make_unique<OutboundConnection>(io);
    connection->tlsSession = std::move(tlsSession);
    tcp::resolver resolver(io);
    std::optional<ExchangeAbort::Watching> watching;
    watching.emplace(abort, connection.get(), &resolver);
    // The connect limit: when it passes, whatever establishing waits on is closed.
    auto executor = co_await asio::this_coro::executor;
    platform::async::Deadline deadline(executor);
    deadline.expiresAfter(config.connectTimeout);
    platform::Status outcome = platform::okStatus();
    {
        // Both are needed: cancelling the resolver ends a wait for a name, closing the socket ends
        // a connect, tunnel or handshake. The inner scope drops this action before the connection
        // can be handed out.
        const platform::async::Deadline::Ending ending(deadline, [&resolver, &opened = *connection] {
            resolver.cancel();
            opened.close();
        });
        outcome = co_await connectAndSecure(*connection, resolver, target, proxy, tls, config);
    }
    const bool expired = deadline.clear();
    // The watcher holds plain pointers to the connection and the resolver, so it goes before
    // either can leave this function.
    watching.reset();
    // Cancellation and the limit are looked at before the outcome, since both show up in it merely
    // as some aborted operation. An expired limit fails even a successful outcome, because its
    // action has closed the socket.
    if (abort.cancelled()) co_return platform::Failure{"context canceled"};
    if (expired) {
        co_return platform::Failure{"Timeout was reached: establishing the connection took longer than " +
                                    std::to_string(config.connectTimeout.count()) + " ms"};
    }
    if (!outcome) co_return outcome.failure();
    co_return std::move(connection);
}

}  // namespace platform::httpclient
