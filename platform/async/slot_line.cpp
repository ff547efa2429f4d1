/*
 * Hands out a bounded number of slots per key and resumes waiting callers in arrival order.
 * tryTake serves the free case; otherwise enqueue parks a waiter on its key's line, and release
 * passes returned slots to the front. A waiter ends once, by grant, cancellation or context
 * shutdown: whichever sets its state to done under the one mutex wins. Handlers run later, posted
 * to the waiter's executor by complete, so no caller code runs under that mutex.
 */
#include "platform/async/slot_line.h"

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>

namespace platform::async {

boost::asio::awaitable<SlotLine::Slot> SlotLine::take(std::string_view key, const Cancellation& cancel) {
    if (Slot slot = tryTake(key)) co_return slot;
    co_return co_await wait(key, cancel, boost::asio::use_awaitable);
}

SlotLine::Slot SlotLine::tryTake(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto found = keys_.find(name);
    if (found == keys_.end()) {
        // A new key has nothing taken and nobody in line, and slotsPerKey_ is at least 1, so its
        // first slot is free without a check.
        Key* key = keyFor(name);
        ++key->taken;
        return Slot(this, key);
    }
    Key& key = *found->second;
    if (!key.line.empty() || key.taken >= slotsPerKey_) return Slot();
    ++key.taken;
    return Slot(this, &key);
}

std::size_t SlotLine::taken(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto found = keys_.find(name);
    // An unknown key counts as 0, and asking about it adds no entry to the map.
    return found == keys_.end() ? 0 : found->second->taken;
}

std::size_t SlotLine::waiting(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto found = keys_.find(name);
    return found == keys_.end() ? 0 : found->second->line.size();
}

std::size_t SlotLine::keys() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

SlotLine::Key* SlotLine::keyFor(std::string_view name) {
    auto found = keys_.find(name);
    if (found != keys_.end()) return found->second.get();
    auto key = std::make_unique<Key>();
    key->name.assign(name);
    // The map's key is a view, so it must point at the string inside the heap-allocated Key, which
    // stays put when the unique_ptr moves; the caller's name may be gone after the call.
    const std::string_view stable = key->name;
    return keys_.emplace(stable, std::move(key)).first->second.get();
}

void SlotLine::dropIfUnused(Key* key) {
    // This may destroy the Key, so callers must not touch the pointer afterwards.
    if (key->taken == 0 && key->line.empty()) keys_.erase(std::string_view(key->name));
}

void SlotLine::enqueue(std::string_view name, const std::shared_ptr<Waiter>& waiter) {
    Slot slot;
    {
        std::lock_guard lock(mutex_);
        if (waiter->cancelled) {
            waiter->state = Waiter::State::done;
        } else {
            Key* key = keyFor(name);
            // What was given back since the caller's tryTake is taken here.
            if (key->line.empty() && key->taken < slotsPerKey_) {
                ++key->taken;
                slot = Slot(this, key);
                waiter->state = Waiter::State::done;
            } else {
                waiter->key = key;
                waiter->state = Waiter::State::queued;
                key->line.push_back(waiter);
                return;
            }
        }
    }
    // Reached with a slot when one was free, or with an empty one when the cancellation came
    // first.
    complete(waiter, std::move(slot));
}

void SlotLine::leave(const std::shared_ptr<Waiter>& waiter) {
    {
        std::lock_guard lock(mutex_);
        switch (waiter->state) {
            case Waiter::State::arriving:
                // Not in line yet: enqueue sees the mark and completes it.
                waiter->cancelled = true;
                return;
            case Waiter::State::done:
                return;  // its turn came first
            case Waiter::State::queued:
                break;
        }
        Key* key = waiter->key;
        auto it = std::find(key->line.begin(), key->line.end(), waiter);
        // The search cannot fail: a waiter is in its key's line exactly while its state is queued.
        // Leaving frees no slot, so nobody behind it needs a grant.
        key->line.erase(it);
        waiter->state = Waiter::State::done;
        dropIfUnused(key);
    }
    complete(waiter, Slot());
}

void SlotLine::abandon(void* owner, const std::shared_ptr<void>& held) {
    auto& line = *static_cast<SlotLine*>(owner);
    auto waiter = std::static_pointer_cast<Waiter>(held);
    Handler handler;
    {
        std::lock_guard lock(line.mutex_);
        // Done: its turn, or its leaving, is already posted to the context,
        // which lets go of it in turn.
        if (waiter->state != Waiter::State::queued) return;
        Key* key = waiter->key;
        key->line.erase(std::find(key->line.begin(), key->line.end(), waiter));
        waiter->state = Waiter::State::done;
        line.dropIfUnused(key);
        handler.swap(waiter->handler);
    }
    // Nothing runs the context any more: the caller's side is this thread.
    waiter->subscription.reset();
    waiter->executor = {};
    // The waiting coroutine's frame goes with its handler, outside the
    // mutex: what it holds may give slots back.
}

void SlotLine::release(Key* key) noexcept {
    std::vector<std::pair<std::shared_ptr<Waiter>, Slot>> granted;
    {
        std::lock_guard lock(mutex_);
        --key->taken;
        // With 2 slots, both taken, and 3 waiting, one release brings taken to 1, grants the first
        // waiter, and stops at 2 again with 2 still in line.
        while (!key->line.empty() && key->taken < slotsPerKey_) {
            auto waiter = std::move(key->line.front());
            key->line.pop_front();
            waiter->state = Waiter::State::done;
            ++key->taken;
            granted.emplace_back(std::move(waiter), Slot(this, key));
        }
        dropIfUnused(key);
    }
    // Done after unlocking, since a slot destroyed on the way calls release, which locks this same
    // non-recursive mutex.
    for (auto& [waiter, slot] : granted) complete(std::move(waiter), std::move(slot));
}

void SlotLine::complete(std::shared_ptr<Waiter> waiter, Slot slot) {
    // Copied first, because the lambda's capture moves the waiter away within the same call.
    auto executor = waiter->executor;
    boost::asio::post(executor, [waiter = std::move(waiter), slot = std::move(slot)]() mutable {
        Handler handler;
        handler.swap(waiter->handler);
        // On the caller's side: the callback may still run elsewhere, and
        // holds the waiter weakly.
        waiter->subscription.reset();
        std::move(handler)(std::move(slot));
    });
}

}  // namespace platform::async
