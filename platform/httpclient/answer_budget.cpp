#include "platform/httpclient/answer_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform::httpclient {

namespace {
constexpr std::uintptr_t kBeyond = 1;
constexpr std::uintptr_t kWhole = 2;
constexpr std::uintptr_t kFlags = kBeyond | kWhole;
}

AnswerBudget::Answer::Answer(AnswerBudget& budget, std::string_view key) : budget_(budget) {
    std::lock_guard lock(budget_.mutex_);
    key_ = budget_.acquireKey(key);
    age_ = ++budget_.lastAge_;
}

AnswerBudget::Answer::~Answer() {
    if (key_ == nullptr) return;
    Queue granted;
    {
        std::lock_guard lock(budget_.mutex_);
        budget_.takeBack(key_, beyond_, granted_);
        if (beyond_) budget_.beyondTaken_ = false;
        budget_.dropRef(key_);
        budget_.grantWaiters(granted);
    }
    budget_.complete(granted);
}

bool AnswerBudget::Answer::tryGrow(std::size_t bytes) {
    std::lock_guard lock(budget_.mutex_);
    if (beyond_) {
        budget_.beyondHeld_ += bytes;
    } else {
        if (budget_.olderWaits(key_, age_) || !budget_.fits(*key_, bytes)) return false;
        key_->held += bytes;
        budget_.used_ += bytes;
    }
    granted_ += bytes;
    return true;
}

void AnswerBudget::Answer::add(platform::Lease grant) {
    if (!grant) return;
    const bool beyond = (grant.slot() & kBeyond) != 0 && !beyond_;
    Queue granted;
    {
        std::lock_guard lock(budget_.mutex_);
        if (beyond) {
            // All of the answer is beyond the budget from now on: the room it
            // held within goes back to the others.
            budget_.takeBack(key_, false, granted_);
            // With 30 bytes held within and a grant of 10 beyond, used_ falls by 30 and
            // beyondHeld_ goes from 10 to 40; grantWaiters() had already counted the 10.
            budget_.beyondHeld_ += granted_;
            budget_.grantWaiters(granted);
        }
        budget_.dropRef(key_);  // the grant's own reference
    }
    budget_.complete(granted);
    granted_ += grant.release();
    beyond_ = beyond_ || beyond;
}

void AnswerBudget::Answer::clear() {
    Queue granted;
    {
        std::lock_guard lock(budget_.mutex_);
        budget_.takeBack(key_, beyond_, granted_);
        if (beyond_) budget_.beyondTaken_ = false;
        budget_.grantWaiters(granted);
    }
    granted_ = used_ = 0;
    beyond_ = false;
    budget_.complete(granted);
}

platform::Lease AnswerBudget::Answer::lease() && {
    Queue granted;
    {
        std::lock_guard lock(budget_.mutex_);
        const std::size_t unused = granted_ - used_;
        budget_.takeBack(key_, beyond_, unused);
        // Whole now: until it has been handed over, its project does not go
        // beyond the budget again.
        key_->whole += used_;
        budget_.grantWaiters(granted);
    }
    budget_.complete(granted);
    // The answer's reference to its key goes with the lease.
    platform::Lease lease(&budget_, slotOf(std::exchange(key_, nullptr), beyond_, true), used_);
    granted_ = used_ = 0;
    beyond_ = false;
    return lease;
}

std::size_t AnswerBudget::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t AnswerBudget::beyond() const {
    std::lock_guard lock(mutex_);
    return beyondHeld_;
}

std::size_t AnswerBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

std::size_t AnswerBudget::keys() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

void AnswerBudget::giveBack(std::uintptr_t slot, std::size_t bytes) noexcept {
    Key* key = reinterpret_cast<Key*>(slot & ~kFlags);
    Queue granted;
    {
        std::lock_guard lock(mutex_);
        const bool beyond = (slot & kBeyond) != 0;
        takeBack(key, beyond, bytes);
        if ((slot & kWhole) != 0) key->whole -= bytes;
        if (beyond) beyondTaken_ = false;
        dropRef(key);
        grantWaiters(granted);
    }
    complete(granted);
}

AnswerBudget::Key* AnswerBudget::acquireKey(std::string_view name) {
    auto found = keys_.find(name);
    if (found == keys_.end()) {
        auto key = std::make_unique<Key>();
        key->name.assign(name);
        // The map's key must view the name inside the heap-held Key, which does not move; the
        // caller's view may end sooner.
        const std::string_view stable = key->name;
        found = keys_.emplace(stable, std::move(key)).first;
    }
    ++found->second->refs;
    return found->second.get();
}

void AnswerBudget::takeBack(Key* key, bool beyond, std::size_t bytes) {
    if (beyond) {
        beyondHeld_ -= bytes;
    } else {
        key->held -= bytes;
        used_ -= bytes;
    }
}

void AnswerBudget::dropRef(Key* key) {
    // May free the Key, so callers take back its bytes first.
    if (--key->refs == 0) keys_.erase(std::string_view(key->name));
}

bool AnswerBudget::fits(const Key& key, std::size_t bytes) const {
    // Both limits apply: with a share of 32 MiB, a key holding 30 is refused 4 more even if the
    // rest of the budget is free.
    return used_ + bytes <= capacity_ && key.held + bytes <= share_;
}

