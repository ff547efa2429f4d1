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

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::cache {

using Clock = std::chrono::steady_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

struct Entry {
    std::string value;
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
        std::string value;
        TimePoint expires;
        unsigned lookups = 0;  // unexpired lookups since the last promotion
    };
    using Lru = std::list<Node>;  // front: most recently used

    // Moves the least recently used entries, except `keep`, into `evicted`.
    void evictLocked(Lru::iterator keep, Lru& evicted);

    const std::int64_t maxSize_;
    const std::function<TimePoint()> clock_;
    mutable std::mutex mutex_;
    Lru lru_;
    // Keys view the key string of their node, which never moves.
    std::unordered_map<std::string_view, Lru::iterator> index_;
};

}  // namespace platform::cache
