// Regular expressions read as Prometheus's (Go's) regexp reads them: what RE2
// would compile but Go refuses is refused, and the rest is left to RE2. Every
// row was checked against Prometheus 2.42.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "platform/promql/matcher.h"
#include "platform/promql/regex_syntax.h"

namespace platform::promql {
namespace {

// One row of the two tables: the pattern, whether it must compile, and the reason shown when the
// row fails.
struct Pattern {
    std::string text;
    bool valid;
    const char* why;
};

// GoogleTest finds this by its argument type and prints the reason instead of the text, because
// some patterns run to thousands of characters and others are not valid UTF-8.
void PrintTo(const Pattern& p, std::ostream* os) { *os << p.why; }

// Writes open n times, inner once, then close n times: nest("(", "a", ")*", 2) gives "((a)*)*".
std::string nest(const std::string& open, const std::string& inner, const std::string& close, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
}

class GoRegexp : public ::testing::TestWithParam<Pattern> {};

TEST_P(GoRegexp, AcceptsWhatGoAccepts) {
    const Pattern& p = GetParam();
    // Only success or failure is compared here. Whether the pattern matches the empty string is
    // left to ShapeChecked below.
    auto r = regexMatchesEmpty(p.text);
    EXPECT_EQ(r.ok(), p.valid) << p.why << ": " << (r.ok() ? "accepted" : r.error());
}

// The nested rows sit one step past the limit and have a partner in the next table one step inside
// it: 999 plain captures are refused and 998 accepted. A repeated capture spends two levels, one
// for the group and one for the star, so its limit falls between 499 and 500.
INSTANTIATE_TEST_SUITE_P(Refused, GoRegexp, ::testing::Values(
    Pattern{"\\C", false, "any-byte escape"},
    Pattern{"a\\Cb", false, "any-byte escape inside a pattern"},
    Pattern{"x\xed\xa0\x80", false, "encoded surrogate"},
    Pattern{"\xc0\x80", false, "overlong encoding"},
    Pattern{"\xf4\x90\x80\x80", false, "beyond U+10FFFF"},
    Pattern{"(?P<\xc3\xa9>a)", false, "capture name with a letter beyond ASCII"},
    Pattern{"(?P<a\xd9\xa3>a)", false, "capture name with a digit beyond ASCII"},
    Pattern{"\\p{Toto}", false, "Unicode 14 script"},
    Pattern{"[\\p{Vithkuqi}a]", false, "Unicode 14 script in a class"},
    Pattern{"\\P{^Old_Uyghur}", false, "negated Unicode 14 script"},
    Pattern{")(a", false, "closing parenthesis that would close the anchoring"},
    Pattern{"a)|(b", false, "alternation that would escape the anchoring"},
    Pattern{nest("(", "a", ")", 999), false, "capture groups nested past Go's height"},
    Pattern{nest("(", "a", ")*", 500), false, "repeated captures nested past Go's height"},
    Pattern{nest("(a|", "b", ")", 500), false, "alternations in captures nested past Go's height"},
    Pattern{nest("(?:ab", "c", ")?", 500), false, "optional concatenations nested past Go's height"}));

// The flag in the row decides, not the name of the suite: the first row must be refused, and the
// others must compile.
INSTANTIATE_TEST_SUITE_P(Accepted, GoRegexp, ::testing::Values(
    Pattern{"[\\C]x", false, "any-byte escape in a class (RE2 refuses it too)"},
    Pattern{"\\QC\\C\\E", true, "\\C quoted is a literal"},
    Pattern{"\\\\C", true, "escaped backslash before C"},
    Pattern{"[\\\\C]", true, "backslash and C in a class"},
    Pattern{"\\x{D800}", true, "surrogate written as a hexadecimal escape"},
    Pattern{"\xef\xbf\xbd", true, "replacement character as UTF-8"},
    Pattern{"(?P<a_1>x)(?P<_>y)", true, "ASCII capture names"},
    Pattern{"\\p{Greek}\\pL\\p{^Han}", true, "Unicode classes Go knows"},
    Pattern{"[)]\\)\\Q)\\E", true, "closing parentheses as literals"},
    Pattern{nest("(", "a", ")", 998), true, "capture groups at Go's height"},
    Pattern{nest("(", "a", ")*", 499), true, "repeated captures at Go's height"},
    Pattern{nest("(a|", "b", ")", 499), true, "alternations in captures at Go's height"},
    Pattern{nest("(?:ab", "c", ")?", 499), true, "optional concatenations at Go's height"},
    Pattern{nest("(?:a|", "b", ")", 3000), true, "nested alternations Go flattens"},
    Pattern{nest("(?:", "a", ")", 3000), true, "non-capturing groups add no height"}));

// Patterns answered from their shape never reach RE2; their answer must be the
// one RE2 gives.
TEST(ShapeChecked, AgreesWithRE2) {
    for (const char* p : {"", "a", "a*", "a|", "(a|b)+", "(?:a|)", "(x)*y", "(x?)(y*)", "((a)|b?)+", "host\\.example",
                          "\\(a\\)", "(a|(b|(c|)))", "a+|b", "\\.?"}) {
        // Without this check a pattern could go to RE2 on both sides, and the comparison would
        // prove nothing.
        ASSERT_FALSE(regexNeedsCompiling(p)) << p;
        // For "a|" this gives "(?:a|)[x]{0}". Zero repetitions match just the empty string, so the
        // answer cannot change, while the bracket forces a real compile.
        std::string wrapped = std::string("(?:") + p + ")[" + "x]{0}";  // same language, not shape-checked
        ASSERT_TRUE(regexNeedsCompiling(wrapped)) << wrapped;
        auto fast = regexMatchesEmpty(p);
        auto slow = regexMatchesEmpty(wrapped);
        ASSERT_TRUE(fast.ok() && slow.ok()) << p;
        EXPECT_EQ(fast.value(), slow.value()) << p;
    }
    // Unbalanced, doubly repeated, flagged or otherwise escaped patterns must not be answered from
    // their shape.
    for (const char* p : {"(a", "a)", "a**", "\\d", "(?i)a", "\\q"}) EXPECT_TRUE(regexNeedsCompiling(p)) << p;
}

}  // namespace
}  // namespace platform::promql
