#pragma once
// Call coalescing for coroutines on many threads: callers that ask for the
// same key while a call for it is under way share that call's outcome.
//
// The first caller for a key (the starter) registers a call and runs the work
// on its own coroutine. Later callers join: they suspend (no thread blocks)
// and are resumed on their own executor with a copy of the outcome.
//
// One caller hanging up fails nobody else. The work gets a `shared`
// cancellation that fires only once every caller of the call, the starter
// included, has been cancelled. A cancelled joined caller stops waiting at
// once and answers `onAbandoned()`. A cancelled starter cannot stop waiting:
// the work runs on its coroutine, so it keeps driving the work for the
// others and returns the work's outcome. Once every caller has gone the key
// leaves the group at once, so a caller arriving while the abandoned work
// winds down starts a fresh call instead of inheriting its failure.
//
// However the work ends the key leaves the group and every joined caller is
// released: with the outcome, or, when the work threw or its coroutine was
// destroyed, with `onAbandoned()` (the starter rethrows what the work threw).
//
// One mutex guards the keys and the callers' bookkeeping; it is never held
// while the work runs or while a caller is resumed.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/cancellation.h"

namespace platform::singleflight {

template <class T>
class Group {
public:
    using Work = std::function<boost::asio::awaitable<T>(async::Cancellation shared)>;
    using Abandoned = std::function<T()>;

    Group() : state_(std::make_shared<State>()) {}
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Runs `work` once for all callers of `key` that arrive while it runs.
    // `caller` is this caller's own cancellation (its request going away).
    boost::asio::awaitable<T> run(std::string key, async::Cancellation caller, Work work, Abandoned onAbandoned);

    // Keys whose call is under way.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->calls.size();
    }

    // Callers still waiting on the call under way for `key` (0 when none).
    std::size_t callers(std::string_view key) const {
        std::lock_guard lock(state_->mutex);
        auto found = state_->calls.find(std::string(key));
        return found == state_->calls.end() ? 0 : found->second->live;
    }

private:
    // Nothing: the call ended without an outcome for the joined callers.
    using Outcome = std::optional<T>;
    // Only moved by construction or swap: this Boost's move assignment copies
    // through its converting constructor and recurses without end.
    using Handler = boost::asio::any_completion_handler<void(Outcome)>;

    // A joined caller. Settled exactly once, by the call's end or by the
    // caller's own cancellation, whichever takes it first under the mutex.
    struct Waiter {
        Handler handler;                      // set once the caller has suspended
        boost::asio::any_io_executor executor;  // the caller's, tracked while it waits
        bool settled = false;
        Outcome outcome;                      // for a caller settled before it suspended
    };

    struct Call {
        explicit Call(std::string k) : key(std::move(k)) {}
        const std::string key;
        async::Cancellation shared;  // fires once every caller has gone
        std::size_t live = 1;  // callers not yet cancelled, the starter included
        bool starterWaiting = true;
        bool finished = false;
        bool listed = true;  // still the group's call for `key`
        std::vector<std::shared_ptr<Waiter>> waiters;
    };

    struct State {
        mutable std::mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<Call>> calls;

        void unlistLocked(Call& call) {
            if (!call.listed) return;
            call.listed = false;
            auto found = calls.find(call.key);
            if (found != calls.end() && found->second.get() == &call) calls.erase(found);
        }

        // A caller has gone; true when it was the last one, so the work
        // should be cancelled (outside the lock).
        bool leaveLocked(Call& call) {
            --call.live;
            if (call.live > 0 || call.finished) return false;
            unlistLocked(call);
            return true;
        }
    };

