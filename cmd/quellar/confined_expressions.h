#pragma once
// Confined expressions kept for the requests that ask the same again: a
// dashboard sends the same few expressions every refresh, and confining one
// (parse, rewrite, render, encode) is pure work on the request's text and
// the caller's restriction only.
//
// One cache per thread, used by that thread alone: a lookup takes no lock
// and touches no counter another thread writes. Each worker thread runs one
// io_context, so this is one cache per worker.

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/result.h"

namespace quellar {

class ConfinedExpressionCache {
public:
    struct Limits {
        std::size_t entries = 1024;
        std::size_t bytes = 4 * 1024 * 1024;
        // Restriction and expression text together; a longer pair is
        // confined every time rather than crowd out a dashboard's queries.
        std::size_t longestKey = 16 * 1024;
    };

    ConfinedExpressionCache() : ConfinedExpressionCache(Limits{}) {}
    explicit ConfinedExpressionCache(Limits limits) : limits_(limits) {}
    ConfinedExpressionCache(const ConfinedExpressionCache&) = delete;
    ConfinedExpressionCache& operator=(const ConfinedExpressionCache&) = delete;

    // What ExpressionAdjuster::Adjust(restriction, text) gives, percent-
    // encoded as a URL query's value (platform::url::appendEncodedComponent);
    // Adjust's failure when the text does not parse (failures are not kept:
    // each is confined again, with the same result). The text viewed lasts
    // until the next call on this cache.
    platform::Result<std::string_view> encoded(std::string_view restriction, std::string_view text);
    // The same for the text a form value (or query-string value) `raw`
    // decodes to, known to decode. Kept under the value as sent, so that a
    // hit decodes nothing: a dashboard sends its expressions spelt the same
    // every time. Decoded, on a miss, in room this cache keeps, not in a
    // string of the request's own.
    platform::Result<std::string_view> encodedFormValue(std::string_view restriction, std::string_view raw);

    std::size_t entries() const { return order_.size(); }
    // What the entries hold, counted with their bookkeeping.
    std::size_t bytes() const { return bytes_; }
    std::size_t hits() const { return hits_; }
    std::size_t misses() const { return misses_; }

    // The calling thread's cache.
    static ConfinedExpressionCache& ofThisThread();

private:
    struct Entry {
        std::string restriction;
        std::string text;
        bool formEncoded;  // `text` is a form value as sent, not the expression itself
        std::string encoded;
    };
    // Views of an entry's own strings, or of a request's for a lookup. Both
    // parts are compared whole: one tenant's entry never answers another's
    // restriction, whatever the texts.
    struct Key {
        std::string_view restriction;
        std::string_view text;
        bool formEncoded = false;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    using Order = std::list<Entry>;  // most recently used first

    static std::size_t cost(const Entry& entry);
    // The index's key of an entry: whatever goes into the index comes out
    // under the same key, flag included.
    static Key keyOf(const Entry& entry) { return Key{entry.restriction, entry.text, entry.formEncoded}; }
    // The entry kept for `key`, made the most recently used; nothing on a miss.
    std::optional<std::string_view> find(const Key& key);
    // `expression` confined, and kept under `key` when the bounds allow.
    platform::Result<std::string_view> confineAndKeep(const Key& key, std::string_view expression);
    void evictBeyond();

    Limits limits_;
    Order order_;
    std::unordered_map<Key, Order::iterator, KeyHash> index_;
    std::string scratch_;   // the last result not kept
    std::string decoding_;  // encodedFormValue's decoded text, kept while small
    std::size_t bytes_ = 0;
    std::size_t hits_ = 0;
    std::size_t misses_ = 0;
};

}  // namespace quellar
