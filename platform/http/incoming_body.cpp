#include "platform/http/incoming_body.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/http/ascii.h"
#include "platform/http/parse_error.h"

namespace platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyChunk = 64 * 1024;
// Left unread by the handler, a body this small is drained to keep the
// connection; a larger one costs less by closing it after the reply.
constexpr std::uint64_t kMaxDrainedBody = 256 * 1024;

// Whether the caller has closed or reset its side. Unread bytes hide an end
// of stream from a read, so the kernel's view of the connection is asked.
bool callerClosed(tcp::socket& socket) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
    return info.tcpi_state != TCP_ESTABLISHED;
}

// Completes when the caller goes away, without reading from the socket: the
// bytes it has sent stay unread, as a body waiting for the budget must.
// A socket with unread bytes stays readable, so a wait on it may end at once
// each time: a pause between looks keeps a waiting caller from spinning. The
// grant it waits for does not wait for the pause.
asio::awaitable<void> untilCallerGone(tcp::socket& socket) {
    constexpr auto kLookAgainAfter = std::chrono::milliseconds(200);
    asio::steady_timer pause(socket.get_executor());
    for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
        if (ec || callerClosed(socket)) co_return;
        pause.expires_after(kLookAgainAfter);
        auto [paused] = co_await pause.async_wait(kTuple);
        if (paused) co_return;
    }
}

bool expectsContinue(const Request& request, unsigned version) {
    auto expect = request.header("Expect");
    return version >= 11 && expect && ascii::iequals(*expect, "100-continue");
}

}  // namespace

asio::awaitable<bool> IncomingBody::read(Request& request) {
    const auto length = parser_.content_length();
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(length.value_or(kMaxBodyInMemory), kMaxBodyInMemory));
    if (wanted > 0) {
        lease_ = budget_.tryAcquire(wanted);
        if (lease_.bytes() == 0) {
            auto waited = co_await (budget_.acquire(wanted, kTuple) || untilCallerGone(socket_));
            if (waited.index() != 0 || !std::get<0>(std::get<0>(waited))) {
                outcome_ = Outcome::dropped;
                request.cancellation.cancel();
                co_return false;
            }
            lease_ = std::move(std::get<1>(std::get<0>(waited)));
        }
        // Address space only: pages are taken as the body fills them.
        request.body.reserve(wanted);
    }
    if (!co_await sendContinue(request)) {
        outcome_ = Outcome::dropped;
        request.cancellation.cancel();
        co_return false;
    }
    outcome_ = co_await transfer(&request.body, kMaxBodyInMemory);
    lease_.shrinkTo(request.body.size());
    if (outcome_ != Outcome::read) {
        request.cancellation.cancel();
        co_return false;
    }
    request.bodyComplete = received_ <= kMaxBodyInMemory;
    watch_.start(request);
    co_return true;
}

bool IncomingBody::drainable(const Request& request) const {
    if (parser_.is_done()) return true;
    if (parser_.chunked()) return false;
    auto remaining = parser_.content_length_remaining();
    if (!remaining || *remaining > kMaxDrainedBody) return false;
    return continueSent_ || !expectsContinue(request, parser_.get().version());
}

asio::awaitable<bool> IncomingBody::discard() {
    if (parser_.is_done()) co_return true;
    outcome_ = co_await transfer(nullptr, 0);
    co_return outcome_ == Outcome::read;
}

asio::awaitable<bool> IncomingBody::sendContinue(const Request& request) {
    if (continueSent_ || parser_.is_done() || !expectsContinue(request, parser_.get().version())) co_return true;
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kTuple);
    co_return !ec;
}

asio::awaitable<IncomingBody::Outcome> IncomingBody::transfer(std::string* into, std::size_t keep) {
    auto& body = parser_.get().body();
    char scratch[4096];
    while (!parser_.is_done()) {
        const std::size_t kept = into != nullptr ? into->size() : 0;
        const bool keeping = into != nullptr && kept < keep;
        char* target;
        std::size_t space;
        if (keeping) {
            into->resize(std::min(kept + kBodyChunk, keep));
            target = into->data() + kept;
            space = into->size() - kept;
        } else {
            target = scratch;
            space = sizeof scratch;
        }
        body.data = target;
        body.size = space;
        auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, parser_, kTuple);
        const std::size_t got = space - body.size;
        body.data = nullptr;
        body.size = 0;
        if (keeping) into->resize(kept + got);
        received_ += got;
        if (ec == bhttp::error::need_buffer) continue;
        if (ec) {
            if (keeping) into->clear();
            co_return isHttpParseError(ec) ? Outcome::malformed : Outcome::dropped;
        }
    }
    co_return Outcome::read;
}

}  // namespace platform::http
