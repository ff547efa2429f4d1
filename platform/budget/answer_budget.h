#pragma once
// One budget for the answer bytes a process holds in memory: read from the
// backend and not yet handed over to the caller. An answer leases bytes of it as
// they arrive; when none are free its reader stops reading the backend
// connection (the backend then waits in its own write) until some are given back.
//
// Fair between keys (tenants): one key holds at most a share of the budget
// (but see below),
// so answers that one tenant's callers never take cannot keep another
// tenant's answers waiting. Answers that wait are granted oldest first (in the
// order the answers began), so the answers that began first are the first
// to be whole.
//
// No answer waits for ever, and waiting cannot deadlock:
//  - A project whose share is all held by its own answers that wait for
//    more (none of them whole, none moving) would wait on itself for ever:
//    its first answer in line then takes bytes beyond its share, from
//    bytes of the budget nobody holds.
//  - One answer at a time may go beyond the budget itself: all of it, the
//    bytes it held within given back to the others, until it has been
//    handed over. It goes only to a project below its share that has no
//    whole answer waiting for its caller (so a tenant whose callers leave
//    answers unread never holds it), the project that had it least recently
//    first; or, when every byte within the budget is held by answers that
//    wait for more, to the first answer in line, which nothing else could
//    ever let go on. An answer that has not begun to arrive holds nothing
//    and never stands in the way.
// The process therefore holds at most the budget plus one answer, and an
// answer is never larger than kAnswerCeiling (response_reader.h). The lease
// of a whole answer goes back once its reply has been sent, or when the
// server gives up on a caller that takes it too slowly (ServerOptions). A
// waiting answer whose exchange is abandoned leaves the line at once and
// holds nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/async_result.hpp>

#include "platform/async/adaptive_mutex.h"
#include "platform/budget/key_table.h"
#include "platform/budget/lease.h"
#include "platform/budget/wait_queue.h"

namespace platform::budget {

class AnswerBudget final : public LeaseOwner {
    struct Key;
    struct Entry {
        Key* key;
        std::uint64_t age;
        std::size_t bytes;
        std::size_t held;  // within the budget by its answer while it waits
    };
    using Queue = WaitQueue<Entry, bool, Lease>;

public:
    // The size for a process: the answers of Prometheus's query API run from
    // a few KiB to tens of MiB. 128 MiB holds several of the largest at once
    // and, beside the 64 MiB the server lets request bodies hold, keeps the
    // process within about 256 MiB on a small VM (1 GiB) however callers
    // read. A key may hold a quarter of it: four tenants at their share fill
    // it, one alone leaves three quarters to the others.
    static constexpr std::size_t kProcessCapacity = 128 * 1024 * 1024;
    static constexpr std::size_t kProcessShare = kProcessCapacity / 4;

    // Outlives every answer, lease and waiting grant of it.
    AnswerBudget(std::size_t capacity, std::size_t share) : capacity_(capacity), share_(share) {}
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    // What one answer holds. Used on one thread (its exchange's); its bytes
    // goes back when it goes, unless handed over as a lease first.
    class Answer {
    public:
        Answer(AnswerBudget& budget, std::string_view key);
        Answer(const Answer&) = delete;
        Answer& operator=(const Answer&) = delete;
        ~Answer();

        // Granted and not yet used.
        std::size_t spare() const { return granted_ - used_; }
        // Counts `bytes` (at most spare()) as held by the answer.
        void use(std::size_t bytes) { used_ += bytes; }
        // More bytes at once, if they are free and no older answer of the same
        // key waits.
        bool tryGrow(std::size_t bytes);
        // Completes with true once `bytes` more are granted, or false when
        // cancelled through its cancellation slot (the answer then holds what
        // it held before). The handler runs on its own executor.
        template <typename Token>
        auto grow(std::size_t bytes, Token&& token) {
            return boost::asio::async_initiate<Token, void(bool, Lease)>(
                [this, bytes](auto handler) { budget_.startWaiting(*this, bytes, std::move(handler)); }, token);
        }
        // Takes the bytes a waited-for grant brought.
        void add(Lease grant);
        // Gives back everything (the bytes of a reply that is not relayed).
        void clear();
        // What the answer holds, to go along with its bytes; the spare
        // (granted, not used) is given back.
        Lease lease() &&;

