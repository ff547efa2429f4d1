/*
 * Hands out up to slotsPerKey_ slots for each key, with a separate line of waiters per key, so a
 * full key does not hold up another. One mutex covers the key table, the counts and the lines. A
 * slot given back passes to the key's next waiter under that lock, and handlers are resumed after
 * it is released.
 */
#include "platform/budget/slot_line.h"

#include <boost/asio/use_awaitable.hpp>

namespace platform::budget {

boost::asio::awaitable<SlotLine::Slot> SlotLine::take(std::string_view key, const async::Cancellation& cancel) {
    if (Slot slot = tryTake(key)) co_return slot;
    co_return co_await wait(key, cancel, boost::asio::use_awaitable);
}

SlotLine::Slot SlotLine::tryTake(std::string_view name) {
    std::lock_guard lock(mutex_);
    Key* key = keys_.find(name);
    // A free slot is not enough: whoever already waits for this key goes first.
    if (key != nullptr && (!key->line.empty() || key->taken >= slotsPerKey_)) return Slot();
    if (key == nullptr) {
        key = &keys_.use(name);
    } else {
        keys_.use(*key);  // a kept key comes back into use
    }
    ++key->taken;
    return slotOf(key);
}

std::size_t SlotLine::taken(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const Key* key = keys_.find(name);
    // Looking a key up does not create it; an unknown name reads as 0.
    return key == nullptr ? 0 : key->taken;
}

std::size_t SlotLine::waiting(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const Key* key = keys_.find(name);
    return key == nullptr ? 0 : key->line.size();
}

std::size_t SlotLine::keys() const {
    std::lock_guard lock(mutex_);
    // Leaves out keys that the table merely keeps for their next use.
    return keys_.inUse();
}

void SlotLine::dropIfUnused(Key* key) {
    // A key stays in use while it has a slot taken or a waiter, which keeps pointers to it valid.
    if (key->taken == 0 && key->line.empty()) keys_.release(*key);
}

void SlotLine::enqueue(std::string_view name, const Queue::Ptr& waiter) {
    Queue::Grants grants;
    {
        std::lock_guard lock(mutex_);
        if (!Queue::arriveLocked(*waiter)) {
            // Answered with an empty slot before the key is looked up, so no key is made or marked
            // in use for it.
            grants.add(waiter, Slot());
        } else {
            Key* key = &keys_.use(name);
            waiter->entry.key = key;
            // What was given back since the caller's tryTake is taken here.
            if (key->line.empty() && key->taken < slotsPerKey_) {
                ++key->taken;
                Queue::grantLocked(*waiter);
                grants.add(waiter, slotOf(key));
            } else {
                Queue::queueLocked(key->line, key->line.end(), waiter);
            }
        }
    }
    grants.resume();
}

void SlotLine::release(Key* key) noexcept {
    Queue::Grants grants;
    {
        std::lock_guard lock(mutex_);
        --key->taken;
        // With 2 slots per key, both taken and one waiter, the count drops to 1 and returns to 2
        // here.
        while (!key->line.empty() && key->taken < slotsPerKey_) {
            Queue::Ptr waiter = key->line.front();
            Queue::grantLocked(*waiter);
            ++key->taken;
            grants.add(std::move(waiter), slotOf(key));
        }
        // Comes last, because the table may destroy the key in this call.
        dropIfUnused(key);
    }
    grants.resume();
}

}  // namespace platform::budget
