#pragma once
// A limit on how long a connection waits for its caller's next request
// while the read of it is already under way (the caller watch's read): past
// the limit the socket's read is cancelled and the wait ends as expired.
//
// The timer's completion holds the limit's state, never the connection's
// frame, and acts only while the wait it was armed for is under way
// (generation), so a completion that was already queued when the wait
// ended does nothing.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace platform::http {

class IdleLimit {
public:
    explicit IdleLimit(boost::asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
    ~IdleLimit() { disarm(); }
    IdleLimit(const IdleLimit&) = delete;
    IdleLimit& operator=(const IdleLimit&) = delete;

    // A wait begins; the socket's reads are cancelled if it lasts `limit`.
    void arm(std::chrono::milliseconds limit) {
        State& s = *state_;
        s.armed = true;
        s.expired = false;
        const std::uint64_t generation = ++s.generation;
        s.timer.expires_after(limit);
        s.timer.async_wait([state = state_, generation](const boost::system::error_code& ec) {
            if (ec || !state->armed || state->generation != generation) return;
            state->expired = true;
            boost::system::error_code ignored;
            state->socket.cancel(ignored);
        });
    }
    // The wait has ended; true when it ended because the limit passed.
    bool disarm() {
        State& s = *state_;
        if (!s.armed) return false;
        s.armed = false;
        ++s.generation;
        s.timer.cancel();
        return s.expired;
    }

private:
    struct State {
        explicit State(boost::asio::ip::tcp::socket& s) : socket(s), timer(s.get_executor()) {}
        boost::asio::ip::tcp::socket& socket;  // touched only while armed
        boost::asio::steady_timer timer;
        std::uint64_t generation = 0;
        bool armed = false;
        bool expired = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace platform::http
