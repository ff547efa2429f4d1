#pragma once
// The table from a key's name (a tenant) to its state, in the lines and
// budgets that every worker shares.
//
// Its hash is a type of its own rather than std::hash<std::string_view>:
// libstdc++ deems that one slow, and then searches a table of up to 20
// entries by comparing the name with each entry's in turn, so that with a
// handful of tenants every lookup walked their nodes, cache lines that the
// other workers keep writing next to. With a hash of its own the table
// hashes at any size. Its call is not noexcept on purpose: the table then
// keeps each node's hash and compares names only where the hashes match.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace platform::budget {

struct KeyNameHash {
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

// `Key` holds the name the table's key views.
template <typename Key>
using KeyTable = std::unordered_map<std::string_view, std::unique_ptr<Key>, KeyNameHash>;

}  // namespace platform::budget
