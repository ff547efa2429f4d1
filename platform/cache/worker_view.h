#pragma once
// One worker's view of a shared Cache: the entries it has found, kept as its
// own copies and served without a lock, a shared counter or a shared
// reference count, with the same answers as the shared cache.
//
// Same answers: a copy carries the shared entry's value and expiry time, and
// is served only while the shared cache's removal count is the one the copy
// was made at. Any delete, replacing store or eviction in the shared cache
// raises that count, and the next lookup on every view then drops all its
// copies and asks the shared cache again. So once a removal has returned, no
// view serves what it removed (nor anything else: a removal anywhere costs
// every view one shared lookup per key it serves, which is rare next to the
// lookups it saves; an expired entry is removed once per lifetime). Expiry
// is the caller's to decide, as with the shared cache: an expired copy is
// returned like an expired shared entry, and deleting it in the shared cache
// drops the copies.
//
// A view counts the lookups it serves and passes every `touchEvery`-th on to
// the shared cache as one use, so that an entry in use by the workers keeps
// its place in the shared recency order.
//
// Used by one thread only; `ofThisThread` keeps one view per thread and
// shared cache.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/cache/cache.h"

namespace platform::cache {

class WorkerView {
public:
    static constexpr unsigned touchEvery = 64;

    struct Found {
        std::string_view value;  // lasts until the next call on this view
        TimePoint expires;
        bool expiredAt(TimePoint now) const noexcept { return expires < now; }
    };

    // `maxEntries` bounds the copies (at least 1); a view that reaches it
    // starts again empty.
    WorkerView(Cache& shared, std::size_t maxEntries);
    WorkerView(const WorkerView&) = delete;
    WorkerView& operator=(const WorkerView&) = delete;

    // What shared.get(key) would find, expired or not.
    std::optional<Found> get(std::string_view key);
    // The shared cache's clock.
    TimePoint now() const { return shared_.now(); }

    std::size_t copies() const noexcept { return copies_.size(); }
    // Lookups that went to the shared cache.
    std::size_t sharedLookups() const noexcept { return sharedLookups_; }

    // The calling thread's view of `shared`, made on first use; bounded like
    // the shared cache (at most 4096 copies). Views of caches that are gone
    // are never matched again (serial numbers are not reused) and are let go
    // as new ones are made.
    static WorkerView& ofThisThread(Cache& shared);

private:
    struct Copy {
        std::string value;
        TimePoint expires;
        unsigned served = 0;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    // Drops every copy when the shared cache has removed anything since they were made.
    void startOver(std::uint64_t removals);

    Cache& shared_;
    const std::size_t maxEntries_;
    std::uint64_t removals_;
    std::unordered_map<std::string, Copy, Hash, std::equal_to<>> copies_;
    std::string uncopied_;  // an entry found in the shared cache but not kept
    std::size_t sharedLookups_ = 0;
};

}  // namespace platform::cache
