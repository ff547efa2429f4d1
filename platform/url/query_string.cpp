/*
 * Converts between query text and Param lists. Going back to text, a list is sorted by key and
 * each byte is written through appendEncodedByte. The length functions follow the same byte rules,
 * so a caller can measure, reserve and then append without the string growing.
 */
#include "platform/url/query_string.h"

#include <algorithm>

#include "platform/strconv/percent.h"

namespace platform::url {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

void encodeComponent(std::string_view text, std::string& out) {
    for (char ch : text) appendEncodedByte(out, static_cast<unsigned char>(ch));
}

std::size_t encodedLength(std::string_view text) {
    std::size_t length = 0;
    for (char ch : text) length += encodedByteLength(static_cast<unsigned char>(ch));
    return length;
}

// Stable, by key. The few parameters of a usual request are sorted in place;
// std::stable_sort would take a heap buffer for them each time.
void sortByKey(std::vector<Param>& params) {
    constexpr std::size_t kSortedInPlace = 16;
    auto byKey = [](const Param& a, const Param& b) { return a.key < b.key; };
    if (params.size() > kSortedInPlace) {
        std::stable_sort(params.begin(), params.end(), byKey);
        return;
    }
    // Everything before `it` is already sorted. upper_bound finds the first larger key there and
    // rotate moves the element in front of it; equal keys are passed over, which keeps the sort
    // stable.
    for (auto it = params.begin(); it != params.end(); ++it) {
        std::rotate(std::upper_bound(params.begin(), it, *it, byKey), it, it + 1);
    }
}

}  // namespace

void appendEncodedByte(std::string& out, unsigned char byte) {
    if (isUnreserved(byte)) {
        out.push_back(static_cast<char>(byte));
    } else if (byte == ' ') {
        out.push_back('+');
    } else {
        platform::strconv::appendPercentEscape(out, byte);
    }
}

// Must agree with appendEncodedByte, or the room reserved from it no longer fits the text.
std::size_t encodedByteLength(unsigned char byte) { return isUnreserved(byte) || byte == ' ' ? 1 : 3; }

std::vector<Param> parseQuery(std::string_view raw) {
    std::vector<Param> params;
    while (!raw.empty()) {
        auto end = raw.find_first_of("&;");
        std::string_view segment = raw.substr(0, end);
        // Cut before the empty-segment test, so that "a&&b" moves past the second "&" instead of
        // looping on it.
        raw = end == std::string_view::npos ? std::string_view{} : raw.substr(end + 1);
        if (segment.empty()) continue;

        auto eq = segment.find('=');
        std::string_view key = segment.substr(0, eq);
        // "a" and "a=" both give an empty value; "a=b=c" gives "b=c".
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : segment.substr(eq + 1);
        Param param;
        constexpr auto plus = platform::strconv::Plus::blank;
        if (!platform::strconv::appendPercentDecoded(param.key, key, plus) ||
            !platform::strconv::appendPercentDecoded(param.value, value, plus)) {
            continue;
        }
        params.push_back(std::move(param));
    }
    return params;
}

std::optional<std::string_view> firstValue(const std::vector<Param>& params, std::string_view key) {
    for (const auto& param : params) {
        // The view points into `params` and is good only while that string stays unchanged and in
        // place.
        if (param.key == key) return std::string_view(param.value);
    }
    return std::nullopt;
}

std::size_t encodedQueryLength(const std::vector<Param>& params) {
    std::size_t length = 0;
    // The 2 counts "=" and a following "&"; the last pair has no "&", hence the 1 taken off below.
    // For a=1 and b="x y" that is 4 + 6 - 1 = 9, the length of "a=1&b=x+y".
    for (const auto& param : params) length += encodedLength(param.key) + encodedLength(param.value) + 2;
    return length == 0 ? 0 : length - 1;
}

void appendEncodedQuery(std::string& out, std::vector<Param>& params) {
    sortByKey(params);
    bool first = true;
    for (const auto& param : params) {
        if (!first) out.push_back('&');
        first = false;
        encodeComponent(param.key, out);
        out.push_back('=');
        encodeComponent(param.value, out);
    }
}

void appendEncodedComponent(std::string& out, std::string_view text) { encodeComponent(text, out); }

std::size_t encodedComponentLength(std::string_view text) { return encodedLength(text); }

std::string encodeQuery(std::vector<Param> params) {
    std::string out;
    out.reserve(encodedQueryLength(params));
    appendEncodedQuery(out, params);
    return out;
}

}  // namespace platform::url
