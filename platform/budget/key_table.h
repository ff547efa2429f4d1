#pragma once
// The table from a key's name (a tenant) to its state, in the lines and
// budgets that every worker shares; used under its owner's mutex.
//
// A key nothing holds any more stays in the table for its next use, so
// that a tenant with a few exchanges at a time does not make its state
// anew, and rewrite the table both workers read, whenever its count passes
// through zero; what it keeps of its history (when it last had a turn)
// holds for its next use too. Unused keys are let go of together once the
// table holds more than kKeptUnused keys and more than twice the keys in
// use when that last happened: however many tenants come and go, it holds
// at most about twice the peak in use. A key let go of comes back new.
//
// Its hash is a type of its own rather than std::hash<std::string_view>:
// libstdc++ deems that one slow, and then searches a table of up to 20
// entries by comparing the name with each entry's in turn. With a hash of
// its own the table hashes at any size. Its call is not noexcept on
// purpose: the table then keeps each node's hash and compares names only
// where the hashes match.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::budget {

struct KeyNameHash {
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// What every key of a table has: its name, which the table's index views,
// and whether anything holds it.
struct KeyEntry {
    std::string name;
    bool inUse = false;
};

// `Key` derives from KeyEntry.
template <typename Key>
class KeyTable {
public:
    static constexpr std::size_t kKeptUnused = 256;

    // The key of `name`, in use or not; null when there is none.
    Key* find(std::string_view name) {
        auto found = index_.find(name);
        return found == index_.end() ? nullptr : found->second.get();
    }
    const Key* find(std::string_view name) const {
        auto found = index_.find(name);
        return found == index_.end() ? nullptr : found->second.get();
    }
    // The key of `name`, made when there is none; in use from now on.
    Key& use(std::string_view name) {
        Key* key = find(name);
        if (key == nullptr) {
            auto made = std::make_unique<Key>();
            made->name.assign(name);
            key = made.get();
            index_.emplace(std::string_view(key->name), std::move(made));
        }
        use(*key);
        return *key;
    }
    void use(Key& key) {
        if (key.inUse) return;
        key.inUse = true;
        ++inUse_;
    }
    // Nothing holds `key` any more: it stays for its next use, until the
    // unused keys go together.
    void release(Key& key) {
        if (!key.inUse) return;
        key.inUse = false;
        --inUse_;
        if (index_.size() <= pruneAt_) return;
        std::erase_if(index_, [](const auto& entry) { return !entry.second->inUse; });
        pruneAt_ = std::max(kKeptUnused, 2 * index_.size());
    }

    // Keys in use; keys held, in use or kept.
    std::size_t inUse() const { return inUse_; }
    std::size_t size() const { return index_.size(); }

private:
    std::unordered_map<std::string_view, std::unique_ptr<Key>, KeyNameHash> index_;
    std::size_t inUse_ = 0;
    std::size_t pruneAt_ = kKeptUnused;
};

}  // namespace platform::budget
