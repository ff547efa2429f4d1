#pragma once
// A completion handler parked outside the io_context that will run it: held
// type-erased until someone resumes it on its own executor, which is kept
// busy (outstanding work) meanwhile so that its context keeps running while
// the handler waits on others.

#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace platform::budget {

// The type-erased handler, filled only by construction or swap and emptied
// only by swap. Never move-assigned: Boost 1.81's move assignment builds its
// temporary from the other handler as an lvalue, which picks the converting
// constructor template instead of the move constructor, so the handler wraps
// itself and the assignment recurses without end (chriskohlhoff/asio#1180).
template <typename Signature>
class HandlerSlot {
public:
    using Erased = boost::asio::any_completion_handler<Signature>;

    HandlerSlot() = default;
    HandlerSlot(const HandlerSlot&) = delete;
    HandlerSlot& operator=(const HandlerSlot&) = delete;

    template <typename Handler>
    void put(Handler&& handler) {
        Erased erased(std::forward<Handler>(handler));
        erased_.swap(erased);
    }
    // The handler, leaving the slot empty.
    Erased take() {
        Erased taken;
        taken.swap(erased_);
        return taken;
    }
    explicit operator bool() const { return static_cast<bool>(erased_); }
    Erased& get() { return erased_; }

private:
    Erased erased_;
};

// The handler's executor, tracked: its context does not run out of work
// while the handler is parked.
template <typename Handler>
boost::asio::any_io_executor trackedExecutor(const Handler& handler) {
    return boost::asio::prefer(boost::asio::get_associated_executor(handler),
                               boost::asio::execution::outstanding_work.tracked);
}

// Runs `handler(args...)` on `executor`, never inside the caller: whoever
// resumes a parked handler may hold a lock or be inside a destructor. On the
// handler's own worker this is a post to that worker's private queue (its
// io_context runs one thread): no lock and no wake-up.
template <typename Erased, typename... Args>
void resumeOn(const boost::asio::any_io_executor& executor, Erased handler, Args... args) {
    boost::asio::post(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
        std::move(handler)(std::move(args)...);
    });
}

}  // namespace platform::budget
