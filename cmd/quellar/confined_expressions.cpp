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

std::size_t ConfinedExpressionCache::KeyHash::operator()(const Key& key) const noexcept {
    const std::size_t r = std::hash<std::string_view>{}(key.restriction);
    const std::size_t t = std::hash<std::string_view>{}(key.text);
    return r ^ (t + 0x9e3779b97f4a7c15ULL + (r << 6) + (r >> 2));
}

std::size_t ConfinedExpressionCache::cost(const Entry& entry) {
    return kEntryOverhead + entry.restriction.size() + entry.text.size() + entry.encoded.size();
}

platform::Result<std::string_view> ConfinedExpressionCache::encoded(std::string_view restriction,
                                                                     std::string_view text) {
    if (auto found = index_.find(Key{restriction, text}); found != index_.end()) {
        ++hits_;
        order_.splice(order_.begin(), order_, found->second);
        return std::string_view(found->second->encoded);
    }
    ++misses_;
    auto confined = ExpressionAdjuster{}.Adjust(restriction, text);
    if (!confined) return confined.failure();
    std::string encodedText;
    encodedText.reserve(platform::url::encodedComponentLength(confined.value()));
    platform::url::appendEncodedComponent(encodedText, confined.value());
    const std::size_t entryCost = kEntryOverhead + restriction.size() + text.size() + encodedText.size();
    if (limits_.entries == 0 || restriction.size() + text.size() > limits_.longestKey || entryCost > limits_.bytes) {
        // Confined every time; the last such result is kept only for the view.
        scratch_ = std::move(encodedText);
        return std::string_view(scratch_);
    }
    order_.push_front(Entry{std::string(restriction), std::string(text), std::move(encodedText)});
    bytes_ += entryCost;
    index_.emplace(Key{order_.front().restriction, order_.front().text}, order_.begin());
    // The new entry fits the bounds alone, so only older ones go.
    evictBeyond();
    return std::string_view(order_.front().encoded);
}

platform::Result<std::string_view> ConfinedExpressionCache::encodedFormValue(std::string_view restriction,
                                                                             std::string_view raw) {
    if (raw.find_first_of("%+") == std::string_view::npos) return encoded(restriction, raw);
    decoding_.clear();
    if (!platform::strconv::appendPercentDecoded(decoding_, raw, platform::strconv::Plus::blank)) decoding_.clear();
    // What comes back views an entry or scratch_, never the decoded text.
    auto result = encoded(restriction, decoding_);
    if (decoding_.capacity() > limits_.longestKey) decoding_ = std::string();
    return result;
}

void ConfinedExpressionCache::evictBeyond() {
    while (order_.size() > limits_.entries || bytes_ > limits_.bytes) {
        const Entry& last = order_.back();
        index_.erase(Key{last.restriction, last.text});
        bytes_ -= cost(last);
        order_.pop_back();
    }
}

ConfinedExpressionCache& ConfinedExpressionCache::ofThisThread() {
    thread_local ConfinedExpressionCache cache;
    return cache;
}

}  // namespace quellar
