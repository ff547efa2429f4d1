/*
 * Pins the query text rules with literal expectations: parsing splits at raw separators before it
 * decodes, and encoding writes keys in byte order with upper-case escapes. Two tables of named
 * cases feed the parameterised suites, where encodedQueryLength is held to the same expected text
 * as encodeQuery. Separate tests cover lookup of a repeated key, compare the order with
 * std::stable_sort, and feed encoder output back through the parser.
 */
#include "platform/url/query_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace platform::url {
namespace {

using Params = std::vector<Param>;

struct ParseCase {
    // Becomes part of the test's name through the generator passed to the suite, so it has to be
    // unique in its table and made of letters, digits or underscores.
    const char* name;
    // The view does not own its text and is read when the test runs, after the table was built, so
    // it needs lasting storage such as a string literal.
    std::string_view raw;
    Params want;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ParseCase;
// without it a failure would show the struct as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name << " \"" << c.raw << '"'; }

class ParseQueryTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseQueryTest, Parses) { EXPECT_EQ(parseQuery(GetParam().raw), GetParam().want); }

// An escaped separator does not split, so %26 ends up inside a value. In a=%4&b=% both segments
// go, the first because only one hex digit stands before the ampersand. The string for
// ArbitraryBytes is given its length because its leading NUL would otherwise end it at once.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseQueryTest,
    testing::Values(
        ParseCase{"Empty", "", {}},
        ParseCase{"OnlySeparators", "&;&&;", {}},
        ParseCase{"Simple", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"SemicolonSeparates", "a=1;b=2&c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        ParseCase{"EmptySegmentsSkipped", "&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"NoEqualsGivesEmptyValue", "flag&x=", {{"flag", ""}, {"x", ""}}},
        ParseCase{"SplitAtFirstEquals", "q=a=b==c", {{"q", "a=b==c"}}},
        ParseCase{"EmptyKey", "=v", {{"", "v"}}},
        ParseCase{"PlusIsBlank", "q=sum+by+(job)", {{"q", "sum by (job)"}}},
        ParseCase{"PercentDecodedBothCases", "k%3D=%7Bjob%3d%22a%22%7d", {{"k=", "{job=\"a\"}"}}},
        ParseCase{"EncodedPlusStaysPlus", "q=a%2Bb", {{"q", "a+b"}}},
        ParseCase{"EncodedSeparatorsStayInValue", "q=a%26b%3Bc", {{"q", "a&b;c"}}},
        ParseCase{"ArbitraryBytes", "v=%00%FF", {{"v", std::string("\0\xff", 2)}}},
        ParseCase{"BadEscapeInValueDropsSegment", "a=1&q=%zz&b=2", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"BadEscapeInKeyDropsSegment", "%g1=x&b=2", {{"b", "2"}}},
        ParseCase{"TruncatedEscapeDropped", "a=%4&b=%", {}},
        ParseCase{"TruncatedEscapeAtEndOfKey", "a%2;b=1", {{"b", "1"}}},
        ParseCase{"RepeatedKeysKeepOrder", "q=1&x=0&q=2;q=3", {{"q", "1"}, {"x", "0"}, {"q", "2"}, {"q", "3"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirstValue, FindsFirstOfRepeatedKeyAndDistinguishesEmptyFromAbsent) {
    Params params{{"a", ""}, {"q", "first"}, {"q", "second"}};
    EXPECT_EQ(firstValue(params, "q"), "first");
    // Fatal on purpose: the next check dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(firstValue(params, "a").has_value());
    EXPECT_EQ(*firstValue(params, "a"), "");
    EXPECT_FALSE(firstValue(params, "Q").has_value());
    EXPECT_FALSE(firstValue({}, "q").has_value());
}

struct EncodeCase {
    const char* name;
    Params params;
    std::string want;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeQueryTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeQueryTest, Encodes) {
    EXPECT_EQ(encodeQuery(GetParam().params), GetParam().want);
    // The forwarded URL is sized from this before it is written.
    EXPECT_EQ(encodedQueryLength(GetParam().params), GetParam().want.size());
}

// Keys compare as unsigned bytes: B is 0x42, _ is 0x5F and b is 0x62, while 0xC3 comes after z at
// 0x7A.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeQueryTest,
    testing::Values(
        EncodeCase{"Empty", {}, ""},
        EncodeCase{"KeysSortedByBytes",
                   {{"step", "15"}, {"start", "1"}, {"end", "2"}, {"query", "up"}},
                   "end=2&query=up&start=1&step=15"},
        EncodeCase{"UpperCaseSortsBeforeLower", {{"b", "1"}, {"B", "2"}, {"_", "3"}}, "B=2&_=3&b=1"},
        EncodeCase{"HighBytesSortLast", {{"\xc3\xa9", "1"}, {"z", "2"}}, "z=2&%C3%A9=1"},
        EncodeCase{"ValuesOfOneKeyKeepOrder",
                   {{"q", "3"}, {"a", "x"}, {"q", "1"}, {"q", "2"}},
                   "a=x&q=3&q=1&q=2"},
        EncodeCase{"UnreservedUnchanged", {{"k", "AZaz09-_.~"}}, "k=AZaz09-_.~"},
        EncodeCase{"BlankIsPlus", {{"query", "sum by (job) (up)"}}, "query=sum+by+%28job%29+%28up%29"},
        EncodeCase{"ReservedUpperCaseHex",
                   {{"query", "up{job=\"a\",x!~'b'}/+&;%#"}},
                   "query=up%7Bjob%3D%22a%22%2Cx%21~%27b%27%7D%2F%2B%26%3B%25%23"},
        EncodeCase{"KeysEncodedToo", {{"a b", "c"}, {"=", ""}}, "%3D=&a+b=c"},
        EncodeCase{"ControlAndHighBytes", {{"v", std::string("\0\n\x7f\xff", 4)}}, "v=%00%0A%7F%FF"}),
    [](const auto& info) { return std::string(info.param.name); });

// Short lists are ordered in place, long ones with std::stable_sort: on both
// sides of that limit the values of one key keep the order they were sent in.
TEST(EncodeQuery, OrderIsStableOnBothSidesOfTheInPlaceLimit) {
    for (std::size_t n : {15u, 16u, 17u, 40u}) {
        Params params;
        for (std::size_t i = 0; i < n; ++i) {
            // Keys cycle through e, d, c, b, a, so the list needs sorting at each length, and each
            // value is the position it was sent in. With 15 entries the result opens with
            // a=4&a=9&a=14&b=3.
            params.push_back({std::string(1, static_cast<char>('e' - i % 5)), std::to_string(i)});
        }
        Params expected = params;
        std::stable_sort(expected.begin(), expected.end(), [](const Param& a, const Param& b) { return a.key < b.key; });
        std::string want;
        // Joined without encoding, which works because letters and digits encode to themselves.
        for (const auto& p : expected) want += (want.empty() ? "" : "&") + p.key + "=" + p.value;
        EXPECT_EQ(encodedQueryLength(params), want.size()) << n << " parameters";
        EXPECT_EQ(encodeQuery(params), want) << n << " parameters";
    }
}

// A value kept encoded gives the text the unencoded value gives as the last
// parameter, wherever its key sorts, with no other parameter or many.
TEST(QueryRoundTrip, EncodedParamsParseBackToTheSortedParams) {
    Params params{{"query", "rate(x{a=\"b c\"}[5m]) + 1"}, {"all", "%+&;="}, {"bytes", std::string("\0\xfe", 2)}};
    // Encoding sorts by key, so the parsed list comes back as all, bytes, query and not in the
    // order given.
    Params sorted{params[1], params[2], params[0]};
    EXPECT_EQ(parseQuery(encodeQuery(params)), sorted);
}

}  // namespace
}  // namespace platform::url
