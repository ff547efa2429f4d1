#pragma once
// Waiters that wait outside their io_context, in a line or a budget that
// many contexts share: their handler (and with it the waiting coroutine's
// frame) is held by that line, not by the context. When the context shuts
// down (it is being destroyed), nothing may be posted to it or resumed on it
// any more, so each such waiter still held is handed back to its owner to
// let go of, while the context still exists.
//
// A waiter is watched through a weak reference: one that has been served
// has gone, and is forgotten as more are watched.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace platform::budget {

class ContextShutdown : public boost::asio::execution_context::service {
public:
    using key_type = ContextShutdown;
    // Called on the thread that destroys the context, for a waiter still
    // alive; its owner outlives every waiter of it.
    using Abandon = void (*)(void* owner, const std::shared_ptr<void>& waiter);

    explicit ContextShutdown(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}

    // Watches `waiter`, which waits to be resumed through `executor`.
    static void watch(const boost::asio::any_io_executor& executor, void* owner, Abandon abandon,
                      std::weak_ptr<void> waiter) {
        auto& context = boost::asio::query(executor, boost::asio::execution::context);
        boost::asio::use_service<ContextShutdown>(context).add(Watched{owner, abandon, std::move(waiter)});
    }

private:
    struct Watched {
        void* owner;
        Abandon abandon;
        std::weak_ptr<void> waiter;
    };

    void add(Watched watched) {
        std::lock_guard lock(mutex_);
        if (watched_.size() >= pruneAt_) {
            std::erase_if(watched_, [](const Watched& w) { return w.waiter.expired(); });
            pruneAt_ = std::max<std::size_t>(64, 2 * watched_.size());
        }
        watched_.push_back(std::move(watched));
    }

    void shutdown() override {
        std::vector<Watched> watched;
        {
            std::lock_guard lock(mutex_);
            watched.swap(watched_);
        }
        for (auto& w : watched) {
            if (auto waiter = w.waiter.lock()) w.abandon(w.owner, waiter);
        }
    }

    std::mutex mutex_;
    std::vector<Watched> watched_;
    std::size_t pruneAt_ = 64;
};

}  // namespace platform::budget
