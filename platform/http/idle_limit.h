#pragma once
// Limits on connections that wait for their caller's next request (or its
// first) with nothing of it arrived: the wait is bound to the connection's
// deadline, which ends it as expired past the time limit; and when the
// process runs out of descriptors the oldest waiting connections of each
// worker are ended the same way (IdleConnections::evictOldest), so the
// acceptor can take new connections rather than wait for silent ones to go.
//
// Everything here lives on one worker's thread: each worker has its own
// list of waiting connections, so arming and disarming (every request on a
// kept-alive connection) take no lock.

#include <chrono>
#include <cstddef>

#include "platform/async/deadline.h"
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
        IdleLimit* owner = nullptr;
        bool linked = false;
    };

    platform::AgeList<Node> waits_;
};

// A connection's wait for a request, on its deadline and in its worker's list.
class IdleLimit {
public:
    IdleLimit(platform::async::Deadline& deadline, IdleConnections& list) : deadline_(deadline), list_(list) {
        node_.owner = this;
    }
    ~IdleLimit() { disarm(); }
    IdleLimit(const IdleLimit&) = delete;
    IdleLimit& operator=(const IdleLimit&) = delete;

    // A wait begins: the deadline ends it if it lasts `limit`, or when it is
    // among the oldest waits evicted.
    void arm(std::chrono::milliseconds limit) {
        armed_ = true;
        list_.waits_.join(node_);
        deadline_.expiresAfter(limit);
    }
    // The wait has ended and the deadline is cleared; true when it ended
    // because the limit passed or it was evicted.
    bool disarm() {
        if (!armed_) return false;
        armed_ = false;
        list_.waits_.leave(node_);
        return deadline_.clear();
    }

private:
    friend class IdleConnections;
    void evict() {
        list_.waits_.leave(node_);
        deadline_.expireNow();
    }

    platform::async::Deadline& deadline_;
    IdleConnections& list_;
    IdleConnections::Node node_;
    bool armed_ = false;
};

inline void IdleConnections::evictOldest(std::size_t count) {
    while (count-- > 0 && waits_.oldest() != nullptr) waits_.oldest()->owner->evict();
}

}  // namespace platform::http
