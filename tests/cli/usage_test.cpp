#include "platform/cli/usage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cli/man_page.h"
#include "platform/cli/parser.h"

namespace {

using platform::cli::wrapWords;

TEST(WrapWords, FillsLinesGreedily) {
    struct Case {
        std::string text;
        std::size_t width;
        std::vector<std::string> lines;
    };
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
    EXPECT_EQ(platform::cli::roffEscape("a-b\\c\nd"), "a\\-b\\ec d");
    std::string text;
    platform::cli::Parser parser("prog", ".starts with a dot");
    parser.flag("x", "'quoted help").into(text);
    const std::string page = platform::cli::renderManPage(parser);
    EXPECT_NE(page.find("\n\\&.starts with a dot\n"), std::string::npos) << page;
    EXPECT_NE(page.find("\n\\&'quoted help\n"), std::string::npos) << page;
    EXPECT_NE(page.find("\n\\fB\\-\\-x\\fR=\\fIX\\fR\n"), std::string::npos) << page;
    EXPECT_EQ(page.find("hidden"), std::string::npos);
}

}  // namespace
