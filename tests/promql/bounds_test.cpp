// The bounds on an expression's size and width: each is accepted at its limit
// and refused, with a text naming it, one past it.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "platform/promql/matcher.h"
#include "platform/promql/parser.h"
#include "platform/promql/printer.h"

namespace platform::promql {
namespace {

// n copies of item joined by sep.
std::string repeat(const std::string& item, std::uint32_t n, const std::string& sep) {
    std::string s;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i > 0) s += sep;
        s += item;
    }
    return s;
}

struct Bound {
    const char* name;
    std::uint32_t limit;
    std::function<std::string(std::uint32_t)> text;  // an expression reaching n of the bounded thing
    const char* refusal;                              // part of the failure text one past the limit
};

void PrintTo(const Bound& b, std::ostream* os) { *os << b.name; }

// A binary chain is kept balanced so that depth is never the failing bound.
std::string balancedSum(std::uint32_t leaves) {
    if (leaves == 1) return "1";
    return "(" + balancedSum(leaves / 2) + "+" + balancedSum(leaves - leaves / 2) + ")";
}

const Bound kBounds[] = {
    {"length", static_cast<std::uint32_t>(kMaxLength),
     [](std::uint32_t n) { return "up" + std::string(n - 2, ' '); }, "bytes long"},
    // leaves numbers, leaves-1 additions and leaves-1 parentheses make
    // 3*leaves-2 nodes; extra parentheses make up the rest.
    {"nodes", kMaxNodes,
     [](std::uint32_t n) {
         const std::uint32_t leaves = (n + 2) / 3;
         const std::uint32_t extra = n - (3 * leaves - 2);
         return std::string(extra, '(') + balancedSum(leaves) + std::string(extra, ')');
     },
     "nodes"},
    {"function_arguments", kMaxArguments,
     [](std::uint32_t n) { return "label_join(up, \"d\", \",\"" + repeat(", \"s\"", n - 3, "") + ")"; },
     "arguments"},
    {"matchers_in_one_selector", kMaxMatchers,
     [](std::uint32_t n) { return "up{" + repeat("a=\"x\"", n, ",") + "}"; }, "matchers"},
    {"matchers_beside_no_metric_name", kMaxMatchers,
     [](std::uint32_t n) { return "{" + repeat("a!=\"x\"", n - 1, ",") + (n > 1 ? "," : "") + "b=\"y\"}"; },
     "matchers"},
    {"grouping_labels", kMaxLabels,
     [](std::uint32_t n) { return "sum by (" + repeat("a", n, ",") + ") (up)"; }, "labels"},
    {"matching_labels", kMaxLabels,
     [](std::uint32_t n) { return "up + on(" + repeat("a", n, ",") + ") group_left(b) up"; }, "labels"},
    {"include_labels", kMaxLabels,
     [](std::uint32_t n) { return "up + on(a) group_left(" + repeat("b", n, ",") + ") up"; }, "labels"},
    // Patterns the parser compiles, spread over selectors and within one.
    {"regexes_across_selectors", kMaxRegexes,
     [](std::uint32_t n) { return repeat("up{a=~\"[x]\"}", n, " or "); }, "regular expressions"},
    {"regexes_in_two_wide_selectors", kMaxRegexes,
     [](std::uint32_t n) {
         return "up{" + repeat("a=~\"[x]\"", n / 2, ",") + "} / up{" + repeat("a!~\"[x]\"", n - n / 2, ",") + "}";
     },
     "regular expressions"},
};

class Bounds : public ::testing::TestWithParam<Bound> {};

TEST_P(Bounds, AcceptedAtTheLimitRefusedOnePast) {
    const Bound& b = GetParam();
    const std::string at = b.text(b.limit);
    auto ok = parse(at);
    EXPECT_TRUE(ok.ok()) << b.name << " at " << b.limit << ": " << (ok.ok() ? "" : ok.error());

    auto over = parse(b.text(b.limit + 1));
    ASSERT_FALSE(over.ok()) << b.name << " one past " << b.limit << " was accepted";
    EXPECT_NE(over.error().find(b.refusal), std::string::npos) << over.error();
    EXPECT_NE(over.error().find(std::to_string(b.limit)), std::string::npos) << over.error();
}

