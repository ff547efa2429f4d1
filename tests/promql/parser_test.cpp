// Parsing: the accepted language, its typing rules and its limits.

#include <gtest/gtest.h>

#include <string>

#include "platform/promql/ast.h"
#include "platform/promql/parser.h"
#include "platform/promql/printer.h"

namespace platform::promql {
namespace {

// Two tables of expressions go through parse: a row of the first must give a tree, a row of the
// second an error with some text. The tests after the tables check how deep an expression may
// nest, and then look into the tree itself for matcher order, result types and independence from
// the input text. Each row is parsed afresh, so rows and tests share no state and may run in any
// order. A near twin of many an accepted row stands in the refused table, and the two together
// mark where a rule begins.
struct Case {
    // C++ resolves its own escapes before parse sees the text. "\"a\nb\"" therefore holds a real
    // newline inside the quotes, while "\"\\q\"" holds a backslash and a q for the parser to
    // judge. Being a plain C string, a row ends at its first zero byte.
    const char* input;
    // Goes into failure messages only; it has no part in whether a row passes.
    const char* why;
};

// A failing row names itself by its text and reason, not by its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.input << "\" (" << c.why << ')'; }

// The class holds nothing. It exists so that the accepted rows and the refused rows, which share
// the type Case, are bound to different test bodies.
class Accepts : public ::testing::TestWithParam<Case> {};

// Success is all that is asked here. How the parser grouped or typed the expression is left to the
// Tree tests below, so a row that parses into an unexpected tree still passes.
TEST_P(Accepts, Parses) {
    auto r = parse(GetParam().input);
    EXPECT_TRUE(r.ok()) << GetParam().input << " (" << GetParam().why << "): " << (r.ok() ? "" : r.error());
}

// Rows get no names of their own, so gtest numbers them by position, and a row put in the middle
// renumbers those after it. The keyword rows fix which words may also be metric names at the start
// of an expression: aggregation operators, offset, by, without and the set operators. What follows
// decides the reading: "offset offset 5m" is a metric with an offset, while "offset 5m" is in the
// refused table. An empty on() or ignoring() is taken beside a scalar; one with labels is not.
INSTANTIATE_TEST_SUITE_P(Language, Accepts, ::testing::Values(
    Case{"up", "bare metric name"},
    Case{"ns:metric:rate5m", "colons in metric names"},
    Case{"up{a=\"1\",b!=\"2\",c=~\"3.*\",d!~\"4\"}", "all four matcher kinds"},
    Case{"up{a=\"1\",}", "trailing comma in matchers"},
    Case{"up{}", "empty braces after a name"},
    Case{"{on=\"x\",by=\"y\",offset=\"z\",inf=\"w\"}", "keywords as label names in braces"},
    Case{"up{a='x'} + up{a=`y\\z`}", "single quotes and raw strings"},
    Case{"up offset 5m", "offset"},
    Case{"up[5m] offset 1w", "range with offset"},
    Case{"rate(up[5m])[30m:1m] offset 1h", "subquery with step and offset"},
    Case{"up[1y:]", "subquery without step"},
    Case{"-up", "unary minus on a vector"},
    Case{"+up", "unary plus"},
    Case{"a + on(x, y) group_left(z) b", "one-to-many matching"},
    Case{"a + ignoring(x) group_right b", "group_right without include list"},
    Case{"a > bool b", "bool between vectors"},
    Case{"1 < bool 2", "bool between scalars"},
    Case{"a and b or c unless d", "set operators"},
    Case{"a and on(x) b", "set operator with on"},
    Case{"up > 1", "comparison filter between vector and scalar"},
    Case{"sum by (job) (up)", "by before arguments"},
    Case{"sum(up) without (job,)", "without after arguments with trailing comma"},
    Case{"sum by () (up)", "empty grouping"},
    Case{"SUM BY (job) (up) AND ON (x) up", "keywords in upper case"},
    Case{"topk(3, up)", "parameter"},
    Case{"quantile(0.9, up)", "scalar parameter"},
    Case{"count_values(\"v\", up)", "string parameter"},
    Case{"sum by (on, offset) (up)", "keywords as grouping labels"},
    Case{"time()", "no arguments"},
    Case{"round(up)", "optional argument left out"},
    Case{"round(up, 5)", "optional argument given"},
    Case{"days_in_month()", "optional vector argument left out"},
    Case{"hour(up)", "optional vector argument given"},
    Case{"label_join(up, \"d\", \",\")", "variadic with no repeats"},
    Case{"label_join(up, \"d\", \",\", \"a\", \"b\", \"c\")", "variadic with repeats"},
    Case{"label_replace(up, \"d\", \"$1\", \"s\", \"(.*)\")", "five arguments"},
    Case{"holt_winters(up[5m], 0.5, 0.5)", "range and scalars"},
    Case{"histogram_quantile(0.9, sum by (le) (rate(x[5m])))", "nested calls"},
    Case{"vector(1)", "scalar to vector"},
    Case{"scalar(up) * 2", "vector to scalar"},
    Case{"rate((up[5m]))", "parenthesised range vector"},
    Case{"\"just a string\"", "string at top level"},
    Case{"up[5m]", "range vector at top level"},
    Case{"1 # comment\n + 2 # another", "comments"},
    Case{"0x1f + 1e3 + 1.5E-3 + .5 + 5. + Inf + nan + -INF", "number forms"},
    Case{"rate", "function name used as a metric name"},
    Case{"up{a=~\".+\"}", "regex not matching empty"},
    Case{"up{a!~\".*\"}", "negated regex not matching empty"},
    Case{"{__name__=~\"up|down\"}", "name regex inside braces"},
    Case{"up offset 5m[10m:1m]", "subquery over a selector with offset"},
    Case{"2 ^ -1", "signed exponent"},
    // Line ends: a comment ends at a CR as at an LF.
    Case{"vector(1) # note\r+ 1", "comment ended by a bare CR"},
    Case{"vector(1) # note\r\n+ 1", "comment ended by CRLF"},
    Case{"rate(x[5m] # c\roffset 1h\n)", "offset after a comment ended by CR"},
    Case{"\"a\rb\"", "raw CR in a double-quoted string"},
    Case{"\"\\uFFFD\"", "replacement character written as an escape"},
    // An empty on() or ignoring() beside a scalar is dropped.
    Case{"1 + on() up", "empty on beside a scalar"},
    Case{"up * ignoring() group_left 2", "empty ignoring with group_left beside a scalar"},
    Case{"1 + on() group_left(x) up", "include labels with an empty on beside a scalar"},
    Case{"1 == bool on() 2", "empty on between scalars"},
    // Keywords that are metric names where an expression starts.
    Case{"sum{job=\"api\"}", "aggregation keyword as a metric name"},
    Case{"SUM{job=\"api\"}", "aggregation keyword in upper case as a metric name"},
    Case{"count_values{job=\"api\"} offset 5m", "aggregation keyword with offset"},
    Case{"topk", "aggregation keyword alone"},
    Case{"sum", "aggregation keyword without arguments is a metric name"},
    Case{"rate(sum[5m])", "aggregation keyword as a range selector"},
    Case{"sum offset 5m", "aggregation keyword followed by offset"},
    Case{"offset{job=\"api\"}", "offset as a metric name"},
    Case{"offset", "offset alone"},
    Case{"offset offset 5m", "offset as a metric name with an offset"},
    Case{"by{job=\"api\"}", "by as a metric name"},
    Case{"by", "by alone"},
    Case{"without{job=\"api\"}", "without as a metric name"},
    Case{"and{job=\"api\"} or unless", "set operators as metric names"},
    Case{"up and and", "set operator keyword as the right operand"},
    Case{"-sum", "unary minus on a keyword metric"},
    Case{"sum(sum) by (sum)", "keyword as metric, operator and label"},
    Case{"sum by (atan2, by, bool, on, ignoring, group_left, group_right, offset) (up)",
         "reserved words as grouping labels"},
    Case{"up + on(by, atan2) group_left(offset) up", "reserved words as matching and include labels"},
    Case{"{inf=\"a\",nan=\"b\",without=\"c\",atan2=\"d\"}", "any word as a label name in braces"},
    Case{"group{job=\"api\"}", "a word this dialect does not reserve"}));

// A separate class from Accepts, so the same prefix "Language" can be used for both tables without
// their test names clashing.
class Refuses : public ::testing::TestWithParam<Case> {};

// A row that parses by mistake prints the tree as render writes it, which shows how the text was
// understood. The check has to be an ASSERT, since the next line reads an error that exists only
// when parse failed.
TEST_P(Refuses, FailsWithMessage) {
    auto r = parse(GetParam().input);
    ASSERT_FALSE(r.ok()) << GetParam().input << " (" << GetParam().why << ") gave " << render(*r->root());
    // Only the presence of a text is checked, not its wording, so messages can be reworded without
    // touching the table. Tests that depend on a certain bound look for its words themselves.
    EXPECT_FALSE(r.error().empty());
}

// Patterns pass through three readers: four backslashes here are two in the expression and one in
// the regular expression. In the row with \\xed\\xa0\\x80 the expression is plain ASCII, and the
// surrogate bytes appear only once the string is unescaped. The pattern ")|(.*" is refused
// although wrapping it as ^(?:)|(.*)$ would compile, because each half would then be anchored at
// one end only. A selector also needs at least one matcher that cannot match an empty value, so
// "{a=\"\",b=~\"x?\"}" fails on both of its matchers together.
INSTANTIATE_TEST_SUITE_P(Language, Refuses, ::testing::Values(
    Case{"", "empty text"},
    Case{"   # only a comment", "no expression"},
    Case{"up{", "unterminated braces"},
    Case{"up{a=\"1\"", "missing closing brace"},
    Case{"up{a}", "matcher without operator"},
    Case{"up{a=1}", "matcher value not a string"},
    Case{"up{a:b=\"1\"}", "colon in label name"},
    Case{"(up", "unbalanced parenthesis"},
    Case{"up)", "trailing token"},
    Case{"up up", "two expressions"},
    Case{"\"abc", "unterminated string"},
    Case{"\"a\nb\"", "newline in a double-quoted string"},
    Case{"\"\\q\"", "unknown escape"},
    Case{"'\\\"'", "escaped double quote in single quotes"},
    Case{"\"\\uD800\"", "surrogate escape"},
    Case{"\"\\400\"", "octal escape above 255"},
    Case{"\"\xff\"", "invalid UTF-8 in the text"},
    Case{"up @ 100", "unsupported modifier"},
    Case{"rate(up)", "instant vector where a range is needed"},
    Case{"abs(up[5m])", "range vector where an instant vector is needed"},
    Case{"foo(up)", "unknown function"},
    Case{"Rate(up[5m])", "function names are case-sensitive"},
    Case{"time(1)", "too many arguments"},
    Case{"clamp_max(up)", "too few arguments"},
    Case{"round(up, 1, 2)", "optional arguments exceeded"},
    Case{"label_join(up, \"d\")", "variadic below its minimum"},
    Case{"label_join(up, \"d\", \",\", 1)", "variadic repeat of the wrong type"},
    Case{"histogram_quantile(up, up)", "vector where a scalar is needed"},
    Case{"label_replace(up, 1, \"a\", \"b\", \"c\")", "scalar where a string is needed"},
    Case{"up[0s]", "zero range"},
    Case{"up offset 0m", "zero offset"},
    Case{"up[5m:0s]", "zero step"},
    Case{"up[5]", "duration without unit"},
    Case{"up[1h30m]", "compound duration"},
    Case{"up[5x]", "unknown unit"},
    Case{"up[-5m]", "negative duration"},
    Case{"up offset -5m", "negative offset"},
    Case{"up[99999999999y]", "duration too long"},
    Case{"5m", "duration outside brackets"},
    Case{"1e400", "number too large"},
    Case{"0x", "hex without digits"},
    Case{"1.2.3", "malformed number"},
    Case{"1a", "number followed by letters"},
    Case{"up{a=~\"(\"}", "regex that does not compile"},
    Case{"up{a!~\"[z-a]\"}", "negated regex that does not compile"},
    Case{"up{__name__=\"x\"}", "metric name given twice"},
    Case{"up{__name__=~\"x\"}", "name regex beside a metric name"},
    Case{"{}", "no matcher"},
    Case{"{a=\"\"}", "only empty-matching equality"},
    Case{"{a=~\".*\"}", "only empty-matching regex"},
    Case{"{a!=\"x\"}", "only empty-matching inequality"},
    Case{"{a!~\"x\"}", "only empty-matching negated regex"},
    Case{"{a=\"\",b=~\"x?\"}", "all matchers match empty"},
    Case{"1 == 1", "scalar comparison without bool"},
    Case{"up + bool up", "bool on an arithmetic operator"},
    Case{"1 and 2", "set operator between scalars"},
    Case{"up and 1", "set operator with a scalar"},
    Case{"up and on(x) group_left up", "grouping on a set operator"},
    Case{"1 + on(x) up", "matching with a scalar operand"},
    Case{"up + group_left up", "group without on or ignoring"},
    Case{"up + on(x) group_left(x) up", "label in on and group at once"},
    Case{"up[5m] + 1", "range vector in arithmetic"},
    Case{"\"a\" + 1", "string in arithmetic"},
    Case{"-\"a\"", "unary on a string"},
    Case{"-up[5m]", "unary on a range vector"},
    Case{"sum(up[5m])", "range vector in an aggregation"},
    Case{"sum(1)", "scalar in an aggregation"},
    Case{"sum(1, up)", "parameter for an operator without one"},
    Case{"topk(up)", "missing parameter"},
    Case{"topk(\"a\", up)", "string parameter where a scalar is needed"},
    Case{"count_values(1, up)", "scalar parameter where a string is needed"},
    Case{"sum by (a) (up) by (b)", "two grouping clauses"},
    Case{"sum by (a:b) (up)", "colon in a grouping label"},
    Case{"sum by", "aggregation keyword followed by by is an aggregation"},
    Case{"sum by (a)", "aggregation without arguments"},
    Case{"sum()", "aggregation with empty arguments"},
    Case{"(up)[5m]", "range on a parenthesised selector"},
    Case{"rate(up[5m])[5m]", "range on a call"},
    Case{"up offset 5m[5m]", "offset before range"},
    Case{"up offset 5m offset 5m", "offset twice"},
    Case{"rate(up[5m]) offset 5m", "offset on a call"},
    Case{"up[5m][10m:]", "subquery of a range vector"},
    Case{"1[5m:]", "subquery of a scalar"},
    Case{"offset 5m", "offset keyword where an expression starts, then a duration"},
    Case{"by(up)", "by is no function"},
    // Keywords that are never metric names.
    Case{"on{job=\"api\"}", "on as a metric name"},
    Case{"ignoring{job=\"api\"}", "ignoring as a metric name"},
    Case{"group_left{job=\"api\"}", "group_left as a metric name"},
    Case{"group_right", "group_right alone"},
    Case{"bool{job=\"api\"}", "bool as a metric name"},
    Case{"atan2{job=\"api\"}", "atan2 as a metric name"},
    Case{"Atan2", "atan2 in any letter case"},
    Case{"inf{job=\"api\"}", "inf is a number"},
    // Grouping labels that are not labels.
    Case{"sum by (inf) (up)", "inf as a grouping label"},
    Case{"sum by (NaN) (up)", "nan as a grouping label"},
    Case{"sum by (without) (up)", "without as a grouping label"},
    Case{"sum(up) without (Without)", "without in any letter case"},
    Case{"up + on(without) up", "without as a matching label"},
    Case{"up + on(x) group_left(inf) up", "inf as an include label"},
    // Vector matching with labels stays an error beside a scalar.
    Case{"1 + ignoring(x) 2", "matching labels between scalars"},
    Case{"up * on(x) group_left 2", "matching labels beside a scalar on the right"},
    Case{"up and on() 1", "set operator beside a scalar, even with an empty on"},
    // A comment ended by a CR leaves what follows to be read.
    Case{"vector(1) # c\r+", "operator after a CR-ended comment lacks its operand"},
    // Strings and patterns Prometheus refuses.
    Case{"\"\xef\xbf\xbd\"", "raw replacement character in a double-quoted string"},
    Case{"'\xef\xbf\xbd'", "raw replacement character in a single-quoted string"},
    Case{"`\xef\xbf\xbd`", "raw replacement character in a raw string"},
    Case{"up{a=\"x\xef\xbf\xbd\"}", "raw replacement character in a matcher value"},
    Case{"up{a=~\"\\\\C\"}", "any-byte escape"},
    Case{"up{a=~\"x\\xed\\xa0\\x80\"}", "encoded surrogate in a pattern"},
    Case{"up{a=~\"(?P<\xc3\xa9>x)\"}", "capture name beyond ASCII"},
    Case{"up{a=~\"\\\\p{Toto}\"}", "Unicode script unknown to Go"},
    Case{"up{a=~\")|(.*\"}", "parenthesis that would close the anchoring"}));

// A thousand levels must parse whichever way the tree grows. Parentheses, calls, aggregations and
// signs nest by wrapping, "2 ^ " nests to the right because the power operator is
// right-associative, and " + up" nests to the left.
TEST(Depth, ThousandLevelsOfEveryNestingKindParse) {
    const int n = 1000;
    // Puts n copies of open before inner and n copies of close after it. nest("-", "up", "") is a
    // thousand signs and then up; nest("", "up", " + up") is a flat text of 1001 operands joined
    // by 1000 additions.
    auto nest = [n](const std::string& open, const std::string& inner, const std::string& close) {
        std::string s;
        for (int i = 0; i < n; ++i) s += open;
        s += inner;
        for (int i = 0; i < n; ++i) s += close;
        return s;
    };
    for (const auto& text : {nest("(", "up", ")"), nest("-", "up", ""), nest("abs(", "up", ")"),
                             nest("sum(", "up", ")"), nest("2 ^ ", "up", ""), nest("", "up", " + up")}) {
        auto r = parse(text);
        // The inputs run to thousands of bytes, so the message shows just the first twenty, enough
        // to tell the kinds of nesting apart.
        EXPECT_TRUE(r.ok()) << text.substr(0, 20) << ": " << (r.ok() ? "" : r.error());
    }
}

// Input far past the depth limit has to come back as an ordinary error instead of exhausting the
// stack. The texts are at most 200002 bytes, which is below the length bound (a text of some
// 900000 bytes is under it in the bounds tests), so depth and not length must be the reason given.
TEST(Depth, VeryDeepOrLongInputFailsCleanly) {
    std::string parens(100000, '(');
    parens += "up";
    parens += std::string(100000, ')');
    // Prefix signs need no closing text, so a parser that recurses for each sign would go 100000
    // calls deep before it met an operand.
    std::string minus(100000, '-');
    minus += "up";
    // No parenthesis is needed to make this deep: every addition has the whole sum before it as
    // its left operand. The five-byte piece is added 40000 times, and the last "up" completes the
    // final addition.
    std::string sums;
    while (sums.size() < 200000) sums += "up + ";
    sums += "up";
    // The right-hand counterpart of the sum: each power has all that follows as its exponent.
    // 100000 copies of "2^" are closed by a single "2", without which the text would fail for a
    // missing operand instead.
    std::string pows;
    while (pows.size() < 200000) pows += "2^";
    pows += "2";
    for (const auto& text : {parens, minus, sums, pows}) {
        auto r = parse(text);
        ASSERT_FALSE(r.ok()) << text.substr(0, 20);
        // The wording matters here, unlike in the refused table: it proves that the depth limit
        // stopped the parse and not some other bound or a syntax error.
        EXPECT_NE(r.error().find("nested too deeply"), std::string::npos) << r.error();
    }
}

// The tree keeps b before a as written; sorting is left to render. The name written before the
// braces becomes a matcher too, an equality on __name__ placed after the written ones, so code
// that walks the matchers sees the whole selection.
TEST(Tree, SelectorsCarryMatchersInWrittenOrderWithNameLast) {
    auto r = parse("up{b=\"2\",a=~\"1\"}");
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& vs = r->root()->as<VectorSelector>();
    // The name is kept twice, here and as the last matcher. Code that changes one of them has to
    // keep the other in step.
    EXPECT_EQ(vs.metricName, "up");
    // Must stop the test on a mismatch, since the lines below index up to element 2.
    ASSERT_EQ(vs.matchers.size(), 3u);
    EXPECT_EQ(vs.matchers[0].name, "b");
    EXPECT_EQ(vs.matchers[1].kind, MatchKind::RegexMatch);
    EXPECT_EQ(vs.matchers[2].name, "__name__");
    EXPECT_EQ(vs.matchers[2].value, "up");
}

// The type follows from the operands and the function, not from the look of the text. "1 + up" is
// an instant vector because one side is, "1 > bool 2" stays a scalar, "scalar(up)" turns a vector
// into one, and "up[5m:]" is a range vector just like "up[5m]".
TEST(Tree, ResultTypes) {
    struct T {
        const char* input;
        ValueType type;
    } cases[] = {
        {"1", ValueType::Scalar},          {"\"s\"", ValueType::String},
        {"up", ValueType::InstantVector},  {"up[5m]", ValueType::RangeVector},
        {"up[5m:]", ValueType::RangeVector}, {"(1 + 2)", ValueType::Scalar},
        {"1 + up", ValueType::InstantVector}, {"time()", ValueType::Scalar},
        {"scalar(up)", ValueType::Scalar}, {"-1", ValueType::Scalar},
        {"1 > bool 2", ValueType::Scalar}, {"sum(up)", ValueType::InstantVector},
    };
    for (const auto& c : cases) {
        auto r = parse(c.input);
        // Without a tree there is nothing to type, so a parse failure ends the whole test, whereas
        // a wrong type below lets the remaining rows run.
        ASSERT_TRUE(r.ok()) << c.input;
        EXPECT_EQ(typeOf(*r->root()), c.type) << c.input;
    }
}

// A caller may drop or reuse its text once parse has returned, so the tree must own its names and
// values.
TEST(Tree, OutlivesItsInputText) {
    std::string text = "up{a=\"x\"}";
    auto r = parse(text);
    ASSERT_TRUE(r.ok());
    // Overwrites the characters with as many z's, which fits the string's present storage. A tree
    // that still pointed into the text would now render z's instead of the selector.
    text.assign(text.size(), 'z');
    EXPECT_EQ(render(*r->root()), "up{a=\"x\"}");
}

}  // namespace
}  // namespace platform::promql