    private:
        friend class AnswerBudget;
        AnswerBudget& budget_;
        Key* key_;
        std::uint64_t age_;  // the order in which answers began
        std::size_t granted_ = 0;
        std::size_t used_ = 0;
        bool beyond_ = false;  // the one answer allowed beyond the budget
    };

    // Held within the budget; held beyond it (by the one answer allowed).
    std::size_t used() const;
    std::size_t beyond() const;
    std::size_t waiting() const;
    std::size_t keys() const;

    void giveBack(std::uintptr_t slot, std::size_t bytes) noexcept override;

private:
    struct Key : KeyEntry {
        std::size_t held = 0;         // within the budget
        // By whole answers not yet handed over, within or beyond. Added to
        // without the lock when an answer becomes whole with nothing to give
        // back (the common case), so read as a moment's value under it.
        std::atomic<std::size_t> whole = 0;
        std::size_t waitingHeld = 0;  // within, by answers that wait for more
        std::uint64_t lastBeyond = 0;  // when it last went beyond the budget; 0: never
        std::size_t refs = 0;         // answers and leases that name it
    };
    // A lease names its key and whether it is beyond the budget and of a
    // whole answer in the low bits of the key's address.
    static std::uintptr_t slotOf(Key* key, bool beyond, bool whole = false) {
        return reinterpret_cast<std::uintptr_t>(key) | (beyond ? 1u : 0u) | (whole ? 2u : 0u);
    }
    Key* acquireKey(std::string_view name);
    // Under the lock.
    void takeBack(Key* key, bool beyond, std::size_t bytes);
    void dropRef(Key* key);
    bool fits(const Key& key, std::size_t bytes) const;
    // All of the key's share is held by its answers that wait for more.
    bool stuck(const Key& key) const { return key.whole.load() == 0 && key.held == key.waitingHeld; }
    // Whether `waiter`'s key may have the one answer beyond the budget.
    bool mayGoBeyond(const Entry& waiter) const;
    void leaveLine(const Entry& waiter);
    // Whether an answer of `key` that began before `age` waits.
    bool olderWaits(const Key* key, std::uint64_t age) const;
    void grantWaiters(Queue::Grants& grants);

    // A waiter that leaves without a grant (cancelled, or its context
    // gone) holds nothing, and its key's next waiter may be first in line.
    struct Leaving final : Queue::Owner {
        explicit Leaving(AnswerBudget& b) : budget(b) {}
        void leftLocked(Queue::Waiter& waiter, Queue::Grants& grants) override;
        AnswerBudget& budget;
    };

    template <typename Handler>
    void startWaiting(Answer& answer, std::size_t bytes, Handler handler);
    void enqueue(const Queue::Ptr& waiter);

    const std::size_t capacity_;
    const std::size_t share_;
    mutable async::AdaptiveMutex mutex_;
    std::size_t used_ = 0;
    bool beyondTaken_ = false;
    std::size_t beyondHeld_ = 0;
    std::size_t waitingHeld_ = 0;  // within, by answers that wait for more
    std::uint64_t lastAge_ = 0;
    std::uint64_t beyondTurns_ = 0;
    KeyTable<Key> keys_;
    Queue::Line line_;  // in the order the answers began
    Leaving leaving_{*this};
    Queue queue_{leaving_, mutex_};
};

template <typename Handler>
void AnswerBudget::startWaiting(Answer& answer, std::size_t bytes, Handler handler) {
    const std::size_t held = answer.beyond_ ? 0 : answer.granted_;
    enqueue(queue_.park(std::move(handler), Entry{answer.key_, answer.age_, bytes, held}));
}

}  // namespace platform::budget
