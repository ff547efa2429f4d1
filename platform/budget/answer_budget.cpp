#include "platform/budget/answer_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform::budget {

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
    Queue::Grants granted;
    {
        std::lock_guard lock(budget_.mutex_);
        budget_.takeBack(key_, beyond_, granted_);
        if (beyond_) budget_.beyondTaken_ = false;
        budget_.dropRef(key_);
        budget_.grantWaiters(granted);
    }
    granted.resume();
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

void AnswerBudget::Answer::add(Lease grant) {
    if (!grant) return;
    const bool beyond = (grant.slot() & kBeyond) != 0 && !beyond_;
    Queue::Grants granted;
    {
        std::lock_guard lock(budget_.mutex_);
        if (beyond) {
            // All of the answer is beyond the budget from now on: the bytes it
            // held within goes back to the others.
            budget_.takeBack(key_, false, granted_);
            budget_.beyondHeld_ += granted_;
            budget_.grantWaiters(granted);
        }
        budget_.dropRef(key_);  // the grant's own reference
    }
    granted.resume();
    granted_ += grant.release();
    beyond_ = beyond_ || beyond;
}

void AnswerBudget::Answer::clear() {
    Queue::Grants granted;
    {
        std::lock_guard lock(budget_.mutex_);
        budget_.takeBack(key_, beyond_, granted_);
        if (beyond_) budget_.beyondTaken_ = false;
        budget_.grantWaiters(granted);
    }
    granted_ = used_ = 0;
    beyond_ = false;
    granted.resume();
}

Lease AnswerBudget::Answer::lease() && {
    // Whole now: until it has been handed over, its project does not go
    // beyond the budget again. The answer's reference keeps the key.
    if (granted_ == used_) {
        // Nothing to give back, so nobody can move now: no lock.
        key_->whole.fetch_add(used_);
    } else {
        Queue::Grants granted;
        {
            std::lock_guard lock(budget_.mutex_);
            budget_.takeBack(key_, beyond_, granted_ - used_);
            key_->whole.fetch_add(used_);
            budget_.grantWaiters(granted);
        }
        granted.resume();
    }
    // The answer's reference to its key goes with the lease.
    Lease lease(&budget_, slotOf(std::exchange(key_, nullptr), beyond_, true), used_);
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
    return line_.size();
}

std::size_t AnswerBudget::keys() const {
    std::lock_guard lock(mutex_);
    return keys_.inUse();
}

void AnswerBudget::giveBack(std::uintptr_t slot, std::size_t bytes) noexcept {
    Key* key = reinterpret_cast<Key*>(slot & ~kFlags);
    Queue::Grants granted;
    {
        std::lock_guard lock(mutex_);
        const bool beyond = (slot & kBeyond) != 0;
        takeBack(key, beyond, bytes);
        if ((slot & kWhole) != 0) key->whole.fetch_sub(bytes);
        if (beyond) beyondTaken_ = false;
        dropRef(key);
        grantWaiters(granted);
    }
    granted.resume();
}

AnswerBudget::Key* AnswerBudget::acquireKey(std::string_view name) {
    Key& key = keys_.use(name);
    ++key.refs;
    return &key;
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
    if (--key->refs == 0) keys_.release(*key);
}

bool AnswerBudget::fits(const Key& key, std::size_t bytes) const {
    return used_ + bytes <= capacity_ && key.held + bytes <= share_;
}

bool AnswerBudget::olderWaits(const Key* key, std::uint64_t age) const {
    return std::any_of(line_.begin(), line_.end(),
                       [key, age](const auto& w) { return w->entry.key == key && w->entry.age < age; });
}

bool AnswerBudget::mayGoBeyond(const Entry& waiter) const {
    const Key& key = *waiter.key;
    return key.whole.load() == 0 && key.held + waiter.bytes <= share_;
}

void AnswerBudget::leaveLine(const Entry& waiter) {
    waiter.key->waitingHeld -= waiter.held;
    waitingHeld_ -= waiter.held;
}

void AnswerBudget::grantWaiters(Queue::Grants& granted) {
    // Keys whose first waiter stays: their later waiters stay behind it.
    std::vector<const Key*> blocked;
    auto beyond = line_.end();
    for (auto it = line_.begin(); it != line_.end();) {
        Entry& w = (*it)->entry;
        if (std::find(blocked.begin(), blocked.end(), w.key) != blocked.end()) {
            ++it;
            continue;
        }
        // A key stuck on itself takes bytes beyond its share, if the budget
        // has them.
        const bool fitsBudget = used_ + w.bytes <= capacity_;
        if (!fits(*w.key, w.bytes) && !(stuck(*w.key) && fitsBudget)) {
            blocked.push_back(w.key);
            if (!beyondTaken_ && mayGoBeyond(w) &&
                (beyond == line_.end() || w.key->lastBeyond < (*beyond)->entry.key->lastBeyond)) {
                beyond = it;
            }
            ++it;
            continue;
        }
        w.key->held += w.bytes;
        used_ += w.bytes;
        leaveLine(w);
        Queue::Ptr waiter = *it++;
        Queue::grantLocked(*waiter);
        // The waiter's reference to its key goes with the grant's lease.
        granted.add(waiter, true, Lease(this, slotOf(w.key, false), w.bytes));
    }
    // Nothing within the budget can move: all of it is held by answers that
    // wait for more. The first in line goes beyond, or none would finish.
    if (!beyondTaken_ && beyond == line_.end() && !line_.empty() && used_ == waitingHeld_) {
        beyond = line_.begin();
    }
    if (beyond == line_.end()) return;
    Queue::Ptr waiter = *beyond;
    Entry& w = waiter->entry;
    beyondTaken_ = true;
    beyondHeld_ += w.bytes;
    w.key->lastBeyond = ++beyondTurns_;
    leaveLine(w);
    Queue::grantLocked(*waiter);
    granted.add(waiter, true, Lease(this, slotOf(w.key, true), w.bytes));
}

void AnswerBudget::enqueue(const Queue::Ptr& waiter) {
    Queue::Grants granted;
    {
        std::lock_guard lock(mutex_);
        if (!Queue::arriveLocked(*waiter)) {
            granted.add(waiter, false, Lease());
        } else {
            Entry& entry = waiter->entry;
            ++entry.key->refs;  // held while it waits, then by its grant
            entry.key->waitingHeld += entry.held;
            waitingHeld_ += entry.held;
            // In the order the answers began, the oldest first.
            auto at = std::find_if(line_.begin(), line_.end(), [&](const auto& w) { return w->entry.age > entry.age; });
            Queue::queueLocked(line_, at, waiter);
            grantWaiters(granted);
        }
    }
    granted.resume();
}

void AnswerBudget::Leaving::leftLocked(Queue::Waiter& waiter, Queue::Grants& grants) {
    budget.leaveLine(waiter.entry);
    budget.dropRef(waiter.entry.key);
    budget.grantWaiters(grants);
}

}  // namespace platform::budget
