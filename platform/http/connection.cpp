#include "platform/http/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/http/framing.h"
#include "platform/http/header_reader.h"
#include "platform/http/idle_limit.h"
#include "platform/http/incoming_body.h"
#include "platform/http/kept_capacity.h"
#include "platform/http/peer_watch.h"
#include "platform/http/reply.h"
#include "platform/http/send_pace.h"
#include "platform/http/server.h"
#include "platform/http/target.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Room of a request's strings a connection keeps for the next request.
constexpr std::size_t kKeptRequestBytes = 4 * 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using ReplyBuffers = beast::buffers_suffix<std::array<asio::const_buffer, 2>>;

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

// Hands the header arena's room back once a request's parser is gone.
class ArenaReset {
public:
    explicit ArenaReset(HeaderArena& arena) : arena_(arena) {}
    ArenaReset(const ArenaReset&) = delete;
    ArenaReset& operator=(const ArenaReset&) = delete;
    ~ArenaReset() { arena_.reset(); }

private:
    HeaderArena& arena_;
};

// Fills `request` from a parsed header, reusing the room of the previous
// request's strings; false when the header is not a request this server can
// answer (a bad target, no Host in HTTP/1.1, framing that is not sound).
bool readRequestHeader(const RequestParser::value_type& message, Request& request) {
    request.method.assign(message.method_string());
    request.target.assign(message.target());
    std::size_t count = 0;
    for (const auto& field : message) {
        if (count == request.headers.size()) request.headers.emplace_back();
        request.headers[count].first.assign(field.name_string());
        request.headers[count].second.assign(field.value());
        ++count;
    }
    request.headers.resize(count);
    request.body.clear();
    request.bodyComplete = true;
    request.bodyReader = nullptr;
    request.bodyUnavailable = false;
    request.routePath = {};
    request.form.reset();
    // A signal nobody else holds and that has not fired is as good as new.
    if (!request.cancellation.unsharedAndQuiet()) request.cancellation = platform::async::Cancellation();

    auto target = splitTarget(request.target);
    const bool hostMissing = message.version() >= 11 && !request.header("Host");
    if (!target || hostMissing || !framingSound(request)) return false;
    request.path.assign(target->path);
    request.rawQuery.assign(target->rawQuery);
    return request.path != "*" || request.method == "OPTIONS";
}

// What a connection keeps from one request to the next is bounded: the body
// goes with its request (the body budget counted it), and strings that one
// large request grew are let go.
void releaseLargeRoom(Request& request, std::string& replyHead) {
    request.form.reset();  // views into the body
    request.body = std::string();
    std::size_t held = request.method.capacity() + request.target.capacity() + request.path.capacity() +
                       request.rawQuery.capacity();
    held += capacityHeld(request.headers);
    if (held > kKeptRequestBytes) {
        request.method = std::string();
        request.target = std::string();
        request.path = std::string();
        request.rawQuery = std::string();
        request.headers = {};
    }
    if (replyHead.capacity() > ResponseWriter::kKeptHeaderBytes) replyHead = std::string();
}

// Writes a reply; false when the caller is gone, made no progress in
// reading it for the send limit, or took it more slowly than SendPace allows.
// The socket is in non-blocking mode, so the first write takes what the
// socket takes without waiting: a reply that fits (the usual case) costs its
// one system call and nothing else. Only what is left is waited for, each
// wait bounded, also the first, which a caller that pipelines requests and
// reads nothing would otherwise make endless once the socket is full.
asio::awaitable<bool> writeReply(tcp::socket& socket, std::string_view head, std::string_view body,
                                 const ServerOptions& options) {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
    ReplyBuffers rest(parts);
    boost::system::error_code ec;
    std::size_t written = socket.write_some(rest, ec);
    rest.consume(written);
    if (ec && ec != asio::error::would_block) co_return false;
    if (beast::buffer_bytes(rest) == 0) co_return true;
    const auto start = SendPace::Clock::now();
    const SendPace pace(start, options.sendGrace, options.minSendRate);
    auto progressed = start;
    asio::steady_timer timer(co_await asio::this_coro::executor);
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
        timer.expires_at(std::min(behind, progressed + options.sendTimeout));
        // A wait for room, not a write, races the timer: a write that the
        // timer's win abandoned may have sent its bytes all the same, and
        // sending them again would corrupt the reply. A wait loses nothing.
        auto ready = co_await (socket.async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
        if (ready.index() != 0) continue;  // looked at again above
        if (auto [waitError] = std::get<0>(ready); waitError) co_return false;
        const std::size_t n = socket.write_some(rest, ec);
        if (ec && ec != asio::error::would_block) co_return false;
        rest.consume(n);
        written += n;
        if (n != 0) progressed = SendPace::Clock::now();
    }
    co_return true;
}

// Answers a request that cannot be served, then closes.
asio::awaitable<void> rejectAndClose(tcp::socket& socket, unsigned status, const ServerOptions& options) {
    const auto text = errorReply(status);
    if (co_await writeReply(socket, text, "", options)) co_await lingeringClose(socket);
}

