#pragma once
// The exchanges of one worker whose caller is not watched yet. Watching a
// caller for a hang-up takes a read on its socket, and a read started while
// the exchange runs finds nothing in nearly every case: a system call that
// can only fail. Most exchanges are over long before a hang-up could matter,
// so a caller is watched only once its exchange has lasted: a sweep of the
// worker, every kPeriod while any exchange waits here, starts the watches of
// those that have waited at least one period. A caller that goes away is
// therefore seen at most 2 * kPeriod after its exchange began, or at once
// when the exchange is older than that.
//
// Everything here lives on one worker's thread, with no lock: each worker
// has its own list, and its exchanges link and unlink themselves (every
// request) without a timer of their own. The sweep's timer runs only while
// the list holds exchanges, and is not cancelled when it empties: it runs
// out and stops.

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/base/age_list.h"

namespace platform::http {

class PendingWatches {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kPeriod{100};

    // One exchange waiting for its watch; `start(owner)` is called (once,
    // the node unlinked first) when the sweep finds it old enough.
    struct Node {
        Node* older = nullptr;
        Node* younger = nullptr;
        Clock::time_point since;
        void (*start)(void* owner) = nullptr;
        void* owner = nullptr;
        bool linked = false;
    };

    PendingWatches() = default;
    PendingWatches(const PendingWatches&) = delete;
    PendingWatches& operator=(const PendingWatches&) = delete;

    // `node` waits from now; the sweep runs on `executor` (the worker's).
    void add(Node& node, const boost::asio::any_io_executor& executor) {
        waiting_.leave(node);
        node.since = Clock::now();
        waiting_.join(node);
        if (!sweeping_ && !closed_) {
            if (!timer_) timer_.emplace(executor);
            schedule();
        }
    }
    void remove(Node& node) { waiting_.leave(node); }
    std::size_t size() const { return waiting_.size(); }

    // Lets go of the sweep's timer before the worker's context goes; the
    // exchanges that the context's end destroys still unlink themselves.
    void close() {
        closed_ = true;
        timer_.reset();
    }

private:
    void schedule() {
        sweeping_ = true;
        timer_->expires_after(kPeriod);
        timer_->async_wait([this](const boost::system::error_code& ec) {
            sweeping_ = false;
            if (ec || closed_) return;
            sweep();
        });
    }
    void sweep() {
        const auto due = Clock::now() - kPeriod;
        // Oldest first, so the walk stops at the first that is too young.
        // Starting a watch only starts a read: nothing here is unlinked or
        // linked by it but the node itself.
        while (waiting_.oldest() != nullptr && waiting_.oldest()->since <= due) {
            Node& node = *waiting_.oldest();
            remove(node);
            node.start(node.owner);
        }
        if (waiting_.oldest() != nullptr && !closed_) schedule();
    }

    platform::AgeList<Node> waiting_;
    std::optional<boost::asio::steady_timer> timer_;
    bool sweeping_ = false;
    bool closed_ = false;
};

}  // namespace platform::http
