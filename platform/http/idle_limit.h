#pragma once
// Limits on connections that wait for their caller's next request (or its
// first) with nothing of it arrived: past a time limit the socket's read is
// cancelled and the wait ends as expired; and when the process runs out of
// descriptors the oldest waiting connections of each worker are ended the
// same way (IdleConnections::evictOldest), so the acceptor can take new
// connections rather than wait for silent ones to go.
//
// Everything here lives on one worker's thread: each worker has its own
// list of waiting connections, so arming and disarming (every request on a
// kept-alive connection) take no lock. The timer's completion holds the
// limit's state, never the connection's frame, and acts only while the
// wait it was armed for is under way (generation), so a completion that was
// already queued when the wait ended does nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/base/age_list.h"

namespace platform::http {

class IdleLimit;

// The connections of one worker waiting for a request, oldest wait first.
class IdleConnections {
public:
    IdleConnections() = default;
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

    // Ends the waits of the `count` oldest; on the worker's thread.
    void evictOldest(std::size_t count);
    std::size_t size() const { return waits_.size(); }

private:
    friend class IdleLimit;
    struct Node {
        Node* older = nullptr;
        Node* younger = nullptr;
        void* owner = nullptr;  // the IdleLimit's state
        bool linked = false;
    };
    void link(Node& node) { waits_.join(node); }
    void unlink(Node& node) { waits_.leave(node); }
    // Ends the wait of the connection that `node` belongs to.
    static void expire(Node& node);

    platform::AgeList<Node> waits_;
};

class IdleLimit {
public:
    IdleLimit(boost::asio::ip::tcp::socket& socket, IdleConnections& list)
        : state_(std::make_shared<State>(socket, list)) {}
    ~IdleLimit() { disarm(); }
    IdleLimit(const IdleLimit&) = delete;
    IdleLimit& operator=(const IdleLimit&) = delete;

    // A wait begins: the socket's reads are cancelled if it lasts `limit`,
    // or when it is among the oldest waits evicted.
    void arm(std::chrono::milliseconds limit) {
        State& s = *state_;
        s.armed = true;
        s.expired = false;
        s.list.link(s.node);
        const std::uint64_t generation = ++s.generation;
        s.timer.expires_after(limit);
        s.timer.async_wait([state = state_, generation](const boost::system::error_code& ec) {
            if (ec || !state->armed || state->generation != generation) return;
            State::expire(*state);
        });
    }
    // The wait has ended; true when it ended because the limit passed or it
    // was evicted.
    bool disarm() {
        State& s = *state_;
        if (!s.armed) return false;
        s.armed = false;
        ++s.generation;
        if (s.node.linked) s.list.unlink(s.node);
        s.timer.cancel();
        return s.expired;
    }

private:
    friend class IdleConnections;
    struct State {
        State(boost::asio::ip::tcp::socket& s, IdleConnections& l) : socket(s), list(l), timer(s.get_executor()) {
            node.owner = this;
        }
        IdleConnections::Node node;
        boost::asio::ip::tcp::socket& socket;  // touched only while armed
        IdleConnections& list;
        boost::asio::steady_timer timer;
        std::uint64_t generation = 0;
        bool armed = false;
        bool expired = false;

        static void expire(State& s) {
            s.expired = true;
            if (s.node.linked) s.list.unlink(s.node);
            boost::system::error_code ignored;
            s.socket.cancel(ignored);
        }
    };
    std::shared_ptr<State> state_;
};

inline void IdleConnections::expire(Node& node) {
    IdleLimit::State::expire(*static_cast<IdleLimit::State*>(node.owner));
}

inline void IdleConnections::evictOldest(std::size_t count) {
    while (count-- > 0 && waits_.oldest() != nullptr) expire(*waits_.oldest());
}

}  // namespace platform::http
