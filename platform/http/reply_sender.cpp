#include "platform/http/reply_sender.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "platform/http/reply.h"
#include "platform/http/send_pace.h"
#include "platform/http/server.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using platform::async::Deadline;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

using ReplyBuffers = beast::buffers_suffix<std::array<asio::const_buffer, 2>>;

}  // namespace

// The socket is in non-blocking mode, so the first write takes what the
// socket takes without waiting: a reply that fits (the usual case) costs its
// one system call and nothing else. Only what is left is waited for, each
// wait bounded, also the first, which a caller that pipelines requests and
// reads nothing would otherwise make endless once the socket is full.
asio::awaitable<bool> writeReply(tcp::socket& socket, std::string_view head, std::string_view body,
                                 const ServerOptions& options, Deadline& deadline) {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
    ReplyBuffers rest(parts);
    boost::system::error_code ec;
    std::size_t written = socket.write_some(rest, ec);
    rest.consume(written);
    if (ec && ec != asio::error::would_block) co_return false;
    if (beast::buffer_bytes(rest) == 0) co_return true;
    const Deadline::Scope cleared(deadline);
    const auto start = SendPace::Clock::now();
    const SendPace pace(start, options.sendGrace, options.minSendRate);
    auto progressed = start;
    while (beast::buffer_bytes(rest) != 0) {
        const auto behind = pace.behindAt(SendPace::taken(socket.native_handle(), written));
        const auto now = SendPace::Clock::now();
        if (now >= behind || now - progressed >= options.sendTimeout) {
            // Closed with a reset: what the kernel still holds for the caller
            // goes too, instead of trickling out to it. Set past Asio, which
            // would undo a linger of its own when the socket is destroyed.
            const ::linger reset{1, 0};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            co_return false;
        }
        deadline.expiresAt(std::min(behind, progressed + options.sendTimeout));
        // A wait for room, not a write, is bound to the limit: nothing of the
        // reply is in flight when the limit cuts the wait, and the write that
        // follows a wait returns at once with what the socket took.
        auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, deadline.bind(kTuple));
        if (waitError) {
            if (waitError == asio::error::operation_aborted && deadline.passed()) continue;  // looked at again above
            co_return false;
        }
        const std::size_t n = socket.write_some(rest, ec);
        if (ec && ec != asio::error::would_block) co_return false;
        rest.consume(n);
        written += n;
        if (n != 0) progressed = SendPace::Clock::now();
    }
    co_return true;
}

asio::awaitable<void> lingeringClose(tcp::socket& socket, Deadline& deadline) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    {
        const Deadline::Scope cleared(deadline);
        deadline.expiresAfter(kLingerTime);
        char scratch[4096];
        std::size_t total = 0;
        while (total < kLingerBytes) {
            auto [err, n] = co_await socket.async_read_some(asio::buffer(scratch), deadline.bind(kTuple));
            if (err) break;
            total += n;
        }
    }
    socket.close(ec);
}

asio::awaitable<void> rejectAndClose(tcp::socket& socket, unsigned status, const ServerOptions& options,
                                     Deadline& deadline) {
    const auto text = errorReply(status);
    if (co_await writeReply(socket, text, "", options, deadline)) co_await lingeringClose(socket, deadline);
}

}  // namespace platform::http
