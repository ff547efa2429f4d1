// The expression adjuster: every selector, at any depth, confined to the
// caller's project, or freed of its first project matcher for an unrestricted
// caller.

#include <gtest/gtest.h>

#include <string>

#include "cmd/quellar/adjust.h"
#include "platform/promql/parser.h"

namespace quellar {
namespace {

// One rewrite: an empty restriction means an unrestricted caller, and adjusted is the whole
// rendered text, not just the changed part.
struct Case {
    const char* restriction;
    const char* input;
    const char* adjusted;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << "restriction \"" << c.restriction << "\", input " << c.input;
}

// One fixture serves both tables below, since the restriction in the row selects between confining
// and freeing.
class Adjusts : public ::testing::TestWithParam<Case> {};

// The result is rendered from the parsed tree, so the expected text also shows the renderer's own
// form: "1+2" comes back as "1 + 2", a trailing by (job) moves to the front, comments vanish and
// matchers are sorted.
TEST_P(Adjusts, Renders) {
    const auto& c = GetParam();
    ExpressionAdjuster adjuster;
    auto r = adjuster.Adjust(c.restriction, c.input);
    // Stops the row here on failure, because value() below needs a successful result.
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error();
    EXPECT_EQ(r.value(), c.adjusted) << "restriction \"" << c.restriction << "\", input " << c.input;
}

// A voided matcher becomes project_id="" and stays beside the required one. Since a series must
// satisfy both, such a selector finds nothing instead of silently switching to the caller's
// project. With p2 and p3 given, p2 is emptied, p3 is left alone and p1 is appended; sorting then
// yields "", p1, p3. Values are compared after unescaping, so "p\x31" counts as p1, and label
// names are compared exactly, so Project_Id is an ordinary label.
INSTANTIATE_TEST_SUITE_P(Restricted, Adjusts, ::testing::Values(
    Case{"p1", "up", "up{project_id=\"p1\"}"},
    Case{"p1", "up offset 5m", "up{project_id=\"p1\"} offset 5m"},
    Case{"p1", "up{zone=\"a\"}", "up{project_id=\"p1\",zone=\"a\"}"},
    Case{"p1", "up{project_id=\"p1\"}", "up{project_id=\"p1\"}"},
    // Any other demand on project_id is voided and the caller's project still required.
    Case{"p1", "up{project_id=\"p2\"}", "up{project_id=\"\",project_id=\"p1\"}"},
    Case{"p1", "up{project_id!=\"p2\"}", "up{project_id=\"\",project_id=\"p1\"}"},
    Case{"p1", "up{project_id=~\".*\"}", "up{project_id=\"\",project_id=\"p1\"}"},
    Case{"p1", "up{project_id=~\"p.*\"}", "up{project_id=\"\",project_id=\"p1\"}"},
    Case{"p1", "up{project_id=~\"p1\"}", "up{project_id=\"\",project_id=\"p1\"}"},
    Case{"p1", "up{project_id!~\"p1\"}", "up{project_id=\"\",project_id=\"p1\"}"},
    Case{"p1", "up{project_id=\"\"}", "up{project_id=\"\",project_id=\"p1\"}"},
    Case{"p1", "{project_id=\"p2\"}", "{project_id=\"\",project_id=\"p1\"}"},
    Case{"p1", "up{project_id=\"p\\x31\"}", "up{project_id=\"p1\"}"},
    // Only the first project matcher is looked at; an exact equality anywhere
    // counts as already holding the caller's project.
    Case{"p1", "up{project_id=\"p1\",project_id!=\"p2\"}", "up{project_id!=\"p2\",project_id=\"p1\"}"},
    Case{"p1", "up{project_id=\"p2\",project_id=\"p1\"}", "up{project_id=\"\",project_id=\"p1\"}"},
    Case{"p1", "up{project_id!=\"x\",project_id=\"p1\"}", "up{project_id=\"\",project_id=\"p1\"}"},
    Case{"p1", "up{project_id=\"p2\",project_id=\"p3\"}",
         "up{project_id=\"\",project_id=\"p1\",project_id=\"p3\"}"},
    Case{"p1", "up{Project_Id=\"p2\"}", "up{Project_Id=\"p2\",project_id=\"p1\"}"},
    Case{"p1", "up{project_ID=\"p2\",project_idx=\"p2\"}",
         "up{project_ID=\"p2\",project_id=\"p1\",project_idx=\"p2\"}"},
    Case{"a\"b", "up", "up{project_id=\"a\\\"b\"}"},
    Case{"p\xc3\xa9\n", "up", "up{project_id=\"p\xc3\xa9\\n\"}"},
    Case{"p1", "{__name__=\"up\"}", "{__name__=\"up\",project_id=\"p1\"}"},
    Case{"p1", "(up)", "(up{project_id=\"p1\"})"},
    Case{"p1", "sum(rate(up[5m])) by (job)", "sum by(job) (rate(up{project_id=\"p1\"}[5m]))"},
    Case{"p1", "max_over_time(up[1h:5m] offset 1d)", "max_over_time(up{project_id=\"p1\"}[1h:5m] offset 1d)"},
    Case{"p1", "topk(scalar(count(up)), up)", "topk(scalar(count(up{project_id=\"p1\"})), up{project_id=\"p1\"})"},
    Case{"p1", "up / on(job) group_left(team) info",
         "up{project_id=\"p1\"} / on(job) group_left(team) info{project_id=\"p1\"}"},
    Case{"p1", "a * ignoring() group_left b", "a{project_id=\"p1\"} * ignoring() group_left() b{project_id=\"p1\"}"},
    Case{"p1", "rate((-a{x=\"1\"} offset 1m)[10m:])", "rate((-a{project_id=\"p1\",x=\"1\"} offset 1m)[10m:])"},
    Case{"p1", "label_join(a, \"d\", \",\", \"s\")", "label_join(a{project_id=\"p1\"}, \"d\", \",\", \"s\")"},
    Case{"p1", "a > bool on(x) b unless c", "a{project_id=\"p1\"} > bool on(x) b{project_id=\"p1\"} unless c{project_id=\"p1\"}"},
    Case{"p1", "1+2", "1 + 2"},
    Case{"p1", "time()", "time()"},
    Case{"p1", "'abc'", "\"abc\""},
    // A comment ends at a bare CR as at an LF: what follows it is confined.
    Case{"p1", "vector(1) # note\r+ up", "vector(1) + up{project_id=\"p1\"}"},
    Case{"p1", "rate(x[5m] # c\roffset 1h\n)", "rate(x{project_id=\"p1\"}[5m] offset 1h)"},
    Case{"p1", "up # c\r\nor down # d\r", "up{project_id=\"p1\"} or down{project_id=\"p1\"}"},
    // An empty on() beside a scalar is dropped; the vector is still confined.
    Case{"p1", "1 + on() up", "1 + up{project_id=\"p1\"}"},
    Case{"p1", "up * ignoring() group_left 2", "up{project_id=\"p1\"} * 2"},
    // Keywords as metric names are selectors like any other.
    Case{"p1", "sum{job=\"api\"}", "sum{job=\"api\",project_id=\"p1\"}"},
    Case{"p1", "offset offset 5m", "offset{project_id=\"p1\"} offset 5m"},
    Case{"p1", "sum(by) by (by) / and", "sum by(by) (by{project_id=\"p1\"}) / and{project_id=\"p1\"}"},
    Case{"p1", "rate(without{project_id=\"p2\"}[5m])", "rate(without{project_id=\"\",project_id=\"p1\"}[5m])"}));

// With no restriction the first project matcher is removed whatever its operator or value, and a
// second one stays: p1 followed by p2 leaves p2. A nameless selector that loses its sole matcher
// renders as empty text, and the call still succeeds, so "sum({project_id="p2"})" becomes "sum()".
INSTANTIATE_TEST_SUITE_P(Unrestricted, Adjusts, ::testing::Values(
    Case{"", "up", "up"},
    Case{"", "up{project_id=\"p2\"}", "up"},
    Case{"", "up{project_id!=\"p2\"}", "up"},
    Case{"", "up{project_id=~\"p.*\"}", "up"},
    Case{"", "up{job=\"node\",project_id=\"p2\"}", "up{job=\"node\"}"},
    Case{"", "up{project_id=\"p1\",project_id=\"p2\"}", "up{project_id=\"p2\"}"},
    Case{"", "up{Project_Id=\"p2\"}", "up{Project_Id=\"p2\"}"},
    Case{"", "{__name__=\"up\",project_id=\"p2\"}", "{__name__=\"up\"}"},
    Case{"", "{project_id=\"p2\"}", ""},
    Case{"", "sum({project_id=\"p2\"})", "sum()"},
    Case{"", "{project_id=\"p2\"}[5m]", "[5m]"},
    Case{"", "{project_id=\"p2\"} offset 5m", " offset 5m"},
    Case{"", "rate(up{project_id=\"a\"}[5m]) / on() group_left sum(b{project_id=\"b\",x=\"y\"})",
         "rate(up[5m]) / on() group_left() sum(b{x=\"y\"})"},
    Case{"", "1+2", "1 + 2"},
    Case{"", "sum{project_id=\"p2\"} + on() 1", "sum + 1"},
    Case{"", "up{project_id=\"p2\"} # c\r/ by", "up / by"}));


TEST(Adjust, FailuresReturnTheParserErrorAndNoText) {
    ExpressionAdjuster adjuster;
    // These inputs fail for different reasons: broken syntax, wrong argument types, a zero range,
    // a selector that would match everything, keywords where they are not allowed, and regular
    // expressions that Go refuses. In the last ones the PromQL string is unescaped first, so "\\C"
    // reaches the regexp check as \C.
    for (const char* input : {"", "up{", "rate(up)", "foo(up)", "up[0s]", "{a=\"\"}", "up{a=~\"(\"}", "1 + on(x) up",
                              "sum by (inf) (up)", "sum by (without) (up)", "atan2{job=\"api\"}", "up{a=~\"\\\\C\"}",
                              "up{a=\"\xef\xbf\xbd\"}", "up{a=~\"x\\xed\\xa0\\x80\"}"}) {
        // Both kinds of caller are tried, because an error must not depend on the restriction.
        for (const char* restriction : {"", "p1"}) {
            auto r = adjuster.Adjust(restriction, input);
            ASSERT_FALSE(r.ok()) << input;
            // The expected error comes from parsing the same input directly, so this test pins no
            // wording and holds when the parser's messages change.
            auto p = platform::promql::parse(input);
            ASSERT_FALSE(p.ok());
            EXPECT_EQ(r.error(), p.error());
        }
    }
}

// These inputs settle after one pass. For p2 and p3 the first pass gives "", p1, p3; on the second
// the empty matcher comes first and is voided to the same value, and p1 is already present, so
// nothing is appended.
TEST(Adjust, RestrictedResultIsIdempotent) {
    ExpressionAdjuster adjuster;
    const char* inputs[] = {
        "up", "up{project_id=\"p2\"}", "up{project_id=~\".*\",project_id=\"p1\"}",
        "up{project_id=\"p2\",project_id=\"p3\"}", "sum by (a) (rate(x{project_id!=\"\"}[5m]))",
        "a{project_id=\"\"} + on(x) group_left b{project_id=\"p3\",project_id=\"p4\"}",
    };
    for (const char* input : inputs) {
        auto once = adjuster.Adjust("p1", input);
        ASSERT_TRUE(once.ok()) << input;
        auto twice = adjuster.Adjust("p1", once.value());
        ASSERT_TRUE(twice.ok()) << once.value();
        EXPECT_EQ(twice.value(), once.value()) << input;
    }
}

// Only the first project matcher is looked at, and the rendering sorts the
// matchers, so a later project matcher that sorts first is voided on the next
// pass; the caller's project is held on every pass.
TEST(Adjust, LaterProjectMatcherSortingFirstIsVoidedOnTheNextPass) {
    ExpressionAdjuster adjuster;
    // The first matcher already demands p1 and is left alone, so the inequality after it survives
    // this pass. It then moves to the front because the rendering places != before =.
    auto once = adjuster.Adjust("p1", "up{project_id=\"p1\",project_id!=\"p2\"}");
    ASSERT_TRUE(once.ok());
    EXPECT_EQ(once.value(), "up{project_id!=\"p2\",project_id=\"p1\"}");
    auto twice = adjuster.Adjust("p1", once.value());
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice.value(), "up{project_id=\"\",project_id=\"p1\"}");
    // The empty matcher now sorts first and voiding it again changes nothing, so the text has
    // reached its fixed point.
    auto thrice = adjuster.Adjust("p1", twice.value());
    ASSERT_TRUE(thrice.ok());
    EXPECT_EQ(thrice.value(), twice.value());
}

TEST(Adjust, EverySelectorHoldsTheProjectAtAnyDepth) {
    std::string text = "up{project_id=\"p2\"}";
    // Three wrappers take turns: an aggregation with an added operand, a negation in a call, and a
    // subquery. Only the first adds a selector, which happens in 100 of the 300 rounds.
    for (int i = 0; i < 300; ++i)
        text = i % 3 == 0 ? "sum(" + text + ") + x" : i % 3 == 1 ? "abs(-(" + text + "))" : "rate((" + text + ")[5m:])";
    ExpressionAdjuster adjuster;
    auto r = adjuster.Adjust("p1", text);
    ASSERT_TRUE(r.ok()) << r.error();
    // The check walks a fresh parse of the rendered text rather than the adjusted tree, so a
    // matcher lost in rendering would be noticed too.
    auto tree = platform::promql::parse(r.value());
    ASSERT_TRUE(tree.ok()) << tree.error();
    int selectors = 0;
    // A lambda cannot name itself, so it receives itself as its first argument and passes that on
    // for each child.
    auto count = [&](auto&& self, const platform::promql::Node* n) -> void {
        using namespace platform::promql;
        if (n == nullptr) return;
        // Stays null for nodes that are neither kind of selector, and those are searched through
        // their children instead.
        const MatcherList* ms = nullptr;
        if (auto* v = n->get<VectorSelector>()) ms = &v->matchers;
        if (auto* s = n->get<RangeSelector>()) ms = &s->matchers;
        if (ms != nullptr) {
            ++selectors;
            // One exact equality with p1 is enough. Other project matchers may stand beside it, as
            // the emptied one does on the innermost selector.
            bool held = false;
            for (const auto& m : *ms)
                held = held || (m.name == "project_id" && m.kind == MatchKind::Equal && m.value == "p1");
            EXPECT_TRUE(held);
            return;
        }
        forEachChild(*n, [&](const Node* child) { self(self, child); });
    };
    count(count, tree->root());
    // One x from each of the 100 sum rounds, plus the original up. The exact count keeps the test
    // from passing when the walk misses selectors.
    EXPECT_EQ(selectors, 101);
}

TEST(AdjustPayload, RewritesInPlaceAndKeepsOtherEntries) {
    using platform::promql::MatchKind;
    auto tree = platform::promql::parse("up{a=\"1\",project_id=~\"x\",b=\"2\",project_id=\"y\"}");
    ASSERT_TRUE(tree.ok());
    // A reference into the tree, so the tree must stay alive while it is used. Its matchers are
    // moved out below, after which the selector must not be rendered or read for them.
    auto& vs = tree->root()->as<platform::promql::VectorSelector>();
    ExpressionAdjuster adjuster;
    std::string restriction = "p1";
    auto list = adjuster.adjustPayload(restriction, std::move(vs.matchers));
    restriction = "zz";  // the appended matcher must not depend on the caller's text
    // Four matchers were written, the parser adds the metric name as a fifth, and p1 is appended
    // last. The list keeps its source order here; sorting belongs to the rendering.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].name, "a");
    // The regular expression was turned into an equality with the empty string at its old
    // position, so the entries around it keep their indexes.
    EXPECT_EQ(list[1].kind, MatchKind::Equal);
    EXPECT_EQ(list[1].name, "project_id");
    EXPECT_EQ(list[1].value, "");
    EXPECT_EQ(list[2].name, "b");
    EXPECT_EQ(list[3].value, "y");  // later project matchers stay as they are
    EXPECT_EQ(list[4].name, "__name__");
    EXPECT_EQ(list[5].value, "p1");

    // Freeing the same list removes the emptied entry at index 1 and moves b into its place. The
    // later project matchers, y and p1, remain, which makes five.
    auto freed = adjuster.adjustPayload("", std::move(list));
    ASSERT_EQ(freed.size(), 5u);
    EXPECT_EQ(freed[1].name, "b");
}

// A null node is accepted and ignored, and a tree without selectors comes through unchanged, so
// callers need to check for neither before the call.
TEST(Radjust, AcceptsAnAbsentNode) {
    ExpressionAdjuster adjuster;
    adjuster.radjust("p1", nullptr);
    auto tree = platform::promql::parse("1");
    ASSERT_TRUE(tree.ok());
    adjuster.radjust("p1", tree->root());
    EXPECT_EQ(tree->root()->as<platform::promql::NumberLiteral>().value, 1.0);
}

}  // namespace
}  // namespace quellar
