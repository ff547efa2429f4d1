/*
 * Compares quote's output with the expected literal: printable text and valid UTF-8 stay readable,
 * while quotes, backslashes, control characters and broken UTF-8 become escapes.
 */
#include "platform/strconv/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Quote, EscapesWhatWouldBeAmbiguous) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"args", R"("args")"},
        {"a \"b\"", R"("a \"b\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\tnew\nret\r", R"("tab\tnew\nret\r")"},
        {"\a\b\f\v", R"("\a\b\f\v")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"\x1b[0m", R"("\x1b[0m")"},
        {"\x7f", R"("\x7f")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xc2\x85", R"("\u0085")"},
        {"bad\xff", R"("bad\xff")"},
        {"\xe2\x82", R"("\xe2\x82")"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(platform::strconv::quote(text), quoted);
}

}  // namespace
