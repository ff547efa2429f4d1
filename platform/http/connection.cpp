#include "platform/http/connection.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http/ascii.h"
#include "platform/http/reply.h"
#include "platform/http/server.h"
#include "platform/http/target.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyChunk = 64 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Closes after a final error reply without losing it: shutting down our
// side first and reading what the caller still sends (briefly) keeps the
// kernel from answering unread data with a reset that would discard the reply.
asio::awaitable<void> lingeringClose(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    auto drain = [&socket]() -> asio::awaitable<void> {
        char scratch[4096];
        std::size_t total = 0;
        while (total < 4 * 1024 * 1024) {
            auto [err, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
            if (err) co_return;
            total += n;
        }
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await (drain() || timer.async_wait(kTuple));
    socket.close(ec);
}

asio::awaitable<void> rejectAndClose(tcp::socket& socket, unsigned status) {
    auto text = errorReply(status);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), kTuple);
    if (!ec) co_await lingeringClose(socket);
}

// Runs the handler; a throwing handler becomes a 500 that also closes the connection.
asio::awaitable<void> runHandler(const Handler& handler, Request& request, ResponseWriter& writer,
                                 bool& failed) {
    try {
        co_await handler(request, writer);
    } catch (const std::exception&) {
        failed = true;
    } catch (...) {
        failed = true;
    }
}

// Watches the connection for the caller going away while a handler runs,
// with a plain read on the socket rather than a second coroutine: the
// caller's going away (EOF or an error) fires the request's cancellation, and
// bytes of pipelined requests land in `buffer` (up to `bound`) for the next
// round. Once the handler has finished, a read still under way is left under
// way: it is the read of the next request, and the connection waits for it
// (idle()) before parsing that request, so no read is ever started and then
// cancelled for nothing. stop() ends a read under way instead.
class PeerWatch {
public:
    PeerWatch(tcp::socket& socket, beast::flat_buffer& buffer, std::size_t bound)
        : state_(std::make_shared<State>(socket, buffer, bound)) {}
    // A read still under way completes into nothing: socket and buffer may be gone.
    ~PeerWatch() { state_->alive = false; }
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

    // The handler for `request` starts.
    void start(Request& request) {
        state_->request = &request;
        if (!state_->reading) State::arm(state_);
    }
    // The handler has finished; nothing is cancelled any more.
    void finish() { state_->request = nullptr; }
    bool reading() const { return state_->reading; }

    // Completes once no read is under way (a read under way completes when
    // the caller sends or goes away). Only while reading().
    template <typename Token>
    auto idle(Token&& token) {
        return asio::async_initiate<Token, void()>(
            [state = state_](auto handler) {
                Waiter waiter(std::move(handler));
                state->waiter.swap(waiter);  // never move-assigned: this Boost's recurses
            },
            token);
    }
    // Ends a read under way; completes once it has ended. Only while reading().
    template <typename Token>
    auto stop(Token&& token) {
        boost::system::error_code ignored;
        state_->socket.cancel(ignored);
        return idle(std::forward<Token>(token));
    }

private:
    using Waiter = asio::any_completion_handler<void()>;
    struct State;

    // Completes a read of the watch. Destroyed without having run (the
    // io_context goes away), it lets go of the connection waiting in idle(),
    // which would otherwise keep itself alive through the state.
    struct ReadDone {
        std::shared_ptr<State> self;

        explicit ReadDone(std::shared_ptr<State> s) : self(std::move(s)) {}
        ReadDone(ReadDone&&) noexcept = default;
        ReadDone& operator=(ReadDone&&) = delete;
        ~ReadDone() {
            if (!self) return;
            Waiter abandoned;
            abandoned.swap(self->waiter);
        }

        void operator()(boost::system::error_code ec, std::size_t n) {
            auto state = std::move(self);
            if (state->alive) state->onRead(state, ec, n);
        }
    };

    struct State {
        State(tcp::socket& s, beast::flat_buffer& b, std::size_t n) : socket(s), buffer(b), bound(n) {}
        tcp::socket& socket;
        beast::flat_buffer& buffer;
        const std::size_t bound;
        Request* request = nullptr;  // while its handler runs
        bool alive = true;
        bool reading = false;
        Waiter waiter;

        static void arm(const std::shared_ptr<State>& self) {
            State& s = *self;
            const std::size_t limit = std::min(s.bound, s.buffer.max_size());
            if (s.buffer.size() >= limit) return;
            // Use the room the buffer already has: an idle connection keeps
            // its buffer, so growing it here would cost memory on every connection.
            const std::size_t room = std::max<std::size_t>(512, s.buffer.capacity() - s.buffer.size());
            auto space = s.buffer.prepare(std::min(room, limit - s.buffer.size()));
            s.reading = true;
            s.socket.async_read_some(space, ReadDone(self));
        }

