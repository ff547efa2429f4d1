#pragma once
// A bounded in-memory map from string keys to string values with an expiry
// time per entry, shared by every request thread.
//
// Lookups return expired entries too: the caller decides what expiry means
// and deletes. Nothing sweeps; expired entries count towards the bound until
// a lookup deletes them or eviction removes them. When a store takes the
// number of entries above the bound, the least recently used entries are
// evicted in one batch of up to `evictionBatch` (the entry just stored is
// the last candidate, so a bound of 1 or more always keeps it). An entry
// counts as used when it is stored and on every third lookup that finds it
// unexpired, which keeps hot lookups from contending on the recency list.
// A bound of 0 or less keeps nothing: a store only removes the key's old
// entry, so memory stays bounded whatever the setting.
//
// A lookup is the hot path of every request, so it holds the mutex for a
// few pointer operations only: the key is hashed before locking and looked
// up as a view, and the value is shared rather than copied, so nothing is
// allocated, hashed or copied under the lock.
//
// Workers read it through a WorkerView (worker_view.h), which keeps copies of
// the entries it found and serves them without touching the shared cache.
// To keep those copies honest the cache counts removals: every change that
// takes an entry away or replaces its value (a delete, a replacing store, an
// eviction) raises `removals()` under the mutex, before the mutex is let go.
// A view whose copies were made at the current count holds nothing the cache
// has since dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::cache {

using Clock = std::chrono::steady_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

struct Entry {
    std::shared_ptr<const std::string> value;  // never null; immutable once stored
    TimePoint expires;

    // An entry has expired once its expiry time lies before `now`.
    bool expiredAt(TimePoint now) const noexcept { return expires < now; }
};

// `seconds` as a lifetime, saturating instead of overflowing.
std::chrono::nanoseconds ttlFromSeconds(std::int64_t seconds) noexcept;

class Cache {
public:
    static constexpr std::size_t evictionBatch = 500;
    static constexpr unsigned lookupsPerPromotion = 3;

    explicit Cache(std::int64_t maxSize, std::function<TimePoint()> clock = [] { return Clock::now(); });
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // The entry under `key`, expired or not.
    std::optional<Entry> get(std::string_view key);

    // The entry under `key` as get() finds it, with the removal count read
    // under the same lock: the entry is current as of that count.
    struct Counted {
        std::optional<Entry> entry;
        std::uint64_t removals = 0;
    };
    Counted getCounted(std::string_view key);
    // Counts as a lookup that finds `key` unexpired (for the recency order),
    // for a view that has served it from its copy; nothing when it is gone.
    void touch(std::string_view key);
    // How many entries have been removed or replaced so far; only ever grows.
    std::uint64_t removals() const noexcept { return removals_.load(std::memory_order_acquire); }
    // This cache among all made in the process: never reused, unlike an address.
    std::uint64_t serial() const noexcept { return serial_; }
    // Stores `value` under `key` until now + `ttl` (saturating), replacing any
    // entry under it.
    void set(std::string_view key, std::string value, std::chrono::nanoseconds ttl);
    void del(std::string_view key);

    // The cache's own clock, to test entries against.
    TimePoint now() const { return clock_(); }
    std::size_t size() const;
    std::int64_t maxSize() const noexcept { return maxSize_; }

private:
    struct Node {
        std::string key;
        std::size_t hash;
        std::shared_ptr<const std::string> value;
        TimePoint expires;
        unsigned lookups = 0;  // unexpired lookups since the last promotion
    };
    using Lru = std::list<Node>;  // front: most recently used

    // A key with its hash, computed once before locking; the table never
    // hashes (rehashing reads the stored hash).
    struct KeyRef {
        std::string_view bytes;
        std::size_t hash;
        bool operator==(const KeyRef& other) const noexcept { return bytes == other.bytes; }
    };
    struct KeyRefHash {
        std::size_t operator()(const KeyRef& key) const noexcept { return key.hash; }
    };
    static KeyRef keyRef(std::string_view key) noexcept { return {key, std::hash<std::string_view>{}(key)}; }

    // Moves the least recently used entries, except `keep`, into `evicted`.
    void evictLocked(Lru::iterator keep, Lru& evicted);
    // One more removal, under the mutex.
    void countRemovalLocked() noexcept { removals_.fetch_add(1, std::memory_order_release); }
    // The lookup of get(), under the mutex.
    std::optional<Entry> getLocked(const KeyRef& ref, TimePoint now);

    const std::int64_t maxSize_;
    const std::function<TimePoint()> clock_;
    const std::uint64_t serial_;
    mutable std::mutex mutex_;
    std::atomic<std::uint64_t> removals_{0};
    Lru lru_;
    // Keys view the key string of their node, which never moves.
    std::unordered_map<KeyRef, Lru::iterator, KeyRefHash> index_;
};

}  // namespace platform::cache
