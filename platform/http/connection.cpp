#include "platform/http/connection.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/async/deadline.h"
#include "platform/http/header_checks.h"
#include "platform/http/header_reader.h"
#include "platform/http/incoming_body.h"
#include "platform/http/kept_capacity.h"
#include "platform/http/peer_watch.h"
#include "platform/http/reply.h"
#include "platform/http/reply_sender.h"
#include "platform/http/server.h"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::async::Deadline;

namespace {

// Room of a request's strings a connection keeps for the next request.
constexpr std::size_t kKeptRequestBytes = 4 * 1024;
// Parameters (and multipart parts) whose room it keeps: a dashboard's query
// has a handful.
constexpr std::size_t kKeptFormParams = 64;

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
// request's strings.
void copyHeader(const RequestParser::value_type& message, Request& request) {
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
    request.routePath = {};
    request.form.reset();
    // A signal nobody else holds and that has not fired is as good as new.
    if (!request.cancellation.unsharedAndQuiet()) request.cancellation = platform::async::Cancellation();
}

// What a connection keeps from one request to the next is bounded: the body
// goes with its request (the body budget counted it), and strings that one
// large request grew are let go.
void releaseLargeRoom(Request& request, std::string& replyHead) {
    if (request.form) {
        // Views into the body: emptied, only their room is kept.
        FormParams& room = request.formRoom;
        room = std::move(*request.form);
        request.form.reset();
        room.url.clear();
        room.body.clear();
        room.parts.clear();
        if (room.url.capacity() + room.body.capacity() + room.parts.capacity() > kKeptFormParams) room = {};
    }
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

// One accepted connection, from its first request to its close: read a
// header, check it, hand the request and its body to the handler, write the
// reply, then the next request. Everything it holds lives as long as the
// connection, so that steady requests reuse the room of their strings and
// buffers instead of allocating it each time.
class Connection {
public:
    Connection(tcp::socket socket, const Handler& handler, const ServerOptions& options, budget::BodyCredit& budget,
               budget::HeaderBudget& headerBudget, IdleConnections& idle, PendingWatches& pending)
        : socket_(std::move(socket)),
          handler_(handler),
          options_(options),
          budget_(budget),
          pending_(pending),
          deadline_(socket_.get_executor()),
          buffer_(options.maxHeaderBytes + 16 * 1024),
          watch_(socket_, buffer_, options.maxPipelinedBytes, pending),
          idleLimit_(deadline_, idle),
          headerLease_(headerBudget.lease()) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    asio::awaitable<void> run() {
        // Synchronous writes return at once rather than wait (writeReply);
        // asynchronous operations are unaffected.
        boost::system::error_code nonBlocking;
        socket_.non_blocking(true, nonBlocking);
        if (nonBlocking) co_return;
        // The steps of one request that need no coroutine of their own run
        // in this frame: each coroutine called per request is a frame made
        // and a resumption more.
        for (;;) {
            // The next request begins with the previous request and reply
            // gone, so an idle connection holds neither: the watch's read is
            // the read of the next request, unless that request (or part of
            // it) is here already.
            if (watch_.reading()) {
                if (buffer_.size() == 0) {
                    idleLimit_.arm(idleFor_);
                    {
                        // The watch's read is not an operation of ours: the limit cancels the socket's.
                        const Deadline::Ending ending(deadline_, [this] {
                            boost::system::error_code ignored;
                            socket_.cancel(ignored);
                        });
                        co_await watch_.idle(asio::use_awaitable);
                    }
                    if (idleLimit_.disarm() && buffer_.size() == 0) co_return;
                } else {
                    co_await watch_.stop(asio::use_awaitable);
                }
            }
            // Once the caller's side has ended, nothing more is read: a read
            // would wait for a readiness that never comes again.
            if (watch_.ended()) co_return;
            const Then then = co_await serveRequest();
            if (then == Then::end) co_return;
            if (then == Then::close) break;
            if (shouldYieldBeforeReading()) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        }
        co_await close();
    }

private:
    // How the connection goes on after a request.
    enum class Then {
        next,   // reads the next request
        close,  // answers with rejectWith_ or lingers after the final reply (linger_), then closes
        end,    // ends at once: the caller is gone or the reply could not be sent
    };

    // One request: its header read and checked, the handler run, the reply written.
    asio::awaitable<Then> serveRequest() {
        // Declared first so that it is the last to go: everything that holds
        // the parser (the body) is gone before its room is reused.
        const ArenaReset arenaReset(arena_);
        RequestParser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(arena_.allocator()));
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.maxHeaderBytes, UINT32_MAX)));
        parser.body_limit(boost::none);

        // Read the header.
        const HeaderLimits limits{options_.maxHeaderBytes, options_.maxHeaderFields, options_.headerTimeout};
        if (buffer_.size() == 0) idleLimit_.arm(idleFor_);
        const auto outcome =
            co_await readHeader(socket_, buffer_, parser, limits, watch_, headerLease_, idleLimit_, deadline_);
        idleLimit_.disarm();
        // The first request may take idleTimeout to begin, every later one keepAliveTimeout.
        idleFor_ = options_.keepAliveTimeout;

        // Check it.
        if (outcome != HeaderOutcome::complete) co_return reject(rejection(outcome));
        const auto& message = parser.get();
        copyHeader(message, request_);
        if (!servable(request_, message.version())) co_return reject(400);
        // The buffer a large header grew goes before the body is read or
        // the caller watched: what is left in it (the start of a body,
        // pipelined bytes) moves to a buffer of its size.
        if (buffer_.capacity() > budget::HeaderBudget::kFreeBytes) buffer_.shrink_to_fit();

        // Handle it. The body stays in the socket until the handler reads
        // it; the caller is watched from the moment nothing of the request
        // is left to read.
        IncomingBody body(socket_, buffer_, parser, budget_, watch_, deadline_, options_.bodyTimeout);
        if (parser.is_done()) watch_.start(request_);
        const bool head = request_.method == "HEAD";
        bool keepAlive = message.keep_alive();
        const unsigned version = message.version();
        // The writer is empty here: new, or reset after the previous reply.
        // A handler that throws gets a 500 that also closes the connection.
        bool failed = false;
        try {
            co_await handler_(request_, body, writer_);
        } catch (const std::exception&) {
            failed = true;
        } catch (...) {
            failed = true;
        }
        watch_.finish();
        if (body.outcome() == IncomingBody::Outcome::malformed) co_return reject(400);
        if (body.outcome() == IncomingBody::Outcome::dropped) co_return Then::end;
        if (failed) {
            answerInternalError();
            keepAlive = false;
        }
        // A body nobody read is drained when all of it is here already;
        // otherwise the connection ends after the reply rather than wait for it.
        const bool drain = !parser.is_done() && keepAlive && body.drainable();
        if (!parser.is_done() && !drain) keepAlive = false;

        // Write the reply.
        keepAlive = serialiseReplyHead(writer_, version, keepAlive, replyHead_);
        const std::string_view replyBody = replyCarriesBody(writer_, head) ? std::string_view(writer_.body()) : "";
        if (!co_await writeReply(socket_, replyHead_, replyBody, options_, deadline_)) co_return Then::end;
        writer_.reset();
        releaseLargeRoom(request_, replyHead_);

        // Then the next request, or the end.
        if (!keepAlive) {
            if (watch_.reading()) co_await watch_.stop(asio::use_awaitable);
            linger_ = !watch_.ended();
            co_return Then::close;
        }
        if (drain && !co_await body.discard()) co_return Then::end;
        headerLease_.shrinkTo(budget::HeaderBudget::cost(buffer_.capacity()));
        co_return Then::next;
    }

    void answerInternalError() {
        writer_.reset();
        writer_.setHeader("Content-Type", "text/plain; charset=utf-8");
        writer_.writeHeader(500);
        writer_.write("Internal Server Error\n");
    }

    Then reject(unsigned status) {
        rejectWith_ = status;
        return Then::close;
    }

    // The next request is read once the work already queued on this worker
    // has had its turn: a caller that has just been answered has rarely sent
    // it yet, and a read tried at once would find nothing (a system call for
    // nothing) and wait for it anyway.
    bool shouldYieldBeforeReading() const {
        return buffer_.size() == 0 && !watch_.reading() && pending_.size() != 0;
    }

    // The last request's strings and buffer go before the caller is given
    // time to take the final reply; then an error reply, or a lingering
    // close after a final reply, or neither.
    asio::awaitable<void> close() {
        request_ = Request();
        if (!watch_.reading()) {
            buffer_.clear();
            buffer_.shrink_to_fit();
        }
        headerLease_.reset();
        if (rejectWith_ != 0) {
            co_await rejectAndClose(socket_, rejectWith_, options_, deadline_);
        } else if (linger_) {
            co_await lingeringClose(socket_, deadline_);
        }
    }

    tcp::socket socket_;
    const Handler& handler_;
    const ServerOptions& options_;
    budget::BodyCredit& budget_;
    PendingWatches& pending_;
    // The time limit of whatever the connection waits for, one at a time.
    Deadline deadline_;
    boost::beast::flat_buffer buffer_;
    PeerWatch watch_;
    IdleLimit idleLimit_;
    std::chrono::milliseconds idleFor_{options_.idleTimeout};
    // What a header beyond the room every connection has takes from the
    // server's bound, while its request is served.
    budget::Lease headerLease_;
    Request request_;
    HeaderArena arena_;
    ResponseWriter writer_;
    std::string replyHead_;
    unsigned rejectWith_ = 0;  // the status of the error reply that ends the connection
    bool linger_ = false;      // a final reply was sent: close lingering
};

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Handler& handler, const ServerOptions& options,
                                      budget::BodyCredit& budget, budget::HeaderBudget& headerBudget, IdleConnections& idle,
                                      PendingWatches& pending) {
    try {
        Connection connection(std::move(socket), handler, options, budget, headerBudget, idle, pending);
        co_await connection.run();
    } catch (const std::exception&) {
        // The connection ends; the process goes on serving others.
    }
}

}  // namespace platform::http
