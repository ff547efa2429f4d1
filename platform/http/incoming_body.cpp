#include "platform/http/incoming_body.h"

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
#include "platform/http/caller_gone.h"
#include "platform/http/parse_error.h"

namespace platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyChunk = 64 * 1024;

// Completes when the caller goes away, without reading from the socket: the
// bytes it has sent stay unread, as a body waiting for the budget must. The
// kernel is asked at intervals rather than the socket waited on: a socket
// with unread bytes gives no new readiness when the caller then leaves.
// The grant it waits for does not wait for the look.
asio::awaitable<void> untilCallerGone(tcp::socket& socket) {
    asio::steady_timer pause(socket.get_executor());
    for (;;) {
        pause.expires_after(kCallerLookInterval);
        auto [ec] = co_await pause.async_wait(kTuple);
        if (ec || callerClosed(socket.native_handle())) co_return;
    }
}

bool expectsContinue(const Request& request, unsigned version) {
    auto expect = request.header("Expect");
    return version >= 11 && expect && ascii::iequals(*expect, "100-continue");
}

}  // namespace

asio::awaitable<bool> IncomingBody::read(Request& request) {
    if (auto known = readAtOnce(request)) co_return *known;
    asked_ = true;
    readable_ = co_await readUnread(request);
    co_return readable_;
}

std::optional<bool> IncomingBody::readAtOnce(Request&) {
    if (asked_) return readable_;
    if (!parser_.is_done()) return std::nullopt;
    // A request without a body has it all: its caller is watched already.
    asked_ = true;
    readable_ = true;
    return true;
}

asio::awaitable<bool> IncomingBody::readUnread(Request& request) {
    const auto length = parser_.content_length();
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(length.value_or(kMaxBodyInMemory), kMaxBodyInMemory));
    // A caller that expects "100 Continue" sends nothing before it; the
    // room is taken only once the body arrives, so the invitation comes first.
    bool ready = co_await sendContinue(request);
    if (ready && wanted > 0) {
        // Room is taken once bytes arrive: a caller that announces a body
        // and sends nothing holds none of the budget.
        ready = co_await arriving();
        if (ready) {
            lease_ = budget_.tryAcquire(wanted);
            if (lease_.bytes() == 0) {
                auto waited = co_await (budget_.acquire(wanted, kTuple) || untilCallerGone(socket_));
                ready = waited.index() == 0 && std::get<0>(std::get<0>(waited));
                if (ready) lease_ = std::move(std::get<1>(std::get<0>(waited)));
            }
        }
        // Address space only: pages are taken as the body fills them.
        if (ready) request.body.reserve(wanted);
    }
    if (!ready) {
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

bool IncomingBody::drainable() const {
    if (parser_.is_done()) return true;
    if (parser_.chunked()) return false;
    auto remaining = parser_.content_length_remaining();
    return remaining && *remaining <= buffer_.size();
}

asio::awaitable<bool> IncomingBody::arriving() {
    if (buffer_.size() != 0) co_return true;
    const std::size_t room = std::max<std::size_t>(512, buffer_.capacity() - buffer_.size());
    auto space = buffer_.prepare(std::min({room, kBodyChunk, buffer_.max_size() - buffer_.size()}));
    const platform::async::Deadline::Scope cleared(deadline_);
    deadline_.expiresAfter(timeout_);
    auto [ec, n] = co_await socket_.async_read_some(space, deadline_.bind(kTuple));
    buffer_.commit(n);
    co_return !ec;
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
    const platform::async::Deadline::Scope cleared(deadline_);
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
        // Each read that brings bytes is progress; none for the limit ends it.
        deadline_.expiresAfter(timeout_);
        auto [ec, n] = co_await bhttp::async_read_some(socket_, buffer_, parser_, deadline_.bind(kTuple));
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
