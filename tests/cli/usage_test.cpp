/*
 * Pins the texts a parser produces about itself: wrapped help, the usage screen and the roff man
 * page. Each rendering test declares flags on its own Parser and renders from that declaration,
 * without parsing any arguments. The usage screen is compared whole, so spacing and order count,
 * while man pages are searched for fragments. The last test does parse, to show how a declared
 * positional argument is filled.
 */
#include "platform/cli/usage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cli/man_page.h"

#include <optional>
#include "platform/cli/parser.h"

namespace {

using platform::cli::wrapWords;

TEST(WrapWords, FillsLinesGreedily) {
    struct Case {
        std::string text;
        std::size_t width;
        std::vector<std::string> lines;
    };
    // The width is inclusive: "one two" fills 7 exactly. Runs of blanks shrink to one, a word
    // longer than the width gets a line to itself uncut, and empty text still gives one empty
    // line.
    const Case cases[] = {
        {"", 10, {""}},
        {"short", 10, {"short"}},
        {"one two three", 7, {"one two", "three"}},
        {"one two three", 13, {"one two three"}},
        {"a  b", 10, {"a b"}},
        {"averyveryverylongword x", 5, {"averyveryverylongword", "x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(wrapWords(c.text, c.width), c.lines) << c.text;
}

TEST(Usage, ListsVisibleFlagsInDeclarationOrder) {
    std::string text;
    std::int64_t number = 0;
    platform::cli::Parser parser("prog", "Does things");
    parser.flag("path", "Where things are kept, explained at some length so that the text must wrap.")
        .defaultText("/var/lib/a \"b\"")
        .into(text);
    parser.flag("n", "").defaultText("5").into(number);
    parser.flag("target", "Without a default.").into(text);
    parser.flag("hidden", "Never shown.").hidden().into(text);
    // The longest flag text, --path with its default, takes 27 characters including the indent;
    // two blanks more put the help column at 29. Text defaults are quoted and escaped, numbers
    // stand bare, and a flag without a default shows its name in capitals.
    EXPECT_EQ(parser.usage(),
              "usage: prog [<flags>]\n"
              "\n"
              "Does things\n"
              "\n"
              "Flags:\n"
              "  --help                     Show context-sensitive help (also try --help-long\n"
              "                             and --help-man).\n"
              "  --path=\"/var/lib/a \\\"b\\\"\"  Where things are kept, explained at some length so\n"
              "                             that the text must wrap.\n"
              "  --n=5\n"
              "  --target=TARGET            Without a default.\n"
              "\n");
}

TEST(ManPage, EscapesRoffSpecials) {
    // A newline becomes a blank because roff reads a dot at the start of a line as a request.
    EXPECT_EQ(platform::cli::roffEscape("a-b\\c\nd"), "a\\-b\\ec d");
    std::string text;
    platform::cli::Parser parser("prog", ".starts with a dot");
    parser.flag("x", "'quoted help").into(text);
    const std::string page = platform::cli::renderManPage(parser);
    // The zero-width \& keeps a leading dot or quote from being taken as a request.
    EXPECT_NE(page.find("\n\\&.starts with a dot\n"), std::string::npos) << page;
    EXPECT_NE(page.find("\n\\&'quoted help\n"), std::string::npos) << page;
    EXPECT_NE(page.find("\n\\fB\\-\\-x\\fR=\\fIX\\fR\n"), std::string::npos) << page;
    EXPECT_EQ(page.find("hidden"), std::string::npos);
}

}  // namespace

namespace {

TEST(ManPage, PositionalArgumentAndProgramSections) {
    std::string text;
    std::optional<std::string> expression;
    platform::cli::Parser parser("prog", "Does things");
    parser.flag("x", "An x.").into(text);
    parser.positional("EXPR", "What to work on.", expression);
    parser.manual({.summary = "work on expressions",
                   .version = "prog 1.2.3",
                   .date = "2024-01-01",
                   .description = {"First paragraph.", ".Second, starting with a dot."},
                   .sections = {{"Exit status", {{"0", "fine"}, {"1", "not fine"}}},
                                {"See also", {{"", "other(1)"}}}}});
    // rfind from position 0 matches only at the very start of the text.
    EXPECT_EQ(parser.usage().rfind("usage: prog [<flags>] [<EXPR>]\n", 0), 0u) << parser.usage();
    EXPECT_NE(parser.usage().find("\nArgs:\n  [<EXPR>]  What to work on.\n"), std::string::npos) << parser.usage();

    const std::string page = platform::cli::renderManPage(parser);
    // Each fragment is searched for on its own, so their order in the page is not checked.
    // Headings of added sections are put in capitals, and an item with an empty label becomes
    // plain text without .TP.
    for (const char* part : {
             ".TH \"PROG\" 1 \"2024\\-01\\-01\" \"prog 1.2.3\" \"User Commands\"\n",
             ".SH NAME\nprog \\- work on expressions\n",
             "[\\fI<flags>\\fR] [\\fIEXPR\\fR]\n",
             ".SH DESCRIPTION\nFirst paragraph.\n.PP\n\\&.Second, starting with a dot.\n.SH OPTIONS\n",
             ".TP\n\\fIEXPR\\fR\nWhat to work on.\n",
             ".SH \"EXIT STATUS\"\n.TP\n\\fB0\\fR\nfine\n.TP\n\\fB1\\fR\nnot fine\n",
             ".SH \"SEE ALSO\"\nother(1)\n",
         }) {
        EXPECT_NE(page.find(part), std::string::npos) << part << "\n---\n" << page;
    }
}

// run returns nothing when the program should go on, and an exit otherwise. One parser serves all
// three runs, and the second overwrites the expression of the first.
TEST(Parser, TakesOnePositionalOnlyWhenDeclared) {
    std::optional<std::string> expression;
    bool on = false;
    platform::cli::Parser parser("prog", "d");
    parser.flag("on", "").into(on);
    parser.positional("EXPR", "", expression);
    const std::vector<std::string> one = {"--on", "up"};
    EXPECT_FALSE(parser.run(one).has_value());
    EXPECT_TRUE(on);
    EXPECT_EQ(expression, "up");
    // After "--" a word with a leading dash is taken as the positional argument, not as a flag.
    const std::vector<std::string> afterDashes = {"--", "-up"};
    EXPECT_FALSE(parser.run(afterDashes).has_value());
    EXPECT_EQ(expression, "-up");
    const std::vector<std::string> two = {"a", "b"};
    auto exit = parser.run(two);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->err, "Error parsing commandline arguments: unexpected b\nprog: error: unexpected b\n");
}

}  // namespace
