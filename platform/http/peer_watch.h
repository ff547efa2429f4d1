#pragma once
// Watching a connection for the caller going away while a handler runs.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/http/request.h"

namespace platform::http {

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
    PeerWatch(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer, std::size_t bound)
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
        return boost::asio::async_initiate<Token, void()>(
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
    using Waiter = boost::asio::any_completion_handler<void()>;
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
        State(boost::asio::ip::tcp::socket& s, boost::beast::flat_buffer& b, std::size_t n) : socket(s), buffer(b), bound(n) {}
        boost::asio::ip::tcp::socket& socket;
        boost::beast::flat_buffer& buffer;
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

}  // namespace platform::http
