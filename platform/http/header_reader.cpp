#include "platform/http/header_reader.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/parse_error.h"

namespace platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxRead = 64 * 1024;

// The room for the next read: what the buffer has spare (at least 512
// bytes), at most kMaxRead, within the buffer's limit.
std::size_t readSize(const boost::beast::flat_buffer& buffer) {
    const std::size_t spare = std::max<std::size_t>(512, buffer.capacity() - buffer.size());
    return std::min({spare, kMaxRead, buffer.max_size() - buffer.size()});
}

// The buffer's capacity once `n` more bytes are prepared (flat_buffer
// moves its bytes to the front when they fit, and doubles otherwise).
std::size_t capacityAfterPrepare(const boost::beast::flat_buffer& buffer, std::size_t n) {
    const std::size_t size = buffer.size();
    if (buffer.capacity() >= size + n) return buffer.capacity();
    return std::min(buffer.max_size(), std::max(2 * size, size + n));
}

}  // namespace

std::size_t HeaderLines::scan(const char* data, std::size_t size) {
    while (!complete_ && scanned_ < size) {
        const void* found = std::memchr(data + scanned_, '\n', size - scanned_);
        if (found == nullptr) {
            scanned_ = size;
            break;
        }
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        ++lines_;
        // A line with nothing before its end (bare or after a CR) ends the header.
        const bool blank = at >= 1 && (data[at - 1] == '\n' || (at >= 2 && data[at - 1] == '\r' && data[at - 2] == '\n'));
        if (blank) complete_ = true;
        scanned_ = at + 1;
    }
    return lines_;
}

asio::awaitable<HeaderOutcome> readHeader(asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                          RequestParser& parser, const HeaderLimits& limits, const PeerWatch& watch,
                                          budget::Lease& lease, IdleLimit& idle,
                                          platform::async::Deadline& deadline) {
    const platform::async::Deadline::Scope cleared(deadline);
    HeaderLines lines;
    // The request line and the blank line that ends the header are lines too.
    const std::size_t maxLines = limits.maxFields + 2;
    bool started = false;
    for (;;) {
        if (buffer.size() != 0) {
            if (!started) {
                // From the first byte on, the header's own limit counts.
                started = true;
                idle.disarm();
                deadline.expiresAfter(limits.timeout);
            }
            const auto data = buffer.data();
            if (lines.scan(static_cast<const char*>(data.data()), data.size()) > maxLines) {
                co_return HeaderOutcome::tooLarge;
            }
            boost::system::error_code ec;
            const std::size_t used = parser.put(data, ec);
            buffer.consume(used);
            if (!ec) co_return HeaderOutcome::complete;
            if (ec == bhttp::error::header_limit) co_return HeaderOutcome::tooLarge;
            if (ec != bhttp::error::need_more) {
                co_return isHttpParseError(ec) ? HeaderOutcome::malformed : HeaderOutcome::ended;
            }
        }
        // After an end of stream a read would wait for good.
        if (watch.ended()) co_return HeaderOutcome::ended;
        const std::size_t n = readSize(buffer);
        if (n == 0) co_return HeaderOutcome::tooLarge;
        if (!lease.growTo(budget::HeaderBudget::cost(capacityAfterPrepare(buffer, n)))) co_return HeaderOutcome::tooLarge;
        auto [ec, got] = co_await socket.async_read_some(buffer.prepare(n), deadline.bind(kTuple));
        buffer.commit(got);
        if (!ec) continue;
        if (!started) co_return idle.disarm() && got == 0 ? HeaderOutcome::idle : HeaderOutcome::ended;
        co_return deadline.passed() ? HeaderOutcome::timedOut : HeaderOutcome::ended;
    }
}

}  // namespace platform::http