        void onRead(const std::shared_ptr<State>& self, boost::system::error_code ec, std::size_t n) {
            reading = false;
            buffer.commit(n);
            if (request != nullptr) {
                if (ec) {
                    request->cancellation.cancel();
                } else {
                    arm(self);
                    if (reading) return;
                }
            }
            if (waiter) {
                Waiter done;
                done.swap(waiter);
                std::move(done)();
            }
        }
    };

    std::shared_ptr<State> state_;
};

bool isHttpParseError(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

enum class BodyOutcome { complete, malformed, dropped };

// Reads the body into request.body up to kMaxBodyInMemory bytes and
// discards the rest, so a huge body costs time but never memory.
asio::awaitable<BodyOutcome> readBody(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                                      Request& request) {
    auto& body = parser.get().body();
    if (auto length = parser.content_length()) {
        request.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxBodyInMemory)));
    }
    std::string discard;
    std::uint64_t total = 0;
    while (!parser.is_done()) {
        const std::size_t kept = request.body.size();
        const bool keeping = kept < kMaxBodyInMemory;
        char* target;
        std::size_t space;
        if (keeping) {
            request.body.resize(std::min(kept + kBodyChunk, kMaxBodyInMemory));
            target = request.body.data() + kept;
            space = request.body.size() - kept;
        } else {
            if (discard.empty()) discard.resize(kBodyChunk);
            target = discard.data();
            space = discard.size();
        }
        body.data = target;
        body.size = space;
        auto [ec, n] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
        const std::size_t got = space - body.size;
        body.data = nullptr;
        body.size = 0;
        if (keeping) request.body.resize(kept + got);
        total += got;
        if (ec == bhttp::error::need_buffer) continue;
        if (ec) co_return isHttpParseError(ec) ? BodyOutcome::malformed : BodyOutcome::dropped;
    }
    request.bodyComplete = total <= kMaxBodyInMemory;
    co_return BodyOutcome::complete;
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler, const ServerOptions& options) {
    try {
        beast::flat_buffer buffer(options.maxHeaderBytes + 16 * 1024);
        PeerWatch watch(socket, buffer, options.maxPipelinedBytes);
        for (;;) {
            // The watch's read is the read of the next request, unless that
            // request (or part of it) is here already. Waited for here, with
            // the previous request and reply gone, so an idle connection
            // holds neither.
            if (watch.reading()) {
                if (buffer.size() == 0) {
                    co_await watch.idle(asio::use_awaitable);
                } else {
                    co_await watch.stop(asio::use_awaitable);
                }
            }
            Parser parser;
            parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.maxHeaderBytes, UINT32_MAX)));
            parser.body_limit(boost::none);

            auto [ec, n] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
            if (ec) {
                if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
                    co_await rejectAndClose(socket, 431);
                } else if (isHttpParseError(ec)) {
                    co_await rejectAndClose(socket, 400);
                }
                co_return;
            }

            auto& message = parser.get();
            Request request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message) {
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            auto target = splitTarget(request.target);
            const bool hostMissing = message.version() >= 11 && !request.header("Host");
            if (!target || hostMissing) {
                co_await rejectAndClose(socket, 400);
                co_return;
            }
            request.path = std::move(target->path);
            request.rawQuery = std::move(target->rawQuery);
            if (request.path == "*" && request.method != "OPTIONS") {
                co_await rejectAndClose(socket, 400);
                co_return;
            }

            if (!parser.is_done()) {
                auto expect = request.header("Expect");
                if (expect && ascii::iequals(*expect, "100-continue") && message.version() >= 11) {
                    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    auto [werr, w] = co_await asio::async_write(socket, asio::buffer(kContinue), kTuple);
                    if (werr) co_return;
                }
                auto outcome = co_await readBody(socket, buffer, parser, request);
                if (outcome == BodyOutcome::dropped) co_return;
                if (outcome == BodyOutcome::malformed) {
                    co_await rejectAndClose(socket, 400);
                    co_return;
                }
            }

            const bool head = request.method == "HEAD";
            bool keepAlive = message.keep_alive();
            const unsigned version = message.version();

            // A burst of large headers must not pin memory on an idle connection.
            if (buffer.size() == 0 && buffer.capacity() > 16 * 1024 && !watch.reading()) buffer.shrink_to_fit();

            ResponseWriter writer;
            bool failed = false;
            watch.start(request);
            co_await runHandler(handler, request, writer, failed);
            watch.finish();
            if (failed) {
                writer = ResponseWriter{};
                writer.setHeader("Content-Type", "text/plain; charset=utf-8");
                writer.writeHeader(500);
                writer.write("Internal Server Error\n");
                keepAlive = false;
            }

            auto response = buildResponse(writer, version, head, keepAlive);
            keepAlive = response.keep_alive();
            auto [werr, w] = co_await bhttp::async_write(socket, response, kTuple);
            if (werr) co_return;
            if (!keepAlive) {
                if (watch.reading()) co_await watch.stop(asio::use_awaitable);
                co_await lingeringClose(socket);
                co_return;
            }
        }
    } catch (const std::exception&) {
        // The connection ends; the process goes on serving others.
    }
}

}  // namespace platform::http
