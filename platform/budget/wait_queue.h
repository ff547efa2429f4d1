#pragma once
// The one way a caller waits for a budget or a line, without blocking a
// thread: its completion handler is parked (parked_handler.h) in a line of
// its owner's until the owner grants it, its cancellation fires, or its
// io_context shuts down. What is granted, to whom and in which order is the
// owner's policy (body_budget.h, answer_budget.h, slot_line.h,
// singleflight's group); the queue does the parking, once:
//  - the handler's executor is tracked while it waits, and the handler is
//    resumed there, never inside the owner;
//  - a cancellation (the handler's own cancellation slot, or a Cancellation
//    signal of the caller's) takes the waiter out of its line at once; it is
//    resumed with what its signature's arguments are when default made
//    (nothing granted) and holds nothing;
//  - a waiter still in line when its io_context shuts down is dropped with
//    it, unresumed (context_shutdown.h): nothing may be posted to a context
//    being destroyed;
//  - a cancellation that fires before the waiter is in line (a Cancellation
//    that has fired already calls back at once) marks it, and it never enters.
//
// The owner guards its lines and the waiters' state with its own mutex,
// which it lends the queue; it learns of a waiter that leaves without a
// grant through leftLocked, under that mutex, to put its accounting right
// and grant whoever may move now.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/container/small_vector.hpp>

#include "platform/async/adaptive_mutex.h"
#include "platform/async/cancellation.h"
#include "platform/budget/context_shutdown.h"
#include "platform/budget/parked_handler.h"

namespace platform::budget {

template <typename Entry, typename... Args>
class WaitQueue {
public:
    struct Waiter;
    using Ptr = std::shared_ptr<Waiter>;
    // A line of waiters in the order its owner keeps them.
    using Line = std::list<Ptr>;

    // What a caller's Cancellation does to its waiter: take it out of line.
    // Held in the waiter (async::OnCancel), so that parking allocates no
    // callback; `anchor` keeps the queue alive where the caller asked.
    struct LeaveOnCancel {
        WaitQueue* queue;
        std::weak_ptr<Waiter> waiter;
        std::shared_ptr<void> anchor;
        void operator()() const {
            if (auto w = waiter.lock()) queue->leave(w);
        }
    };

    struct Waiter {
        enum class State { arriving, queued, done };

        explicit Waiter(Entry e) : entry(std::move(e)) {}

        Entry entry;  // what the owner needs to know of the waiter
        boost::asio::any_io_executor executor;  // the caller's, tracked while it waits
        HandlerSlot<void(Args...)> handler;
        // Touched only on the caller's side. Let go of while no lock is held:
        // it waits for a cancellation that is calling back on another thread.
        std::optional<async::OnCancel<LeaveOnCancel>> onCancel;
        bool listensToSlot = false;
        // Under the owner's mutex.
        State state = State::arriving;
        bool cancelled = false;  // while arriving
        Line* line = nullptr;    // while queued
        typename Line::iterator at;
    };

    // Grants decided under the owner's mutex, resumed once it is let go.
    class Grants {
    public:
        void add(Ptr waiter, Args... args) { granted_.emplace_back(std::move(waiter), std::tuple<Args...>(std::move(args)...)); }
        bool empty() const { return granted_.empty(); }
        void resume() {
            for (auto& [waiter, args] : granted_) {
                std::apply([&](Args&... a) { WaitQueue::resume(std::move(waiter), std::move(a)...); }, args);
            }
            granted_.clear();
        }

    private:
        // Mostly one grant at a time: held inline, no allocation.
        boost::container::small_vector<std::pair<Ptr, std::tuple<Args...>>, 1> granted_;
    };

    class Owner {
    public:
        // `waiter` has left its line without a grant; under the mutex.
        virtual void leftLocked(Waiter& waiter, Grants& grants) = 0;
        // And once the mutex is let go, before anyone is resumed.
        virtual void leftUnlocked(Waiter& /*waiter*/) {}

    protected:
        ~Owner() = default;
    };

