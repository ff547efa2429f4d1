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
// waiting (wait) parks the caller in its key's line (wait_queue.h), and the
// waiter is resumed on its own executor: a post to its own worker's private
// queue when the slot is given back there, to its worker otherwise.
//
// No per-worker credit: a key has a handful of slots (15 queries per
// project), so slots lent to one worker would stand idle while a caller of
// the same key waits on another, which is the unfairness the line is for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/async/adaptive_mutex.h"
#include "platform/async/cancellation.h"
#include "platform/budget/key_table.h"
#include "platform/budget/lease.h"
#include "platform/budget/wait_queue.h"

namespace platform::budget {

class SlotLine final : public LeaseOwner {
    struct Key;

public:
    // `slotsPerKey` at least 1. The line outlives every slot and waiter of it.
    explicit SlotLine(std::size_t slotsPerKey) : slotsPerKey_(slotsPerKey < 1 ? 1 : slotsPerKey) {}
    SlotLine(const SlotLine&) = delete;
    SlotLine& operator=(const SlotLine&) = delete;

    // One slot of a key, a lease of one (it names the key); given back
    // when it goes, on any thread.
    using Slot = Lease;

    // A slot at once when one of the key's is free and nobody of the key
    // waits (nobody overtakes the line); otherwise none.
    Slot tryTake(std::string_view key);

    // Completes with a slot once it is this caller's turn, or with none once
    // `cancel` fires (at once if it has fired). The handler runs on its own
    // executor. `key` and `cancel` are borrowed only until this returns.
    template <typename Token>
    auto wait(std::string_view key, const async::Cancellation& cancel, Token&& token) {
        return boost::asio::async_initiate<Token, void(Slot)>(
            [this, key, &cancel](auto handler) { startWaiting(key, cancel, std::move(handler)); }, token);
    }

    // tryTake, and wait when that finds no slot: what a coroutine calls.
    // `key` and `cancel` are borrowed until it completes.
    boost::asio::awaitable<Slot> take(std::string_view key, const async::Cancellation& cancel);

    std::size_t slotsPerKey() const { return slotsPerKey_; }
    // Slots of `key` taken, and its callers waiting.
    std::size_t taken(std::string_view key) const;
    std::size_t waiting(std::string_view key) const;
    // Keys with a slot taken or a caller waiting.
    std::size_t keys() const;

    void giveBack(std::uintptr_t key, std::size_t) noexcept override { release(reinterpret_cast<Key*>(key)); }

private:
    struct Entry {
        Key* key = nullptr;  // once in line
    };
    using Queue = WaitQueue<Entry, Slot>;
    struct Key : KeyEntry {
        std::size_t taken = 0;
        Queue::Line line;
    };
    // A waiter that leaves without a slot frees none: its key is let go of
    // once nothing of it is left.
    struct Leaving final : Queue::Owner {
        explicit Leaving(SlotLine& l) : line(l) {}
        void leftLocked(Queue::Waiter& waiter, Queue::Grants&) override { line.dropIfUnused(waiter.entry.key); }
        SlotLine& line;
    };

    template <typename Handler>
    void startWaiting(std::string_view key, const async::Cancellation& cancel, Handler handler) {
        enqueue(key, queue_.park(std::move(handler), Entry{}, cancel));
    }
    void enqueue(std::string_view key, const Queue::Ptr& waiter);
    void release(Key* key) noexcept;
    Slot slotOf(Key* key) { return Slot(this, reinterpret_cast<std::uintptr_t>(key), 1); }
    // Under the mutex.
    void dropIfUnused(Key* key);

    const std::size_t slotsPerKey_;
    mutable async::AdaptiveMutex mutex_;
    KeyTable<Key> keys_;
    Leaving leaving_{*this};
    Queue queue_{leaving_, mutex_};
};

}  // namespace platform::budget
