#include "platform/cache/worker_view.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace platform::cache {

WorkerView::WorkerView(Cache& shared, std::size_t maxEntries)
    : shared_(shared), maxEntries_(std::max<std::size_t>(maxEntries, 1)), removals_(shared.removals()) {}

void WorkerView::startOver(std::uint64_t removals) {
    if (removals == removals_) return;
    copies_.clear();
    removals_ = removals;
}

std::optional<WorkerView::Found> WorkerView::get(std::string_view key) {
    startOver(shared_.removals());
    if (auto copy = copies_.find(key); copy != copies_.end()) {
        Copy& kept = copy->second;
        if (!(kept.expires < shared_.now()) && ++kept.served >= touchEvery) {
            kept.served = 0;
            shared_.touch(key);
        }
        return Found{kept.value, kept.expires};
    }
    ++sharedLookups_;
    auto counted = shared_.getCounted(key);
    // Something went between the check above and the shared lookup: the
    // copies are older than this entry.
    startOver(counted.removals);
    if (!counted.entry) return std::nullopt;
    const Entry& entry = *counted.entry;
    // An expired entry is not copied: the caller deletes it or looks again.
    if (entry.expiredAt(shared_.now())) {
        uncopied_ = *entry.value;
        return Found{uncopied_, entry.expires};
    }
    if (copies_.size() >= maxEntries_) copies_.clear();
    auto [at, inserted] = copies_.try_emplace(std::string(key), Copy{*entry.value, entry.expires, 0});
    return Found{at->second.value, at->second.expires};
}

WorkerView& WorkerView::ofThisThread(Cache& shared) {
    struct Held {
        std::uint64_t serial;
        std::unique_ptr<WorkerView> view;
    };
    constexpr std::size_t viewsKept = 4;
    constexpr std::size_t mostCopies = 4096;
    thread_local std::vector<Held> views;
    for (auto& held : views) {
        if (held.serial == shared.serial()) return *held.view;
    }
    // The oldest goes first: in a running process there is one shared cache.
    if (views.size() >= viewsKept) views.erase(views.begin());
    const std::size_t bound = shared.maxSize() <= 0 ? 1 : std::min<std::size_t>(shared.maxSize(), mostCopies);
    views.push_back(Held{shared.serial(), std::make_unique<WorkerView>(shared, bound)});
    return *views.back().view;
}

}  // namespace platform::cache
