/*
 * Turns a restriction and an expression into the confined, percent-encoded text, and remembers
 * results in least-recently-used order. Both entry points build a key and try find; a miss goes to
 * confineAndKeep, which adjusts, encodes and stores. The list owns the strings, while the index
 * holds views into them and iterators to its nodes, so the two must change together.
 */
#include "cmd/quellar/confined_expressions.h"

#include <functional>
#include <utility>

#include "cmd/quellar/adjust.h"
#include "platform/strconv/percent.h"
#include "platform/url/query_string.h"

namespace quellar {

namespace {

// A list node, a map node and its bucket, and three string headers.
constexpr std::size_t kEntryOverhead = 192;

}  // namespace

// The shifts make the mix depend on which part is which, so swapping restriction and text normally
// gives another hash. Collisions cost only time, since Key equality decides.
std::size_t ConfinedExpressionCache::KeyHash::operator()(const Key& key) const noexcept {
    const std::size_t r = std::hash<std::string_view>{}(key.restriction);
    const std::size_t t = std::hash<std::string_view>{}(key.text) ^ static_cast<std::size_t>(key.formEncoded);
    return r ^ (t + 0x9e3779b97f4a7c15ULL + (r << 6) + (r >> 2));
}

// Must agree with entryCost in confineAndKeep, or bytes_ drifts as entries leave. Sizes 5, 20 and
// 30 cost 192 + 55 = 247.
std::size_t ConfinedExpressionCache::cost(const Entry& entry) {
    return kEntryOverhead + entry.restriction.size() + entry.text.size() + entry.encoded.size();
}

std::optional<std::string_view> ConfinedExpressionCache::find(const Key& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    ++hits_;
    // Splicing relinks the node without copying it, so the index's iterator and views stay valid.
    order_.splice(order_.begin(), order_, found->second);
    return std::string_view(found->second->encoded);
}

platform::Result<std::string_view> ConfinedExpressionCache::confineAndKeep(const Key& key,
                                                                            std::string_view expression) {
    ++misses_;
    auto confined = ExpressionAdjuster{}.Adjust(key.restriction, expression);
    if (!confined) return confined.failure();
    std::string encodedText;
    encodedText.reserve(platform::url::encodedComponentLength(confined.value()));
    platform::url::appendEncodedComponent(encodedText, confined.value());
    const std::size_t entryCost = kEntryOverhead + key.restriction.size() + key.text.size() + encodedText.size();
    // Limits are inclusive: a key of exactly longestKey bytes is still kept.
    if (limits_.entries == 0 || key.restriction.size() + key.text.size() > limits_.longestKey ||
        entryCost > limits_.bytes) {
        // Confined every time; the last such result is kept only for the view.
        scratch_ = std::move(encodedText);
        return std::string_view(scratch_);
    }
    order_.push_front(Entry{std::string(key.restriction), std::string(key.text), key.formEncoded, std::move(encodedText)});
    bytes_ += entryCost;
    // The key is taken from the stored entry, not from the caller's key, whose views may die with
    // the request.
    index_.emplace(keyOf(order_.front()), order_.begin());
    // The new entry fits the bounds alone, so only older ones go.
    evictBeyond();
    return std::string_view(order_.front().encoded);
}

platform::Result<std::string_view> ConfinedExpressionCache::encoded(std::string_view restriction,
                                                                     std::string_view text) {
    const Key key{restriction, text};
    if (auto hit = find(key)) return *hit;
    return confineAndKeep(key, text);
}

platform::Result<std::string_view> ConfinedExpressionCache::encodedFormValue(std::string_view restriction,
                                                                             std::string_view raw) {
    // A value without escapes is its own text, and shares its entry.
    if (raw.find_first_of("%+") == std::string_view::npos) return encoded(restriction, raw);
    // The flag keeps a raw "a%2Bb" apart from an expression literally spelt that way.
    const Key key{restriction, raw, true};
    if (auto hit = find(key)) return *hit;
    decoding_.clear();
    if (!platform::strconv::appendPercentDecoded(decoding_, raw, platform::strconv::Plus::blank)) decoding_.clear();
    // What comes back views an entry or scratch_, never the decoded text.
    auto result = confineAndKeep(key, decoding_);
    // One huge value would otherwise pin its buffer for the thread's lifetime.
    if (decoding_.capacity() > limits_.longestKey) decoding_ = std::string();
    return result;
}

void ConfinedExpressionCache::evictBeyond() {
    while (order_.size() > limits_.entries || bytes_ > limits_.bytes) {
        const Entry& last = order_.back();
        // Erase before pop_back: the index key views strings that the node owns.
        index_.erase(keyOf(last));
        bytes_ -= cost(last);
        order_.pop_back();
    }
}

ConfinedExpressionCache& ConfinedExpressionCache::ofThisThread() {
    thread_local ConfinedExpressionCache cache;
    return cache;
}

}  // namespace quellar