    // `owner` and `mutex` outlive the queue, and the queue every waiter of it
    // unless `anchor` is given to park (then it keeps the queue alive).
    WaitQueue(Owner& owner, async::AdaptiveMutex& mutex) : owner_(owner), mutex_(mutex) {}
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    // Parks `handler`, cancelled through its own cancellation slot.
    template <typename Handler>
    Ptr park(Handler handler, Entry entry) {
        Ptr waiter = prepare(handler, std::move(entry));
        // Erased first: erasing takes over the handler's cancellation slot
        // and forwards to its own, which is where the waiter listens.
        waiter->handler.put(std::move(handler));
        auto slot = boost::asio::get_associated_cancellation_slot(waiter->handler.get());
        if (slot.is_connected()) {
            waiter->listensToSlot = true;
            slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type) {
                if (auto w = weak.lock()) leave(w);
            });
        }
        return waiter;
    }

    // Parks `handler`, cancelled when `cancel` fires (at once if it has).
    // `anchor`, when given, is held by the cancellation's callback.
    template <typename Handler>
    Ptr park(Handler handler, Entry entry, const async::Cancellation& cancel, std::shared_ptr<void> anchor = {}) {
        Ptr waiter = prepare(handler, std::move(entry));
        waiter->handler.put(std::move(handler));
        waiter->onCancel.emplace(cancel, LeaveOnCancel{this, waiter, std::move(anchor)});
        return waiter;
    }

    // Under the mutex, as a parked waiter comes to its line: false when its
    // cancellation came first (it is done; resume it with refuse()).
    static bool arriveLocked(Waiter& waiter) {
        if (!waiter.cancelled) return true;
        waiter.state = Waiter::State::done;
        return false;
    }
    // Under the mutex: the waiter goes into `line` before `before`.
    static void queueLocked(Line& line, typename Line::iterator before, const Ptr& waiter) {
        waiter->at = line.insert(before, waiter);
        waiter->line = &line;
        waiter->state = Waiter::State::queued;
    }
    // Under the mutex: the waiter's turn has come (or it is served as it
    // arrives); it leaves its line, if in one, and is done.
    static void grantLocked(Waiter& waiter) {
        if (waiter.state == Waiter::State::queued) waiter.line->erase(waiter.at);
        waiter.line = nullptr;
        waiter.state = Waiter::State::done;
    }

    // Under the mutex: every waiter of `line` has its turn at once; they
    // move to `into`, to be resumed once the mutex is let go.
    static void grantAllLocked(Line& line, Line& into) {
        for (auto& waiter : line) {
            waiter->line = nullptr;
            waiter->state = Waiter::State::done;
        }
        into.splice(into.end(), line);
    }

    // Resumes a done waiter with `args`, on its own executor.
    static void resume(Ptr waiter, Args... args) {
        auto executor = waiter->executor;
        resumeOn(executor, ResumeParked{std::move(waiter)}, std::move(args)...);
    }
    // Resumes a done waiter with nothing granted.
    static void refuse(Ptr waiter) { resume(std::move(waiter), Args{}...); }

    // Takes the waiter out of its line without a grant (its caller went
    // away); nothing when its turn came first.
    void leave(const Ptr& waiter) {
        Grants grants;
        {
            std::lock_guard lock(mutex_);
            switch (waiter->state) {
                case Waiter::State::arriving:
                    waiter->cancelled = true;  // the owner sees it as it arrives
                    return;
                case Waiter::State::done:
                    return;
                case Waiter::State::queued:
                    break;
            }
            grantLocked(*waiter);
            owner_.leftLocked(*waiter, grants);
        }
        owner_.leftUnlocked(*waiter);
        refuse(waiter);
        grants.resume();
    }

private:
    // Resumes a parked handler, on its own thread: there its cancellation
    // slot may be touched, and its cancellation watch let go of.
    struct ResumeParked {
        Ptr waiter;
        void operator()(Args... args) {
            auto handler = waiter->handler.take();
            if (waiter->listensToSlot) boost::asio::get_associated_cancellation_slot(handler).clear();
            waiter->onCancel.reset();
            std::move(handler)(std::move(args)...);
        }
    };

    template <typename Handler>
    Ptr prepare(const Handler& handler, Entry entry) {
        auto waiter = std::make_shared<Waiter>(std::move(entry));
        waiter->executor = trackedExecutor(handler);
        // A waiter still in line when its context goes is dropped with it.
        ContextShutdown::watch(waiter->executor, this, &WaitQueue::abandon, waiter);
        return waiter;
    }

    // The waiter's io_context shuts down: it leaves its line unresumed.
    static void abandon(void* queue, const std::shared_ptr<void>& held) {
        auto& self = *static_cast<WaitQueue*>(queue);
        auto waiter = std::static_pointer_cast<Waiter>(held);
        std::optional<typename HandlerSlot<void(Args...)>::Erased> handler;
        Grants grants;
        {
            std::lock_guard lock(self.mutex_);
            // Done: its turn, or its leaving, is already posted to the
            // context, which lets go of it in turn.
            if (waiter->state != Waiter::State::queued) return;
            grantLocked(*waiter);
            self.owner_.leftLocked(*waiter, grants);
            handler.emplace(waiter->handler.take());
        }
        self.owner_.leftUnlocked(*waiter);
        // Nothing runs the context any more: the caller's side is this thread.
        waiter->onCancel.reset();
        waiter->executor = {};
        grants.resume();
        // The waiting coroutine's frame goes with its handler, last and
        // outside the mutex: what it holds may give back to the owner.
    }

    Owner& owner_;
    async::AdaptiveMutex& mutex_;
};

}  // namespace platform::budget
