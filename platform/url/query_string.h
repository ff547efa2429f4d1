#pragma once
// Query strings and form-encoded bodies: taking them apart into parameters
// and writing parameters back in one canonical form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::url {

struct Param {
    std::string key;
    std::string value;

    friend bool operator==(const Param&, const Param&) = default;
};

// Splits at every "&" and ";" (empty segments skipped), then each segment at
// its first "=". Key and value are decoded ("+" is a blank, "%XX" a byte); a
// segment that does not decode is dropped. Repeated keys keep their order.
std::vector<Param> parseQuery(std::string_view raw);

// The first value of `key`, if any.
std::optional<std::string_view> firstValue(const std::vector<Param>& params, std::string_view key);

// Keys in ascending byte order (the values of one key keep their order),
// "key=value" pairs joined by "&"; letters, digits and "-_.~" as they are, a
// blank as "+", every other byte as "%XX" with upper-case hex digits.
std::string encodeQuery(std::vector<Param> params);

// The same, appended to `out` (a URL up to its "?"); the parameters are put
// in that order in place. The caller reserves the room (encodedQueryLength),
// so that the text is measured once.
void appendEncodedQuery(std::string& out, std::vector<Param>& params);

// One byte as encodeQuery writes it, and the length of that.
void appendEncodedByte(std::string& out, unsigned char byte);
std::size_t encodedByteLength(unsigned char byte);

// The length encodeQuery's text for `params` has, for reserving room ahead.
std::size_t encodedQueryLength(const std::vector<Param>& params);

// One value as encodeQuery writes it, appended to `out`; and its length.
void appendEncodedComponent(std::string& out, std::string_view text);
std::size_t encodedComponentLength(std::string_view text);

}  // namespace platform::url
