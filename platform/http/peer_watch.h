#pragma once
// Watching a connection for the caller going away while a handler runs.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/budget/parked_handler.h"
#include "platform/http/caller_gone.h"
#include "platform/http/pending_watches.h"
#include "platform/http/request.h"

namespace platform::http {

// Watches the connection for the caller going away while a handler runs,
// from the moment its exchange has lasted a while (PendingWatches: a read
// started at once would find nothing in nearly every exchange, and cost a
// system call each), with a plain read on the socket rather than a second
// coroutine: the
// caller's going away (EOF or an error) fires the request's cancellation, and
// bytes of pipelined requests land in `buffer` (up to `bound`) for the next
// round. Once the handler has finished, a read still under way is left under
// way: it is the read of the next request, and the connection waits for it
// (idle()) before parsing that request, so no read is ever started and then
// cancelled for nothing. stop() ends a read under way instead.
//
// With `bound` bytes of pipelined requests kept, nothing more is read: the
// kernel is asked instead, at kCallerLookInterval, whether the caller is
// still there, so that a hang-up is seen however much the caller sent first.
//
// An end of stream is remembered (ended()): on an edge-triggered reactor it
// is reported once, and a later read would wait for a readiness that never
// comes, leaving the connection open for good.
class PeerWatch {
public:
    // `pending` is the worker's (on this thread) and outlives the watch.
    PeerWatch(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, std::size_t bound,
              PendingWatches& pending)
        : state_(std::make_shared<State>(socket, buffer, bound, pending)) {}
    // A read or a look still under way completes into nothing: socket and buffer may be gone.
    ~PeerWatch() {
        state_->alive = false;
        state_->pending.remove(state_->sweepNode);
        state_->lookout.cancel();
    }
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;

    // The handler for `request` starts; its caller is watched once the
    // worker's sweep finds the exchange still running.
    void start(Request& request) {
        State& s = *state_;
        s.request = &request;
        if (!s.reading && !s.looking) s.pending.add(s.sweepNode, s.socket.get_executor());
    }
    // The handler has finished; nothing is cancelled any more.
    void finish() {
        state_->request = nullptr;
        state_->pending.remove(state_->sweepNode);
        if (state_->looking) state_->lookout.cancel();
    }
    bool reading() const { return state_->reading; }
    // The caller's side has ended (end of stream, a reset, or found closed
    // while its request ran): nothing more is to be read from it.
    bool ended() const { return state_->ended; }

    // Completes once no read is under way (a read under way completes when
    // the caller sends or goes away). Only while reading().
    template <typename Token>
    auto idle(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [state = state_](auto handler) { state->waiter.put(std::move(handler)); },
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
    // The connection waiting in idle(): its own continuation, resumed inline
    // on its own thread by the read it waits for, not a waiter for a shared
    // budget.
    using Waiter = budget::HandlerSlot<void()>;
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
            auto abandoned = self->waiter.take();
        }

        void operator()(boost::system::error_code ec, std::size_t n) {
            auto state = std::move(self);
            if (state->alive) state->onRead(state, ec, n);
        }
    };

    // Completes a pause between two looks at a connection whose reading has stopped.
    struct LookDone {
        std::shared_ptr<State> self;

        void operator()(boost::system::error_code ec);
    };

    struct State : std::enable_shared_from_this<State> {
        State(boost::asio::ip::tcp::socket& s, boost::beast::flat_buffer& b, std::size_t n, PendingWatches& p)
            : socket(s), buffer(b), bound(n), pending(p), lookout(s.get_executor()) {
            sweepNode.owner = this;
            sweepNode.start = [](void* owner) {
                State& state = *static_cast<State*>(owner);
                if (state.alive && state.request != nullptr && !state.reading && !state.looking) {
                    arm(state.shared_from_this());
                }
            };
        }
        boost::asio::ip::tcp::socket& socket;
        boost::beast::flat_buffer& buffer;
        const std::size_t bound;
        PendingWatches& pending;
        PendingWatches::Node sweepNode;  // linked while the exchange waits for its watch
        boost::asio::steady_timer lookout;
        Request* request = nullptr;  // while its handler runs
        bool alive = true;
        bool reading = false;
        bool looking = false;
        bool ended = false;
        Waiter waiter;

        static void arm(const std::shared_ptr<State>& self) {
            State& s = *self;
            const std::size_t limit = std::min(s.bound, s.buffer.max_size());
            if (s.buffer.size() >= limit) {
                if (s.request == nullptr || s.looking) return;
                s.looking = true;
                s.lookout.expires_after(kCallerLookInterval);
                s.lookout.async_wait(LookDone{self});
                return;
            }
            // Use the free space the buffer already has: an idle connection
            // keeps its buffer, so growing it here would cost memory on every connection.
            const std::size_t free = std::max<std::size_t>(512, s.buffer.capacity() - s.buffer.size());
            auto space = s.buffer.prepare(std::min(free, limit - s.buffer.size()));
            s.reading = true;
            s.socket.async_read_some(space, ReadDone(self));
        }

        void onRead(const std::shared_ptr<State>& self, boost::system::error_code ec, std::size_t n) {
            reading = false;
            buffer.commit(n);
            if (ec && ec != boost::asio::error::operation_aborted) ended = true;
            if (request != nullptr) {
                if (ec) {
                    request->cancellation.cancel();
                } else {
                    arm(self);
                    if (reading) return;
                }
            }
            if (waiter) {
                auto done = waiter.take();
                std::move(done)();
            }
        }
    };

    std::shared_ptr<State> state_;
};

inline void PeerWatch::LookDone::operator()(boost::system::error_code ec) {
    auto state = std::move(self);
    state->looking = false;
    if (!state->alive || state->request == nullptr) return;
    if (!ec && callerClosed(state->socket.native_handle())) {
        state->ended = true;
        state->request->cancellation.cancel();
        return;
    }
    // Cancelled by a finished handler while the next one already started,
    // or the caller is still there: watch on.
    State::arm(state);
}

}  // namespace platform::http
