/*
 * Holds the view parser to the copying one: parseParamViews leaves keys and values encoded, and
 * passing them through formDecoded must give the list parseQuery returns for the same text. Since
 * parseQuery and encodeQuery are the reference, a rule changed alike on both sides goes unnoticed
 * by those comparisons. Literal expectations cover the bounds, whose ParamTally carries over from
 * one text to the next, and matching keys by decoded bytes.
 */
#include "platform/url/param_views.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/url/query_string.h"

namespace platform::url {
namespace {

constexpr ParamBounds kLoose{.maxParams = 1000, .maxDecodedBytes = 1 << 20};

// Records a refusal without stopping, since a fatal gtest assertion needs a void function, and
// still returns whatever was kept. The tally starts afresh on every call.
std::vector<RawParam> views(std::string_view raw, ParamBounds bounds = kLoose) {
    ParamTally tally;
    std::vector<RawParam> out;
    EXPECT_EQ(parseParamViews(raw, bounds, tally, out), ParamsParsed::ok) << raw;
    return out;
}

// The views decode to what the copying parser gives, for every kind of text it takes.
TEST(ParamViews, DecodeToWhatParseQueryGives) {
    const std::string_view texts[] = {
        "",        "&;&&;",       "a=1;b=2&c=3", "flag&x=", "q=a=b==c", "=v", "q=sum+by+(job)",
        "k%3D=%7Bjob%3d%22a%22%7d", "q=a%2Bb",  "v=%00%FF", "a=1&q=%zz&b=2",   "%g1=x&b=2",
        "a=%4&b=%", "a%2;b=1",     "q=1&x=0&q=2;q=3",
    };
    for (auto text : texts) {
        std::vector<Param> decoded;
        for (const auto& v : views(text)) decoded.push_back(Param{formDecoded(v.key), formDecoded(v.value)});
        EXPECT_EQ(decoded, parseQuery(text)) << text;
    }
}

// The same over texts made of the bytes that matter to the split and the
// escapes, and the tally counts what the views decode to.
TEST(ParamViews, DecodeToWhatParseQueryGivesForAnyMixOfSeparatorsAndEscapes) {
    // Hex digits in both cases sit beside g and z, so the texts hold good escapes such as %2f and
    // bad ones such as %gz.
    const std::string_view alphabet = "a=&;%+2fFgz";
    std::uint32_t state = 12345;
    const auto next = [&state] {
        // Unsigned arithmetic wraps modulo 2^32 by definition. The low bits of such a generator
        // repeat quickly, so the upper 16 are used; the fixed seed gives the same texts on every
        // run.
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const std::size_t length = next() % 16;
        for (std::size_t i = 0; i < length; ++i) text.push_back(alphabet[next() % alphabet.size()]);
        ParamTally tally;
        std::vector<RawParam> out;
        ASSERT_EQ(parseParamViews(text, kLoose, tally, out), ParamsParsed::ok) << text;
        std::vector<Param> decoded;
        std::size_t bytes = 0;
        for (const auto& v : out) {
            decoded.push_back(Param{formDecoded(v.key), formDecoded(v.value)});
            // Sums kept pairs only, so a segment dropped for a bad escape must add nothing to the
            // tally: a=%g counts 0, while %2f=a counts 2.
            bytes += decoded.back().key.size() + decoded.back().value.size();
        }
        ASSERT_EQ(decoded, parseQuery(text)) << text;
        ASSERT_EQ(tally.decodedBytes, bytes) << text;
    }
}

// Both limits are inclusive, and the parameter that crosses one is not kept while earlier ones
// stay: ab=cd&ef reaches 4 and then 6 bytes against 5, leaving one. In a&%zz&b&c the dropped
// segment takes up a place, so c is the fourth and only a and b remain.
TEST(ParamViews, StopAtTheBoundsWithTheTallyOfEveryText) {
    struct Case {
        const char* name;
        std::vector<std::string_view> texts;
        ParamBounds bounds;
        ParamsParsed want;
        std::size_t kept;
    } cases[] = {
        {"at the count", {"a&b&c"}, {.maxParams = 3, .maxDecodedBytes = 100}, ParamsParsed::ok, 3},
        {"past the count", {"a&b&c&d"}, {.maxParams = 3, .maxDecodedBytes = 100}, ParamsParsed::tooMany, 3},
        {"the count spans texts", {"a&b", "c&d"}, {.maxParams = 3, .maxDecodedBytes = 100}, ParamsParsed::tooMany, 3},
        {"empty segments are free", {"&&a&&b&&;;c&&"}, {.maxParams = 3, .maxDecodedBytes = 100}, ParamsParsed::ok, 3},
        {"dropped segments count", {"a&%zz&b&c"}, {.maxParams = 3, .maxDecodedBytes = 100}, ParamsParsed::tooMany, 2},
        {"size at the bound", {"ab=cd&e"}, {.maxParams = 10, .maxDecodedBytes = 5}, ParamsParsed::ok, 2},
        {"size past the bound", {"ab=cd&ef"}, {.maxParams = 10, .maxDecodedBytes = 5}, ParamsParsed::tooLarge, 1},
        {"size is decoded", {"%61%62=%63%64&e"}, {.maxParams = 10, .maxDecodedBytes = 5}, ParamsParsed::ok, 2},
        {"size spans texts", {"ab=cd", "ef"}, {.maxParams = 10, .maxDecodedBytes = 5}, ParamsParsed::tooLarge, 1},
    };
    for (const auto& c : cases) {
        ParamTally tally;
        std::vector<RawParam> out;
        ParamsParsed got = ParamsParsed::ok;
        for (auto text : c.texts) {
            // Later texts are skipped after a refusal, so a following ok cannot overwrite it.
            if (got == ParamsParsed::ok) got = parseParamViews(text, c.bounds, tally, out);
        }
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_EQ(out.size(), c.kept) << c.name;
    }
}

TEST(ParamViews, CompareAndLookUpByDecodedBytes) {
    EXPECT_TRUE(formDecodesTo("query", "query"));
    EXPECT_TRUE(formDecodesTo("q%75ery", "query"));
    EXPECT_TRUE(formDecodesTo("a+b", "a b"));
    EXPECT_FALSE(formDecodesTo("a+b", "a+b"));
    EXPECT_FALSE(formDecodesTo("quer", "query"));
    EXPECT_FALSE(formDecodesTo("query%20", "query"));
    EXPECT_FALSE(formDecodesTo("Query", "query"));

    EXPECT_EQ(compareFormDecoded("a", "a"), 0);
    EXPECT_EQ(compareFormDecoded("%61", "a"), 0);
    EXPECT_LT(compareFormDecoded("a", "ab"), 0);
    EXPECT_GT(compareFormDecoded("b", "%61b"), 0);
    EXPECT_LT(compareFormDecoded("+", "%21"), 0);  // a blank sorts before "!"
    EXPECT_GT(compareFormDecoded("%FF", "z"), 0);  // bytes compare unsigned

    // The middle pair matches only once %75 is read as u; a lookup on the raw keys would return
    // "second".
    const auto params = views("x=0&q%75ery=first&query=second");
    EXPECT_EQ(firstRawValue(params, "query"), "first");
    EXPECT_EQ(firstRawValue(params, "x"), "0");
    EXPECT_EQ(firstRawValue(params, "y"), std::nullopt);
}

TEST(ParamViews, ReencodeAsEncodeQueryWrites) {
    const std::string_view raws[] = {"", "abc", "a+b", "%7Bjob%3d%22a%22%7D", "%00%ff~-._", "sum(rate(x[5m]))"};
    for (auto raw : raws) {
        const std::string decoded = formDecoded(raw);
        // Cuts off the leading "k=" to leave the encoded value. For an empty value the string is
        // just those two characters, where substr(2) is still valid and gives an empty string.
        const std::string want = encodeQuery({Param{"k", decoded}}).substr(2);
        std::string got;
        appendReencoded(got, raw);
        EXPECT_EQ(got, want) << raw;
        EXPECT_EQ(reencodedLength(raw), want.size()) << raw;
    }
}

}  // namespace
}  // namespace platform::url