INSTANTIATE_TEST_SUITE_P(Expression, Bounds, ::testing::ValuesIn(kBounds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bounds, PlainAlternationsAreNotCountedAsRegexesToCompile) {
    const std::string text = "up{" + repeat("a=~\"x|y.*\"", kMaxMatchers, ",") + "} or " +
                             repeat("up{a=~\"[x]\"}", kMaxRegexes, " or ") + " or " +
                             repeat("up{a=~\"(x|y\\\\.z)+\"}", kMaxRegexes, " or ");
    auto r = parse(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
}

// A few bytes may not buy a program of megabytes: RE2's compile memory follows
// the pattern's length, so a short blow-up is refused quickly while a long
// alternation of host names, as templated dashboards write them, still compiles.
TEST(Bounds, RegexCompileMemoryFollowsThePatternLength) {
    auto blowUp = parse("up{a=~\"\\\\pL{1000}\"}");
    ASSERT_FALSE(blowUp.ok());
    EXPECT_NE(blowUp.error().find("invalid regular expression"), std::string::npos) << blowUp.error();

    std::string hosts;
    for (int i = 0; i < 5000; ++i) {
        if (i > 0) hosts += '|';
        hosts.append("host-").append(std::to_string(i)).append("\\\\.example");
    }
    auto alternation = parse("up{instance=~\"(" + hosts + ")\"}");
    EXPECT_TRUE(alternation.ok()) << (alternation.ok() ? "" : alternation.error().substr(0, 200));
}

// What checking an expression's regular expressions costs is bounded for the
// whole expression: the bytes RE2 reads (a Unicode class counting as many) and
// the instructions it compiles. Each budget admits an expression at its limit
// and refuses one just past it, and the refusal names the budget.
struct Budgeted {
    const char* name;
    std::string atLimit;
    std::string pastLimit;
};

void PrintTo(const Budgeted& b, std::ostream* os) { *os << b.name; }

class RegexBudgets : public ::testing::TestWithParam<Budgeted> {};

TEST_P(RegexBudgets, AdmitTheHeaviestWithinAndRefuseBeyond) {
    auto ok = parse(GetParam().atLimit);
    EXPECT_TRUE(ok.ok()) << GetParam().name << ": " << (ok.ok() ? "" : ok.error());
    auto over = parse(GetParam().pastLimit);
    ASSERT_FALSE(over.ok()) << GetParam().name;
    EXPECT_NE(over.error().find("cost more to check than allowed"), std::string::npos) << over.error();
}

// "[a-z]{1000}" compiles to 1002 instructions, "[a-z]" to one per five bytes.
std::string classes(std::uint32_t n) { return repeat("[a-z]", n, ""); }
std::string selectors(const std::string& pattern, std::uint32_t n) {
    return repeat("up{a=~\"" + pattern + "\"}", n, " or ");
}

INSTANTIATE_TEST_SUITE_P(Expression, RegexBudgets, ::testing::Values(
    Budgeted{"instructions", selectors("[a-z]{1000}", kMaxRegexInstructions / 1002),
             selectors("[a-z]{1000}", kMaxRegexInstructions / 1002 + 1)},
    Budgeted{"bytes", selectors(classes(kMaxRegexBytes / 5), 1), selectors(classes(kMaxRegexBytes / 5 + 1), 1)},
    Budgeted{"bytes_across_selectors", selectors(classes(kMaxRegexBytes / 10), 2),
             selectors(classes(kMaxRegexBytes / 10), 2) + " or " + selectors("[a-z]{20}", 1)},
    Budgeted{"unicode_classes", selectors(repeat("\\\\p{Greek}", kMaxRegexBytes / kUnicodeClassBytes - 1, ""), 1),
             selectors(repeat("\\\\p{Greek}", kMaxRegexBytes / kUnicodeClassBytes, ""), 1)},
    // "(?i)" and then classes of four bytes read case-insensitively.
    Budgeted{"folded_classes", selectors("(?i)" + repeat("[ab]", (kMaxRegexBytes - 4) / (4 + kFoldedClassBytes), ""), 1),
             selectors("(?i)" + repeat("[ab]", (kMaxRegexBytes - 4) / (4 + kFoldedClassBytes) + 1, ""), 1)}),
    [](const auto& info) { return std::string(info.param.name); });

// The load that used to cost a third of a second per request: a hundred
// patterns of twenty "[a-z]{1000}", each within the per-pattern compile bound.
TEST(RegexBudgets, HundredLongRepetitionsAreRefused) {
    auto r = parse(selectors(repeat("[a-z]{1000}", 20, ""), 100));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("cost more to check than allowed"), std::string::npos) << r.error();
}

// Patterns answered from their shape cost nothing of the budget: templated
// host lists of any length pass beside a pattern that takes all of it.
TEST(RegexBudgets, ShapeCheckedPatternsCostNothing) {
    std::string hosts;
    for (int i = 0; i < 10000; ++i) hosts.append(i > 0 ? "|" : "").append("host-").append(std::to_string(i)).append("\\\\.example");
    auto r = parse(selectors("(" + hosts + ")", 3) + " or " + selectors("[a-z]{1000}", kMaxRegexInstructions / 1002));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
}

// The matcher the adjuster appends must fit beside a selector at its bound:
// the tree takes it and still renders.
TEST(Bounds, SelectorAtTheLimitTakesOneMoreMatcherAndRenders) {
    auto r = parse("up{" + repeat("a=\"x\"", kMaxMatchers, ",") + "}");
    ASSERT_TRUE(r.ok()) << r.error();
    auto& matchers = r->root()->as<VectorSelector>().matchers;
    matchers.push_back(LabelMatcher{MatchKind::Equal, "project_id", "p1"});
    const std::string text = render(*r->root());
    EXPECT_NE(text.find("project_id=\"p1\""), std::string::npos);
    EXPECT_EQ(text.rfind("up{a=\"x\",", 0), 0u) << text.substr(0, 40);
}

// Hostile widths are refused when the bound is reached, not after the whole
// text has been read: a 10 MiB text fails on its length alone, and a text
// just under the length bound fails at the element one past the bound.
TEST(Bounds, RefusalNamesThePositionWhereTheBoundWasReached) {
    const std::string args = "label_join(up,\"a\",\"b\"" + repeat(",\"\"", 300000, "") + ")";
    ASSERT_LT(args.size(), kMaxLength);
    auto r = parse(args);
    ASSERT_FALSE(r.ok());
    // The 101st argument starts right after "label_join(up,\"a\",\"b\"" and 97 more.
    const std::size_t pos = std::string("label_join(up,\"a\",\"b\"").size() + 3 * (kMaxArguments - 3) + 1;
    EXPECT_NE(r.error().find("position " + std::to_string(pos)), std::string::npos) << r.error();

    auto huge = parse(std::string(10u << 20, ' '));
    ASSERT_FALSE(huge.ok());
    EXPECT_NE(huge.error().find("bytes long"), std::string::npos) << huge.error();
}

}  // namespace
}  // namespace platform::promql