// What an unfinished header is answered with; 0 for nothing at all.
unsigned rejection(HeaderOutcome outcome) {
    switch (outcome) {
        case HeaderOutcome::malformed: return 400;
        case HeaderOutcome::tooLarge: return 431;
        case HeaderOutcome::timedOut: return 408;
        case HeaderOutcome::complete:
        case HeaderOutcome::ended:
        case HeaderOutcome::idle: break;
    }
    return 0;
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler, const ServerOptions& options,
                                      budget::BodyCredit& budget, budget::HeaderBudget& headerRoom, IdleConnections& idle,
                                      PendingWatches& pending) {
    try {
        // Synchronous writes return at once rather than wait (writeReply);
        // asynchronous operations are unaffected.
        boost::system::error_code nonBlocking;
        socket.non_blocking(true, nonBlocking);
        if (nonBlocking) co_return;
        beast::flat_buffer buffer(options.maxHeaderBytes + 16 * 1024);
        PeerWatch watch(socket, buffer, options.maxPipelinedBytes, pending);
        const HeaderLimits limits{options.maxHeaderBytes, options.maxHeaderFields, options.headerTimeout};
        // The first request may take idleTimeout to begin, every later one keepAliveTimeout.
        IdleLimit idleLimit(socket, idle);
        auto idleFor = options.idleTimeout;
        // What a header beyond the room every connection has takes from the
        // server's bound, while its request is served.
        budget::Lease headerLease = headerRoom.lease();
        // Kept for the life of the connection, so that steady requests reuse
        // their strings' room instead of allocating it each time.
        Request request;
        HeaderArena arena;
        ResponseWriter writer;
        std::string replyHead;
        // How the connection ends once the request loop is left: an error
        // reply, a lingering close after a final reply, or neither.
        unsigned rejectWith = 0;
        bool linger = false;
        for (;;) {
            // The watch's read is the read of the next request, unless that
            // request (or part of it) is here already. Waited for here, with
            // the previous request and reply gone, so an idle connection
            // holds neither.
            if (watch.reading()) {
                if (buffer.size() == 0) {
                    idleLimit.arm(idleFor);
                    co_await watch.idle(asio::use_awaitable);
                    if (idleLimit.disarm() && buffer.size() == 0) co_return;
                } else {
                    co_await watch.stop(asio::use_awaitable);
                }
            }
            // Once the caller's side has ended, nothing more is read: a
            // read would wait for a readiness that never comes again.
            if (watch.ended()) co_return;
            // Declared first so that it is the last to go: everything that
            // holds the parser (the body) is gone before its room is reused.
            const ArenaReset arenaReset(arena);
            RequestParser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(arena.allocator()));
            parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.maxHeaderBytes, UINT32_MAX)));
            parser.body_limit(boost::none);

            if (buffer.size() == 0) idleLimit.arm(idleFor);
            const auto outcome = co_await readHeader(socket, buffer, parser, limits, watch, headerLease, idleLimit);
            idleLimit.disarm();
            idleFor = options.keepAliveTimeout;
            if (outcome != HeaderOutcome::complete) {
                rejectWith = rejection(outcome);
                break;
            }

            auto& message = parser.get();
            if (!readRequestHeader(message, request)) {
                rejectWith = 400;
                break;
            }

            // The buffer a large header grew goes before the body is read or
            // the caller watched: what is left in it (the start of a body,
            // pipelined bytes) moves to a buffer of its size.
            if (buffer.capacity() > budget::HeaderBudget::kFreeBytes) buffer.shrink_to_fit();

            // The body stays in the socket until the handler asks for it;
            // the caller is watched from the moment nothing of the request
            // is left to read.
            IncomingBody body(socket, buffer, parser, budget, watch, options.bodyTimeout);
            if (!parser.is_done()) {
                request.bodyReader = &body;
            } else {
                watch.start(request);
            }

            const bool head = request.method == "HEAD";
            bool keepAlive = message.keep_alive();
            const unsigned version = message.version();

            // The writer is empty here: new, or reset after the previous reply.
            bool failed = false;
            co_await runHandler(handler, request, writer, failed);
            watch.finish();
            request.bodyReader = nullptr;
            if (body.outcome() == IncomingBody::Outcome::malformed) {
                rejectWith = 400;
                break;
            }
            if (body.outcome() == IncomingBody::Outcome::dropped) co_return;
            if (failed) {
                writer.reset();
                writer.setHeader("Content-Type", "text/plain; charset=utf-8");
                writer.writeHeader(500);
                writer.write("Internal Server Error\n");
                keepAlive = false;
            }
            // A body nobody read is drained when all of it is here already;
            // otherwise the connection ends after the reply rather than wait for it.
            const bool drain = !parser.is_done() && keepAlive && body.drainable();
            if (!parser.is_done() && !drain) keepAlive = false;

            keepAlive = serialiseReplyHead(writer, version, keepAlive, replyHead);
            const std::string_view replyBody = replyCarriesBody(writer, head) ? std::string_view(writer.body()) : "";
            if (!co_await writeReply(socket, replyHead, replyBody, options)) co_return;
            writer.reset();
            releaseLargeRoom(request, replyHead);
            if (!keepAlive) {
                if (watch.reading()) co_await watch.stop(asio::use_awaitable);
                linger = !watch.ended();
                break;
            }
            if (drain && !co_await body.discard()) co_return;
            headerLease.shrinkTo(budget::HeaderBudget::cost(buffer.capacity()));
            // The next request is read once the work already queued on this
            // worker has had its turn: a caller that has just been answered
            // has rarely sent it yet, and a read tried at once would find
            // nothing (a system call for nothing) and wait for it anyway.
            if (buffer.size() == 0 && !watch.reading() && pending.size() != 0) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        }
        // The last request's parse is gone with the loop; its strings and
        // buffer go too before the caller is given time to take the reply.
        request = Request();
        if (!watch.reading()) {
            buffer.clear();
            buffer.shrink_to_fit();
        }
        headerLease.reset();
        if (rejectWith != 0) {
            co_await rejectAndClose(socket, rejectWith, options);
        } else if (linger) {
            co_await lingeringClose(socket);
        }
    } catch (const std::exception&) {
        // The connection ends; the process goes on serving others.
    }
}

}  // namespace platform::http
