#pragma once
// Query strings and form-encoded bodies taken apart without copying: each
// parameter is a view of its key and value as sent, still encoded, and is
// decoded only where it is used. Parsing is bounded, so that what a caller
// sends costs a fixed, small amount however many parameters it holds.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

// One parameter as it stands in the text: key and value still encoded
// ("+" for a blank, "%XX" for a byte), both known to decode.
struct RawParam {
    std::string_view key;
    std::string_view value;

    friend bool operator==(const RawParam&, const RawParam&) = default;
};

// How much the parameters of one request may hold, over all the texts
// parsed under one tally.
struct ParamBounds {
    std::size_t maxParams;        // segments, whether or not they decode
    std::size_t maxDecodedBytes;  // keys and values of the kept parameters, decoded
};

// What the texts parsed so far held.
struct ParamTally {
    std::size_t params = 0;
    std::size_t decodedBytes = 0;
};

enum class ParamsParsed { ok, tooMany, tooLarge };

// Splits `raw` as parseQuery does (at "&" and ";", empty segments skipped,
// each at its first "="; a segment that does not decode is dropped) and
// appends the views to `out`. Every non-empty segment counts towards
// maxParams and the decoded size of every kept one towards
// maxDecodedBytes; parsing stops as soon as either is passed, and `out`
// then holds only a part of the text.
ParamsParsed parseParamViews(std::string_view raw, const ParamBounds& bounds, ParamTally& tally,
                             std::vector<RawParam>& out);

// The decoded text of a raw key or value that is known to decode.
std::string formDecoded(std::string_view raw);

// Whether `raw` decodes to exactly `text`.
bool formDecodesTo(std::string_view raw, std::string_view text);

// Orders two raw texts by the bytes they decode to: < 0, 0 or > 0.
int compareFormDecoded(std::string_view a, std::string_view b);

// The length and the text of the canonical encoding (encodeQuery's) of
// what `raw` decodes to.
std::size_t reencodedLength(std::string_view raw);
void appendReencoded(std::string& out, std::string_view raw);

// The first value, still encoded, of the parameter whose key decodes to `key`.
std::optional<std::string_view> firstRawValue(const std::vector<RawParam>& params, std::string_view key);

}  // namespace platform::url
