#pragma once
// A bounded number of slots per key (a tenant, or one key for a whole
// process), shared by every thread: a caller takes a slot for the time its
// work runs and gives it back when the slot goes (RAII). A caller that finds
// every slot of its key taken waits in line behind the earlier callers of
// that key, in arrival order, without blocking a thread; a waiter whose
// cancellation fires (its caller went away) leaves the line at once and
// never gets a slot. Keys do not wait on each other.
//
// Taking a free slot (tryTake) is a few pointer operations under one mutex;
// waiting (wait) allocates the waiter and a cancellation subscription, and
// the waiter is resumed on its own executor.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/cancellation.h"
#include "platform/async/context_shutdown.h"

namespace platform::async {

class SlotLine {
    struct Key;

public:
    // `slotsPerKey` at least 1. The line outlives every slot and waiter of it.
    explicit SlotLine(std::size_t slotsPerKey) : slotsPerKey_(slotsPerKey < 1 ? 1 : slotsPerKey) {}
    SlotLine(const SlotLine&) = delete;
    SlotLine& operator=(const SlotLine&) = delete;

    // One slot of a key; given back when it goes, on any thread.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept
            : line_(std::exchange(other.line_, nullptr)), key_(std::exchange(other.key_, nullptr)) {}
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                reset();
                line_ = std::exchange(other.line_, nullptr);
                key_ = std::exchange(other.key_, nullptr);
            }
            return *this;
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { reset(); }

        explicit operator bool() const { return line_ != nullptr; }
        void reset() noexcept {
            if (SlotLine* line = std::exchange(line_, nullptr)) line->release(std::exchange(key_, nullptr));
        }

    private:
        friend class SlotLine;
        Slot(SlotLine* line, Key* key) : line_(line), key_(key) {}
        SlotLine* line_ = nullptr;
        Key* key_ = nullptr;
    };

    // A slot at once when one of the key's is free and nobody of the key
    // waits (nobody overtakes the line); otherwise none.
    Slot tryTake(std::string_view key);

    // Completes with a slot once it is this caller's turn, or with none once
    // `cancel` fires (at once if it has fired). The handler runs on its own
    // executor. `key` and `cancel` are borrowed only until this returns.
    template <typename Token>
    auto wait(std::string_view key, const Cancellation& cancel, Token&& token) {
        return boost::asio::async_initiate<Token, void(Slot)>(
            [this, key, &cancel](auto handler) { startWaiting(key, cancel, std::move(handler)); }, token);
    }

    // tryTake, and wait when that finds no slot: what a coroutine calls.
    // `key` and `cancel` are borrowed until it completes.
    boost::asio::awaitable<Slot> take(std::string_view key, const Cancellation& cancel);

    std::size_t slotsPerKey() const { return slotsPerKey_; }
    // Slots of `key` taken, and its callers waiting.
    std::size_t taken(std::string_view key) const;
    std::size_t waiting(std::string_view key) const;
    // Keys with a slot taken or a caller waiting.
    std::size_t keys() const;

private:
    // Only moved by construction or swap: this Boost's move assignment of a
    // type-erased handler recurses without end.
    using Handler = boost::asio::any_completion_handler<void(Slot)>;

    struct Waiter {
        enum class State { arriving, queued, done };
        boost::asio::any_io_executor executor;  // the caller's, tracked while it waits
        Handler handler;
        Subscription subscription;  // touched only on the caller's side
        Key* key = nullptr;
        State state = State::arriving;  // under the line's mutex
        bool cancelled = false;         // under the line's mutex, while arriving
    };
    struct Key {
        std::string name;
        std::size_t taken = 0;
        std::deque<std::shared_ptr<Waiter>> line;
    };

    template <typename Handler_>
    void startWaiting(std::string_view key, const Cancellation& cancel, Handler_ handler);
    void enqueue(std::string_view key, const std::shared_ptr<Waiter>& waiter);
    void leave(const std::shared_ptr<Waiter>& waiter);
    // The waiter's io_context shuts down: it leaves the line unresumed.
    static void abandon(void* line, const std::shared_ptr<void>& waiter);
    void release(Key* key) noexcept;
    // Under the mutex.
    Key* keyFor(std::string_view name);
    void dropIfUnused(Key* key);
    static void complete(std::shared_ptr<Waiter> waiter, Slot slot);

    const std::size_t slotsPerKey_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string_view, std::unique_ptr<Key>> keys_;
};

template <typename Handler_>
void SlotLine::startWaiting(std::string_view key, const Cancellation& cancel, Handler_ handler) {
    auto waiter = std::make_shared<Waiter>();
    // Tracked, so that the waiter's io_context keeps running while it waits on others.
    boost::asio::any_io_executor executor = boost::asio::prefer(
        boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
    waiter->executor = std::move(executor);
    // A waiter still in line when its context goes is let go with it.
    ContextShutdown::watch(waiter->executor, this, &SlotLine::abandon, waiter);
    Handler erased(std::move(handler));
    waiter->handler.swap(erased);  // swapped in, never move-assigned
    // Subscribed before the waiter is in line: a cancellation that fires in
    // between (or has fired) marks it, and it never enters.
    waiter->subscription = cancel.subscribe([this, weak = std::weak_ptr<Waiter>(waiter)] {
        if (auto w = weak.lock()) leave(w);
    });
    enqueue(key, waiter);
}

}  // namespace platform::async
