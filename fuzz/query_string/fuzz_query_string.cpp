// Fuzzes query strings and form bodies. Properties, beyond no crash, leak or
// undefined behaviour:
//  - encoding the parameters and parsing the result gives them back, keys in
//    ascending byte order and the values of one key in their order;
//  - encoding is canonical: parse and encode again changes nothing;
//  - firstValue answers the first value of every key;
//  - the views parser keeps the same parameters, which decode, compare and
//    re-encode as the copies do.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/param_views.h"
#include "platform/url/query_string.h"

namespace {

namespace pu = platform::url;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view got) {
    std::fprintf(stderr, "%s\n  input: %.*s\n  got:   %.*s\n", what, static_cast<int>(input.size()), input.data(),
                 static_cast<int>(got.size()), got.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::vector<pu::Param> params = pu::parseQuery(raw);
    for (const auto& p : params) {
        auto first = pu::firstValue(params, p.key);
        if (!first) fail("a parsed key has no first value", raw, p.key);
        auto it = std::find_if(params.begin(), params.end(), [&](const pu::Param& q) { return q.key == p.key; });
        if (*first != it->value) fail("firstValue is not the first value", raw, *first);
    }
    const std::string encoded = pu::encodeQuery(params);
    std::vector<pu::Param> sorted = params;
    std::stable_sort(sorted.begin(), sorted.end(), [](const pu::Param& a, const pu::Param& b) { return a.key < b.key; });
    // An empty key and value encode as "=", which parses back as one parameter.
    if (pu::parseQuery(encoded) != sorted) fail("encoded parameters do not parse back", raw, encoded);
    if (pu::encodeQuery(pu::parseQuery(encoded)) != encoded) fail("encoding is not canonical", raw, encoded);

    pu::ParamTally tally;
    std::vector<pu::RawParam> views;
    if (pu::parseParamViews(raw, {size + 1, size + 1}, tally, views) != pu::ParamsParsed::ok) {
        fail("the views parser refused a text within its bounds", raw, "");
    }
    if (views.size() != params.size()) fail("the views parser kept other parameters", raw, "");
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (pu::formDecoded(views[i].key) != params[i].key || pu::formDecoded(views[i].value) != params[i].value) {
            fail("a view does not decode to the parameter", raw, views[i].key);
        }
        if (!pu::formDecodesTo(views[i].key, params[i].key)) fail("formDecodesTo misses the key", raw, params[i].key);
        std::string reencoded;
        pu::appendReencoded(reencoded, views[i].value);
        if (reencoded.size() != pu::reencodedLength(views[i].value)) fail("re-encoded length differs", raw, reencoded);
        if (i > 0) {
            const int got = pu::compareFormDecoded(views[i - 1].key, views[i].key);
            const int want = params[i - 1].key.compare(params[i].key);
            if ((got < 0) != (want < 0) || (got == 0) != (want == 0)) fail("compareFormDecoded orders otherwise", raw, "");
        }
    }
    return 0;
}
