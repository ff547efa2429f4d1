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
// Almost every call finds its key idle and is over before anyone joins (a
// cached answer), so that path is kept free of heap allocation: the call's
// record lives in the starter's coroutine frame and is linked into the
// group's table in place, the key is borrowed from the caller, the work is
// called through a reference, the starter watches its own cancellation
// through an OnCancel, and the shared cancellation comes from a small pool
// of signals that were never handed out beyond a finished call. Joining
// allocates (the waiter, its watch); it is the rare path. A joined caller
// waits in its call's line of the budget wait queue (platform/budget/
// wait_queue.h), which resumes it on its own executor, drops it when its
// cancellation fires and lets go of it when its io_context shuts down.
//
// One mutex guards the table and the callers' bookkeeping; it is held for a
// few pointer operations (keys are hashed before it is taken), never while
// the work runs or while a caller is resumed.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/adaptive_mutex.h"
#include "platform/async/cancellation.h"
#include "platform/budget/wait_queue.h"

namespace platform::singleflight {

template <class T>
class Group {
public:
    // What `run` accepts for the work and for the abandoned answer; any
    // callable of these shapes will do.
    using Work = std::function<boost::asio::awaitable<T>(async::Cancellation shared)>;
    using Abandoned = std::function<T()>;

    Group() : state_(std::make_shared<State>()) {}
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    // Runs `work` once for all callers of `key` that arrive while it runs.
    // `caller` is this caller's own cancellation (its request going away).
    // `key`, `caller`, `work` and `onAbandoned` are borrowed until the
    // returned awaitable completes: co_await it at once.
    template <class WorkFn, class AbandonedFn>
    boost::asio::awaitable<T> run(std::string_view key, const async::Cancellation& caller, WorkFn&& work,
                                  AbandonedFn&& onAbandoned);

    // Keys whose call is under way.
    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }

    // Callers still waiting on the call under way for `key` (0 when none).
    std::size_t callers(std::string_view key) const {
        const std::size_t hash = std::hash<std::string_view>{}(key);
        std::lock_guard lock(state_->mutex);
        const Call* call = state_->findLocked(key, hash);
        return call ? call->live : 0;
    }

private:
    // Nothing: the call ended without an outcome for the joined callers.
    using Outcome = std::optional<T>;
    // What a joined caller is resumed with: the outcome, nothing (its call
    // was abandoned, or it was cancelled), or, when its call ended before it
    // could join, word to look again.
    struct Joined {
        bool lookAgain = false;
        Outcome outcome;
    };
    struct Call;
    struct Joining {
        Call* call = nullptr;  // touched under the mutex while queued: its call has not finished
        std::optional<async::Cancellation> everyoneLeft;  // to fire once the mutex is let go
    };
    using Queue = budget::WaitQueue<Joining, Joined>;

    // A call under way. Lives in the starter's coroutine frame; everything
    // that may touch it from elsewhere does so under the mutex and only
    // until `finished`, which is set before the frame can end.
    struct Call {
        Call(std::string_view k, std::size_t h) : key(k), hash(h) {}
        const std::string_view key;  // the starter's, alive as long as the call
        const std::size_t hash;
        Call* nextInBucket = nullptr;
        std::optional<async::Cancellation> shared;  // fires once every caller has gone
        std::size_t live = 1;                       // callers not yet cancelled, the starter included
        bool starterWaiting = true;
        bool finished = false;
        bool listed = false;  // still the group's call for `key`
        typename Queue::Line joined;
    };

    static constexpr std::size_t initialBuckets = 64;
    static constexpr std::size_t spareSignals = 64;

    struct State final : Queue::Owner {
        State() : buckets(initialBuckets, nullptr) { spare.reserve(spareSignals); }

        // A joined caller that is cancelled, or whose context goes, leaves
        // its call; the last one out cancels the work.
        void leftLocked(typename Queue::Waiter& waiter, typename Queue::Grants&) override {
            waiter.entry.everyoneLeft = leaveLocked(*waiter.entry.call);
        }
        void leftUnlocked(typename Queue::Waiter& waiter) override {
            if (waiter.entry.everyoneLeft) std::exchange(waiter.entry.everyoneLeft, std::nullopt)->cancel();
        }

        mutable async::AdaptiveMutex mutex;
        Queue queue{*this, mutex};
        // Chained hash table of the calls under way, linked through the calls.
        std::vector<Call*> buckets;
        std::size_t count = 0;
        // Shared signals that nobody else ever saw, for the next calls.
        std::vector<async::Cancellation> spare;
        std::atomic<std::size_t> spareHint{0};  // spare.size(), read without the mutex

        Call* findLocked(std::string_view key, std::size_t hash) const {
            for (Call* call = buckets[hash & (buckets.size() - 1)]; call; call = call->nextInBucket) {
                if (call->hash == hash && call->key == key) return call;
            }
            return nullptr;
        }

        // Grows the table (allocating under the mutex) only when more calls
        // are under way at once than ever before, a handful of times in a
        // process's life.
        void listLocked(Call& call) {
            if (count + 1 > buckets.size()) {
                std::vector<Call*> grown(buckets.size() * 2, nullptr);
                for (Call* head : buckets) {
                    while (head) {
                        Call* next = head->nextInBucket;
                        Call*& slot = grown[head->hash & (grown.size() - 1)];
                        head->nextInBucket = slot;
                        slot = head;
                        head = next;
                    }
                }
                buckets.swap(grown);
            }
            Call*& slot = buckets[call.hash & (buckets.size() - 1)];
            call.nextInBucket = slot;
            slot = &call;
            call.listed = true;
            ++count;
        }