    static void resume(Handler handler, boost::asio::any_io_executor executor, Outcome outcome) {
        boost::asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
        });
    }

    // Ends the call on every path out of the starter, its frame being
    // destroyed included.
    class Finisher {
    public:
        Finisher(std::shared_ptr<State> state, std::shared_ptr<Call> call)
            : state_(std::move(state)), call_(std::move(call)) {}
        Finisher(const Finisher&) = delete;
        Finisher& operator=(const Finisher&) = delete;
        ~Finisher() { finish(std::nullopt); }

        void finish(const Outcome& outcome) noexcept {
            std::vector<std::pair<Handler, boost::asio::any_io_executor>> ready;
            {
                std::lock_guard lock(state_->mutex);
                if (call_->finished) return;
                call_->finished = true;
                state_->unlistLocked(*call_);
                ready.reserve(call_->waiters.size());
                for (auto& waiter : call_->waiters) {
                    if (waiter->settled) continue;
                    waiter->settled = true;
                    if (waiter->handler) {
                        ready.emplace_back(std::move(waiter->handler), std::move(waiter->executor));
                    } else {
                        waiter->outcome = copyOrNothing(outcome);
                    }
                }
                call_->waiters.clear();
            }
            for (auto& [handler, executor] : ready) resume(std::move(handler), std::move(executor), copyOrNothing(outcome));
        }

    private:
        // A copy that cannot be made releases the caller as abandoned rather
        // than leaving it suspended.
        static Outcome copyOrNothing(const Outcome& outcome) noexcept {
            try {
                return outcome;
            } catch (...) {
                return std::nullopt;
            }
        }

        std::shared_ptr<State> state_;
        std::shared_ptr<Call> call_;
    };

    static boost::asio::awaitable<Outcome> wait(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter) {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
            [state = std::move(state), waiter = std::move(waiter)](auto handler) {
                auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                                    boost::asio::execution::outstanding_work.tracked);
                std::unique_lock lock(state->mutex);
                if (waiter->settled) {
                    Outcome outcome = std::move(waiter->outcome);
                    lock.unlock();
                    resume(Handler(std::move(handler)), std::move(executor), std::move(outcome));
                    return;
                }
                Handler stored(std::move(handler));
                stored.swap(waiter->handler);  // see Handler: never move-assign
                waiter->executor = std::move(executor);
            },
            boost::asio::use_awaitable);
    }

    std::shared_ptr<State> state_;
};

template <class T>
boost::asio::awaitable<T> Group<T>::run(std::string key, async::Cancellation caller, Work work, Abandoned onAbandoned) {
    // The frame keeps what it uses alive on its own: callbacks may run on
    // other threads after this caller has finished.
    std::shared_ptr<State> state = state_;
    if (caller.cancelled()) co_return onAbandoned();

    std::shared_ptr<Call> call;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(state->mutex);
        auto found = state->calls.find(key);
        if (found != state->calls.end()) {
            call = found->second;
            waiter = std::make_shared<Waiter>();
            call->waiters.push_back(waiter);
            ++call->live;
        } else {
            call = std::make_shared<Call>(key);
            state->calls.emplace(std::move(key), call);
        }
    }

    if (waiter) {
        auto subscription = caller.subscribe([state, call, waiter] {
            Handler handler;
            boost::asio::any_io_executor executor;
            bool everyoneLeft = false;
            {
                std::lock_guard lock(state->mutex);
                if (waiter->settled) return;
                waiter->settled = true;
                handler.swap(waiter->handler);
                executor = std::move(waiter->executor);
                everyoneLeft = state->leaveLocked(*call);
            }
            if (everyoneLeft) call->shared.cancel();
            if (handler) resume(std::move(handler), std::move(executor), std::nullopt);
        });
        Outcome outcome = co_await wait(state, waiter);
        if (outcome) co_return std::move(*outcome);
        co_return onAbandoned();
    }

    Finisher finisher(state, call);
    auto subscription = caller.subscribe([state, call] {
        bool everyoneLeft = false;
        {
            std::lock_guard lock(state->mutex);
            if (call->finished || !call->starterWaiting) return;
            call->starterWaiting = false;
            everyoneLeft = state->leaveLocked(*call);
        }
        if (everyoneLeft) call->shared.cancel();
    });

    Outcome outcome;
    std::exception_ptr failure;
    try {
        outcome.emplace(co_await work(call->shared));
    } catch (...) {
        failure = std::current_exception();
    }
    finisher.finish(outcome);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*outcome);
}

}  // namespace platform::singleflight