bool AnswerBudget::olderWaits(const Key* key, std::uint64_t age) const {
    return std::any_of(waiters_.begin(), waiters_.end(),
                       [key, age](const auto& w) { return w->key == key && w->age < age; });
}

bool AnswerBudget::mayGoBeyond(const Waiter& waiter) const {
    const Key& key = *waiter.key;
    return key.whole == 0 && key.held + waiter.bytes <= share_;
}

void AnswerBudget::leaveLine(const Waiter& waiter) {
    waiter.key->waitingHeld -= waiter.held;
    waitingHeld_ -= waiter.held;
}

void AnswerBudget::grantWaiters(Queue& granted) {
    // Keys whose first waiter stays: their later waiters stay behind it.
    std::vector<const Key*> blocked;
    auto beyond = waiters_.end();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        Waiter& w = **it;
        if (std::find(blocked.begin(), blocked.end(), w.key) != blocked.end()) {
            ++it;
            continue;
        }
        // A key stuck on itself takes room beyond its share, if the budget
        // has it.
        const bool fitsBudget = used_ + w.bytes <= capacity_;
        if (!fits(*w.key, w.bytes) && !(stuck(*w.key) && fitsBudget)) {
            blocked.push_back(w.key);
            if (!beyondTaken_ && mayGoBeyond(w) &&
                (beyond == waiters_.end() || w.key->lastBeyond < (*beyond)->key->lastBeyond)) {
                beyond = it;
            }
            ++it;
            continue;
        }
        w.key->held += w.bytes;
        used_ += w.bytes;
        leaveLine(w);
        // The waiter's reference to its key goes with the grant's lease.
        w.slot = slotOf(w.key, false);
        auto next = std::next(it);
        granted.splice(granted.end(), waiters_, it);
        it = next;
    }
    // Nothing within the budget can move: all of it is held by answers that
    // wait for more. The first in line goes beyond, or none would finish.
    if (!beyondTaken_ && beyond == waiters_.end() && !waiters_.empty() && used_ == waitingHeld_) {
        beyond = waiters_.begin();
    }
    if (beyond == waiters_.end()) return;
    Waiter& w = **beyond;
    beyondTaken_ = true;
    beyondHeld_ += w.bytes;
    w.key->lastBeyond = ++beyondTurns_;
    leaveLine(w);
    w.slot = slotOf(w.key, true);
    granted.splice(granted.end(), waiters_, beyond);
}

void AnswerBudget::enqueue(const std::shared_ptr<Waiter>& waiter) {
    Queue granted;
    {
        std::lock_guard lock(mutex_);
        ++waiter->key->refs;  // held while it waits, then by its grant
        waiter->key->waitingHeld += waiter->held;
        waitingHeld_ += waiter->held;
        // In the order the answers began, the oldest first.
        auto at = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w->age > waiter->age; });
        waiters_.insert(at, waiter);
        grantWaiters(granted);
    }
    complete(granted);
}

void AnswerBudget::cancelWaiter(const std::shared_ptr<Waiter>& waiter) {
    Queue granted;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (it == waiters_.end()) return;  // granted already
        waiters_.erase(it);
        leaveLine(*waiter);
        dropRef(waiter->key);
        // Its key's next waiter may now be first in line.
        grantWaiters(granted);
    }
    post(waiter, false, platform::Lease());
    complete(granted);
}

void AnswerBudget::abandon(void* owner, const std::shared_ptr<void>& held) {
    auto& budget = *static_cast<AnswerBudget*>(owner);
    auto waiter = std::static_pointer_cast<Waiter>(held);
    boost::asio::any_completion_handler<void(bool, platform::Lease)> handler;
    Queue granted;
    {
        std::lock_guard lock(budget.mutex_);
        auto it = std::find(budget.waiters_.begin(), budget.waiters_.end(), waiter);
        // Granted or cancelled already: that is posted to the context, which
        // lets go of it in turn.
        if (it == budget.waiters_.end()) return;
        budget.waiters_.erase(it);
        budget.leaveLine(*waiter);
        budget.dropRef(waiter->key);
        budget.grantWaiters(granted);
        handler.swap(waiter->handler);
    }
    waiter->executor = {};
    budget.complete(granted);
    // The waiting coroutine's frame (and the answer in it) goes with its
    // handler, last and outside the mutex: the answer gives back what it holds.
}

void AnswerBudget::complete(Queue& granted) {
    for (auto& waiter : granted) post(waiter, true, platform::Lease(this, waiter->slot, waiter->bytes));
}

void AnswerBudget::post(std::shared_ptr<Waiter> waiter, bool granted, platform::Lease lease) {
    // Copied out first: the order in which a call's arguments are evaluated is unspecified, and
    // the capture below empties waiter.
    auto executor = waiter->executor;
    boost::asio::post(executor, [waiter = std::move(waiter), granted, lease = std::move(lease)]() mutable {
        boost::asio::any_completion_handler<void(bool, platform::Lease)> handler;
        handler.swap(waiter->handler);
        // On the waiter's own thread, where its cancellation slot may be touched.
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(granted, std::move(lease));
    });
}

}  // namespace platform::httpclient
