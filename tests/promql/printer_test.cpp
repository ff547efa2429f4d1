// Canonical rendering of parsed expressions.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/promql/number.h"
#include "platform/promql/parser.h"
#include "platform/promql/printer.h"
#include "platform/promql/quote.h"

namespace platform::promql {
namespace {

// Each row is parsed, rendered and compared with its expected text, and that output is then parsed
// and rendered once more to show that it no longer changes. The tables group rows by the part of
// the language they exercise, all run by one test body. The last two tests leave trees aside and
// call the number writer and the duration reader directly, for values and refusals that are easier
// to state there.
struct Case {
    const char* input;
    const char* rendered;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the same namespace as Case.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << "\" -> \"" << c.rendered << '"'; }

// One class serves every table below; each instantiation therefore needs a prefix of its own.
class Renders : public ::testing::TestWithParam<Case> {};

TEST_P(Renders, Canonically) {
    auto r = parse(GetParam().input);
    ASSERT_TRUE(r.ok()) << GetParam().input << ": " << r.error();
    const std::string out = render(*r->root());
    // An EXPECT, so that a row with the wrong text still goes through the second pass.
    EXPECT_EQ(out, GetParam().rendered) << GetParam().input;
    // The canonical form is a fixed point.
    auto again = parse(out);
    ASSERT_TRUE(again.ok()) << out << ": " << again.error();
    // Compared with the first output and not with the table, so stability is judged separately
    // from correctness.
    EXPECT_EQ(render(*again->root()), out);
}

// Matchers come out sorted by name and then by operator, in byte order: != before !~ before =
// before =~. A duration takes the largest unit that divides it evenly: 14d becomes 2w, but 90m
// stays because it is not a whole number of hours. A name written inside the braces stays there.
INSTANTIATE_TEST_SUITE_P(Selectors, Renders, ::testing::Values(
    Case{"up", "up"},
    Case{"up{}", "up"},
    Case{"up{b=\"2\", a=\"1\"}", "up{a=\"1\",b=\"2\"}"},
    Case{"up{a!~'x', a=~`y`, a!=\"z\", a=\"w\"}", "up{a!=\"z\",a!~\"x\",a=\"w\",a=~\"y\"}"},
    Case{"{__name__=\"up\"}", "{__name__=\"up\"}"},
    Case{"{__name__=~\"up|down\",job=\"x\"}", "{__name__=~\"up|down\",job=\"x\"}"},
    Case{"up offset 60s", "up offset 1m"},
    Case{"up[60m]", "up[1h]"},
    Case{"up[90m]", "up[90m]"},
    Case{"up[1000ms]", "up[1s]"},
    Case{"up[1500ms]", "up[1500ms]"},
    Case{"up[24h] offset 7d", "up[1d] offset 1w"},
    Case{"up[365d]", "up[1y]"},
    Case{"up[14d]", "up[2w]"},
    Case{"up[730d:1d] offset 3w", "up[2y:1d] offset 3w"},
    Case{"up[5m:]", "up[5m:]"},
    Case{"up OFFSET 5m", "up offset 5m"}));

// Written parentheses are kept, even around a lone number: "-(2)" stays, while a sign directly
// before a number is folded into it, so "- -1" gives 1. The power binds tighter than the sign,
// hence "-2^2" negates a power. An ignoring() without labels or group modifier is the default
// matching and is dropped between vectors; on() is kept there because it matches on no labels at
// all.
INSTANTIATE_TEST_SUITE_P(Operators, Renders, ::testing::Values(
    Case{"1+2*3", "1 + 2 * 3"},
    Case{"(1+2)*3", "(1 + 2) * 3"},
    Case{"a-b-c", "a - b - c"},
    Case{"a-(b-c)", "a - (b - c)"},
    Case{"2^3^2", "2 ^ 3 ^ 2"},
    Case{"-2^2", "-2 ^ 2"},
    // a leading +Inf under a unary sign must render the same after a round trip
    Case{"+Inf ^ 2", "+Inf ^ 2"},
    Case{"-2^-Inf^-3 * 05 - Inf", "-2 ^ -+Inf ^ -3 * 5 - +Inf"},
    Case{"-(2)", "-(2)"},
    Case{"-up", "-up"},
    Case{"+up", "+up"},
    Case{"- -1", "1"},
    Case{"+1", "1"},
    Case{"-Inf", "-Inf"},
    Case{"+inf", "+Inf"},
    Case{"- nan", "NaN"},
    Case{"1 - -1", "1 - -1"},
    Case{"a==b", "a == b"},
    Case{"a != b", "a != b"},
    Case{"a>=bool b", "a >= bool b"},
    Case{"a<b", "a < b"},
    Case{"a <= b", "a <= b"},
    Case{"a > b", "a > b"},
    Case{"a % b / c", "a % b / c"},
    Case{"a AND b OR c UNLESS d", "a and b or c unless d"},
    Case{"a + on(x,y) b", "a + on(x, y) b"},
    Case{"a + ignoring(x) b", "a + ignoring(x) b"},
    Case{"a + ignoring() b", "a + b"},
    Case{"a and b", "a and b"},
    Case{"a and ignoring() b", "a and b"},
    Case{"a and on() b", "a and on() b"},
    Case{"a * ignoring() group_left b", "a * ignoring() group_left() b"},
    Case{"a * on(j) group_right(x,y) b", "a * on(j) group_right(x, y) b"},
    Case{"a == bool on(j) b", "a == bool on(j) b"},
    Case{"1 > bool 2", "1 > bool 2"},
    // An empty on() or ignoring() beside a scalar is dropped, group modifier and all.
    Case{"1 + on() up", "1 + up"},
    Case{"up * ignoring() group_left 2", "up * 2"},
    Case{"1 + on() group_left(x) up", "1 + up"},
    Case{"1 == bool on() 2", "1 == bool 2"},
    Case{"(up + on() 1) / ignoring() group_right() up", "(up + 1) / ignoring() group_right() up"}));

// Comments vanish from the output, but a CR inside quotes is part of the value and comes back as
// the escape \r.
INSTANTIATE_TEST_SUITE_P(LineEnds, Renders, ::testing::Values(
    Case{"vector(1) # note\r+ 1", "vector(1) + 1"},
    Case{"vector(1) # note\r\n+ 1", "vector(1) + 1"},
    Case{"vector(1) # note\n\r+ 1", "vector(1) + 1"},
    Case{"rate(x[5m] # c\roffset 1h\n)", "rate(x[5m] offset 1h)"},
    Case{"up{a=\"b\"} # c\r\n# d\rand # e\r\n or", "up{a=\"b\"} and or"},
    Case{"\"a\rb\"", "\"a\\rb\""}));

// A metric name keeps its letter case, so SUM{...} stays in capitals, while the same words used as
// operators or modifiers are written in lower case.
INSTANTIATE_TEST_SUITE_P(KeywordsAsMetricNames, Renders, ::testing::Values(
    Case{"sum{job=\"api\"}", "sum{job=\"api\"}"},
    Case{"SUM{job=\"api\"}", "SUM{job=\"api\"}"},
    Case{"sum", "sum"},
    Case{"offset OFFSET 5m", "offset offset 5m"},
    Case{"by{job=\"api\"}[5m]", "by{job=\"api\"}[5m]"},
    Case{"without + and", "without + and"},
    Case{"topk(3, topk) by (topk)", "topk by(topk) (3, topk)"},
    Case{"sum by (by, on) (count)", "sum by(by, on) (count)"}));

// Grouping moves in front of the arguments wherever it was written. An empty by is the same as no
// grouping and disappears; an empty without is not, since it keeps the series' labels, so it is
// written out.
INSTANTIATE_TEST_SUITE_P(Aggregations, Renders, ::testing::Values(
    Case{"sum(up)", "sum(up)"},
    Case{"sum(up) by (job)", "sum by(job) (up)"},
    Case{"sum by(job,zone)(up)", "sum by(job, zone) (up)"},
    Case{"sum by () (up)", "sum(up)"},
    Case{"avg without (a) (up)", "avg without(a) (up)"},
    Case{"avg without () (up)", "avg without() (up)"},
    Case{"topk(5, up)", "topk(5, up)"},
    Case{"BOTTOMK by (a) (5, up)", "bottomk by(a) (5, up)"},
    Case{"count_values without (a) ('v', up)", "count_values without(a) (\"v\", up)"},
    Case{"quantile(0.99, up) by (le)", "quantile by(le) (0.99, up)"},
    Case{"min(up) + max(up) - count(up) * stddev(up) / stdvar(up)",
         "min(up) + max(up) - count(up) * stddev(up) / stdvar(up)"}));

// Strings leave in double quotes whichever quotes they came in, and arguments are separated by a
// comma and a space.
INSTANTIATE_TEST_SUITE_P(Calls, Renders, ::testing::Values(
    Case{"time()", "time()"},
    Case{"rate(up[5m])", "rate(up[5m])"},
    Case{"histogram_quantile(0.9,sum(rate(x[5m]))by(le))", "histogram_quantile(0.9, sum by(le) (rate(x[5m])))"},
    Case{"label_replace(up,'d','$1',\"s\",`(.*)`)", "label_replace(up, \"d\", \"$1\", \"s\", \"(.*)\")"},
    Case{"max_over_time(rate(x[1m])[1h:5m] offset 1d)", "max_over_time(rate(x[1m])[1h:5m] offset 1d)"}));

// A leading zero means octal where the digits allow it: 010 is 8, but 09 is 9. Exponent form
// starts at a million and below 0.0001. In strings, printable characters are written as
// themselves, other code points as escapes, and bytes that are not valid UTF-8 as \x, so no byte
// is lost.
INSTANTIATE_TEST_SUITE_P(Literals, Renders, ::testing::Values(
    Case{"1", "1"},
    Case{"1.50", "1.5"},
    Case{"0x1F", "31"},
    Case{"010", "8"},
    Case{"09", "9"},
    Case{"1e3", "1000"},
    Case{"999999", "999999"},
    Case{"1e6", "1e+06"},
    Case{"123456789", "1.23456789e+08"},
    Case{"0.0001", "0.0001"},
    Case{"0.00001", "1e-05"},
    Case{"1e-300", "1e-300"},
    Case{"1e300", "1e+300"},
    Case{"0.1", "0.1"},
    Case{"0", "0"},
    Case{"-0", "-0"},
    Case{"NaN", "NaN"},
    Case{"'abc'", "\"abc\""},
    Case{"`a\\b\"c`", "\"a\\\\b\\\"c\""},
    Case{"\"\\a\\b\\f\\n\\r\\t\\v\"", "\"\\a\\b\\f\\n\\r\\t\\v\""},
    Case{"\"\\x01\\x1f\\x7f\"", "\"\\x01\\x1f\\u007f\""},
    Case{"\"\\xff\\xc3\"", "\"\\xff\\xc3\""},
    Case{"\"\\u00e9\\u00ad\\u2028\"", "\"\xc3\xa9\\u00ad\\u2028\""},
    Case{"\"\\U0001F600\\U000E0001\\U0010FFFF\"", "\"\xf0\x9f\x98\x80\\U000e0001\\U0010ffff\""},
    Case{"\"\\101\\x41\\u0041'\"", "\"AAA'\""},
    Case{"'\\''", "\"'\""},
    Case{"\"a b\"", "\"a b\""},
    Case{"\"\\u00a0\\u3000\"", "\"\\u00a0\\u3000\""},
    // A raw U+FFFD is refused when read, so it goes out escaped.
    Case{"\"\\uFFFDx\\ufffc\"", "\"\\ufffdx\xef\xbf\xbc\""}));

// The text has as few digits as still read back to the same double: 0.1 + 0.2 needs all seventeen,
// 5e-324 just one.
TEST(NumberText, ShortestRoundTrip) {
    struct T {
        double v;
        const char* text;
    } cases[] = {
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {-1234567.0, "-1.234567e+06"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases) {
        // Fresh for each value, because appendNumber adds to what the string already holds.
        std::string s;
        appendNumber(s, c.v);
        EXPECT_EQ(s, c.text);
    }
}

TEST(Durations, RefusedForms) {
    // Each form breaks one rule; the last has the right shape, but its milliseconds exceed a
    // signed 64-bit integer.
    for (const char* t : {"0s", "5", "m", "5mm", "1h30m", "-1s", "99999999999y"})
        EXPECT_FALSE(parseDuration(t).has_value()) << t;
    // Zero can stand for failure because no valid duration is zero. The LL makes the whole product
    // 64-bit; 31536000000 would overflow an int.
    EXPECT_EQ(parseDuration("1y").value_or(0), 365LL * 24 * 3600 * 1000);
    EXPECT_EQ(parseDuration("15ms").value_or(0), 15);
}

}  // namespace
}  // namespace platform::promql