        void unlistLocked(Call& call) {
            if (!call.listed) return;
            call.listed = false;
            for (Call** link = &buckets[call.hash & (buckets.size() - 1)]; *link; link = &(*link)->nextInBucket) {
                if (*link == &call) {
                    *link = call.nextInBucket;
                    break;
                }
            }
            call.nextInBucket = nullptr;
            --count;
        }

        // A caller has gone. When it was the last one the key leaves the
        // group and the shared signal is returned, to be fired outside the
        // mutex.
        std::optional<async::Cancellation> leaveLocked(Call& call) {
            --call.live;
            if (call.live > 0 || call.finished) return std::nullopt;
            unlistLocked(call);
            return call.shared;
        }

        // Keeps the call's shared signal for a later call when nobody else
        // can have seen it; never allocates (the pool's room is reserved).
        void recycleLocked(Call& call) {
            if (!call.shared || spare.size() == spare.capacity() || !call.shared->unsharedAndQuiet()) return;
            spare.push_back(std::move(*call.shared));
            call.shared.reset();
            spareHint.store(spare.size(), std::memory_order_relaxed);
        }
    };

    // Ends the call on every path out of the starter, its frame being
    // destroyed included.
    class Finisher {
    public:
        Finisher(State& state, Call& call) : state_(state), call_(call) {}
        Finisher(const Finisher&) = delete;
        Finisher& operator=(const Finisher&) = delete;
        ~Finisher() { finish(std::nullopt); }

        void finish(const Outcome& outcome) noexcept {
            typename Queue::Line joined;
            {
                std::lock_guard lock(state_.mutex);
                if (call_.finished) return;
                call_.finished = true;
                state_.unlistLocked(call_);
                state_.recycleLocked(call_);
                Queue::grantAllLocked(call_.joined, joined);
            }
            for (auto& waiter : joined) Queue::resume(waiter, Joined{false, copyOrNothing(outcome)});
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

        State& state_;
        Call& call_;
    };

    // Joins the call under way for `key`, if it still is.
    static boost::asio::awaitable<Joined> join(std::shared_ptr<State> state, std::string_view key, std::size_t hash,
                                               const async::Cancellation& caller) {
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Joined)>(
            [state = std::move(state), key, hash, &caller](auto handler) {
                // The cancellation's callback keeps the state (and its queue) alive.
                auto waiter = state->queue.park(std::move(handler), Joining{}, caller, state);
                typename Queue::Grants grants;
                {
                    std::lock_guard lock(state->mutex);
                    Call* running = state->findLocked(key, hash);
                    if (!Queue::arriveLocked(*waiter)) {
                        grants.add(waiter, Joined{});
                    } else if (running == nullptr) {
                        Queue::grantLocked(*waiter);
                        grants.add(waiter, Joined{true, std::nullopt});
                    } else {
                        waiter->entry.call = running;
                        ++running->live;
                        Queue::queueLocked(running->joined, running->joined.end(), waiter);
                    }
                }
                grants.resume();
            },
            boost::asio::use_awaitable);
    }

    std::shared_ptr<State> state_;
};

template <class T>
template <class WorkFn, class AbandonedFn>
boost::asio::awaitable<T> Group<T>::run(std::string_view key, const async::Cancellation& caller, WorkFn&& work,
                                        AbandonedFn&& onAbandoned) {
    // The frame keeps the state alive on its own: a caller may still be
    // finishing on another thread when the group's owner lets go of it.
    std::shared_ptr<State> state = state_;
    if (caller.cancelled()) co_return onAbandoned();

    const std::size_t hash = std::hash<std::string_view>{}(key);
    Call call(key, hash);
    // Usually a pooled signal is waiting; otherwise make one before locking.
    if (state->spareHint.load(std::memory_order_relaxed) == 0) call.shared.emplace();
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (!state->findLocked(key, hash)) {
                if (!call.shared && !state->spare.empty()) {
                    call.shared.emplace(std::move(state->spare.back()));
                    state->spare.pop_back();
                    state->spareHint.store(state->spare.size(), std::memory_order_relaxed);
                }
                if (!call.shared) call.shared.emplace();  // the pool ran dry since the look above
                state->listLocked(call);
                break;
            }
        }
        Joined joined = co_await join(state, key, hash, caller);
        if (joined.lookAgain) continue;  // its call ended before this caller could join
        if (joined.outcome) co_return std::move(*joined.outcome);
        co_return onAbandoned();
    }

    // Declared after `call` and before the watch: both end before `call`.
    Finisher finisher(*state, call);
    auto starterLeft = [&state = *state, &call]() noexcept {
        std::optional<async::Cancellation> everyoneLeft;
        {
            std::lock_guard lock(state.mutex);
            if (call.finished || !call.starterWaiting) return;
            call.starterWaiting = false;
            everyoneLeft = state.leaveLocked(call);
        }
        if (everyoneLeft) everyoneLeft->cancel();
    };
    async::OnCancel<decltype(starterLeft)> watch(caller, starterLeft);

    Outcome outcome;
    std::exception_ptr failure;
    try {
        outcome.emplace(co_await work(*call.shared));
    } catch (...) {
        failure = std::current_exception();
    }
    finisher.finish(outcome);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*outcome);
}

}  // namespace platform::singleflight
