/*
 * Keeps entries in a recency list whose nodes own keys and values, and a hash index of iterators
 * into that list; both change together under one mutex. Nodes move between lists by splicing,
 * which keeps the index's iterators and key views valid and lets removed nodes be freed after
 * unlocking. Deletes, evictions and replacing stores raise the removal count that worker views
 * compare with their own.
 */
#include "platform/cache/cache.h"

#include <limits>
#include <utility>

namespace platform::cache {
namespace {

// The sign of ttl decides which limit an overflow hits: a maximal ttl added to a positive clock
// reading stays at the maximum instead of wrapping into the past.
TimePoint addSaturating(TimePoint start, std::chrono::nanoseconds ttl) noexcept {
    using Rep = std::chrono::nanoseconds::rep;
    const Rep base = start.time_since_epoch().count();
    const Rep delta = ttl.count();
    Rep sum = 0;
    if (__builtin_add_overflow(base, delta, &sum)) {
        sum = delta > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
    }
    return TimePoint(std::chrono::nanoseconds(sum));
}

std::uint64_t nextSerial() noexcept {
    static std::atomic<std::uint64_t> made{0};
    return made.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

// 9,223,372,036 seconds still fit in 64-bit nanoseconds; one more yields the maximum.
std::chrono::nanoseconds ttlFromSeconds(std::int64_t seconds) noexcept {
    using Rep = std::chrono::nanoseconds::rep;
    constexpr Rep perSecond = 1'000'000'000;
    Rep nanos = 0;
    if (__builtin_mul_overflow(seconds, perSecond, &nanos)) {
        nanos = seconds > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
    }
    return std::chrono::nanoseconds(nanos);
}

Cache::Cache(std::int64_t maxSize, std::function<TimePoint()> clock)
    : maxSize_(maxSize), clock_(std::move(clock)), serial_(nextSerial()) {}

std::optional<Entry> Cache::get(std::string_view key) {
    const KeyRef ref = keyRef(key);
    const TimePoint now = clock_();
    std::lock_guard lock(mutex_);
    return getLocked(ref, now);
}

Cache::Counted Cache::getCounted(std::string_view key) {
    const KeyRef ref = keyRef(key);
    const TimePoint now = clock_();
    std::lock_guard lock(mutex_);
    auto entry = getLocked(ref, now);
    // Removals are counted under this same mutex, so a relaxed load reads the exact count that
    // goes with the entry.
    return Counted{std::move(entry), removals_.load(std::memory_order_relaxed)};
}

void Cache::touch(std::string_view key) {
    const KeyRef ref = keyRef(key);
    std::lock_guard lock(mutex_);
    auto found = index_.find(ref);
    if (found != index_.end() && found->second != lru_.begin()) lru_.splice(lru_.begin(), lru_, found->second);
}

std::optional<Entry> Cache::getLocked(const KeyRef& ref, TimePoint now) {
    auto found = index_.find(ref);
    if (found == index_.end()) return std::nullopt;
    Node& node = *found->second;
    // The expiry test comes first, so an expired lookup leaves the counter alone. Counts 1 and 2
    // leave the node in place; 3 moves it to the front.
    if (!(node.expires < now) && ++node.lookups >= lookupsPerPromotion) {
        node.lookups = 0;
        if (found->second != lru_.begin()) lru_.splice(lru_.begin(), lru_, found->second);
    }
    return Entry{node.value, node.expires};
}

void Cache::set(std::string_view key, std::string value, std::chrono::nanoseconds ttl) {
    const KeyRef ref = keyRef(key);
    const TimePoint expires = addSaturating(clock_(), ttl);
    // The new entry is made before locking; on a replacement the old value
    // leaves in it. Both lists are destroyed after the lock is released.
    Lru fresh;
    fresh.push_front(Node{std::string(key), ref.hash, std::make_shared<const std::string>(std::move(value)), expires, 0});
    Lru dropped;
    {
        std::lock_guard lock(mutex_);
        auto found = index_.find(ref);
        if (maxSize_ <= 0) {
            if (found != index_.end()) {
                dropped.splice(dropped.end(), lru_, found->second);
                index_.erase(found);
                countRemovalLocked();
            }
            return;
        }
        if (found != index_.end()) {
            Node& node = *found->second;
            std::swap(node.value, fresh.front().value);
            node.expires = expires;
            node.lookups = 0;
            lru_.splice(lru_.begin(), lru_, found->second);
            countRemovalLocked();
            return;
        }
        // Linked before it is indexed: the index key must view the node's own string, since the
        // caller's key may not outlive the call.
        lru_.splice(lru_.begin(), fresh);
        try {
            index_.emplace(KeyRef{lru_.front().key, ref.hash}, lru_.begin());
        } catch (...) {
            // Otherwise the list would keep a node that no lookup can find.
            lru_.pop_front();
            throw;
        }
        // With a bound of 1000, the 1001st entry evicts 500 and leaves 501; with a bound of 100,
        // the batch stops at the new entry and leaves 1.
        if (lru_.size() > static_cast<std::uint64_t>(maxSize_)) evictLocked(lru_.begin(), dropped);
    }
}

void Cache::evictLocked(Lru::iterator keep, Lru& evicted) {
    for (std::size_t n = 0; n < evictionBatch && !lru_.empty(); ++n) {
        auto victim = std::prev(lru_.end());
        if (victim == keep) break;
        index_.erase(KeyRef{victim->key, victim->hash});
        evicted.splice(evicted.end(), lru_, victim);
        countRemovalLocked();
    }
}

void Cache::del(std::string_view key) {
    const KeyRef ref = keyRef(key);
    // Declared before the lock, so the node is freed only after the mutex is released.
    Lru dropped;
    std::lock_guard lock(mutex_);
    auto found = index_.find(ref);
    if (found == index_.end()) return;
    dropped.splice(dropped.end(), lru_, found->second);
    index_.erase(found);
    countRemovalLocked();
}

std::size_t Cache::size() const {
    std::lock_guard lock(mutex_);
    return lru_.size();
}

}  // namespace platform::cache
